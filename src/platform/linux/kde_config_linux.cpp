// KDE's configuration tools run as child processes (see kde_config.hpp).

#include "platform/kde_config.hpp"

#include <vector>

#include <glib.h>

namespace velq::platform {
namespace {

// Runs the tool found on PATH and waits for it; fails when it cannot start or ends with an error.
std::expected<std::string, std::string> run_tool(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = 0;
    GError* error = nullptr;
    const gboolean started = g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                                          &err, &status, &error);
    const std::string out_text = out ? out : "";
    const std::string err_text = err ? err : "";
    g_free(out);
    g_free(err);
    if (!started) {
        std::string text = argv[0] + " cannot be run: " + (error ? error->message : "unknown error");
        if (error) g_error_free(error);
        return std::unexpected(text);
    }
    if (!g_spawn_check_wait_status(status, &error)) {
        std::string text = argv[0] + " failed: " + (error ? error->message : "unknown error");
        if (error) g_error_free(error);
        if (!err_text.empty()) text += ": " + err_text;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return std::unexpected(text);
    }
    return out_text;
}

}  // namespace

KdeConfigTools kde_config_tools(std::optional<std::string_view> session_version) {
    if (session_version && *session_version == "6") return {"kwriteconfig6", "kreadconfig6"};
    return {"kwriteconfig5", "kreadconfig5"};
}

std::expected<std::string, std::string> kde_read_config(const KdeConfigTools& tools, std::string_view file,
                                                        std::string_view group, std::string_view key) {
    auto out = run_tool(
        {tools.read, "--file", std::string(file), "--group", std::string(group), "--key", std::string(key)});
    if (!out) return out;
    // The tool ends the value with one line feed.
    if (!out->empty() && out->back() == '\n') out->pop_back();
    return out;
}

std::expected<void, std::string> kde_write_config(const KdeConfigTools& tools, std::string_view file,
                                                  std::string_view group, std::string_view key,
                                                  const std::optional<std::string>& value) {
    std::vector<std::string> argv{tools.write,        "--file", std::string(file), "--group",
                                  std::string(group), "--key",  std::string(key)};
    if (value) {
        // A value that starts with "-" is still the value.
        argv.push_back("--");
        argv.push_back(*value);
    } else {
        argv.push_back("--delete");
    }
    auto ran = run_tool(std::move(argv));
    if (!ran) return std::unexpected(ran.error());
    return {};
}

}  // namespace velq::platform
