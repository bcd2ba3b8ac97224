#include "framework/qt/autostart.hpp"

#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

#include "framework/files.hpp"
#include "framework/text.hpp"

namespace velq::shell {
namespace fs = std::filesystem;

Autostart::Autostart(std::string name, fs::path executable, std::vector<std::string> args, fs::path config_home)
    : name_(std::move(name)),
      executable_(std::move(executable)),
      args_(std::move(args)),
      config_home_(std::move(config_home)) {}

std::expected<Autostart, std::string> Autostart::for_current_user(std::string name, std::vector<std::string> args,
                                                                  const EnvLookup& env) {
    auto exe = current_executable();
    if (!exe) return std::unexpected(exe.error());
    auto config = resolve_config_home(env);
    if (!config) return std::unexpected(config.error());
    return Autostart(std::move(name), *exe, std::move(args), *config);
}

std::string desktop_exec_quote(const std::string& arg) {
    // Exec quoting: inside double quotes, `"`, `` ` ``, `$` and `\` take a backslash; then the
    // value's own escaping doubles every backslash; a literal % is written %%.
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    std::string out;
    for (char c : quoted) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '%') {
            out += "%%";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

#ifndef _WIN32

namespace {

std::string entry_file_name(const std::string& name) {
    std::string out;
    for (char c : name) out.push_back(c == '/' || c == '\\' ? '_' : c);
    return out + ".desktop";
}

std::string one_line(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            out += ' ';
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

fs::path Autostart::entry_path() const { return config_home_ / "autostart" / entry_file_name(name_); }

std::string Autostart::command_line() const {
    std::string line = desktop_exec_quote(executable_.string());
    for (const auto& arg : args_) line += " " + desktop_exec_quote(arg);
    return line;
}

std::expected<void, std::string> Autostart::enable() const {
    const fs::path target = entry_path();
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected("create " + target.parent_path().string() + ": " + ec.message());

    const std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.0\n"
        "Name=" +
        one_line(name_) +
        "\n"
        "Exec=" +
        command_line() +
        "\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    auto replaced = files::replace_file(target, entry, "desktop.tmp");
    if (!replaced) {
        const fs::path staging = files::staging_path(target, "desktop.tmp");
        const char* step = replaced.error().step == files::ReplaceStep::rename ? "rename " : "write ";
        return std::unexpected(step + staging.string() + ": " + replaced.error().code.message());
    }
    return {};
}

std::expected<void, std::string> Autostart::disable() const {
    std::error_code ec;
    fs::remove(entry_path(), ec);
    if (ec) return std::unexpected("remove " + entry_path().string() + ": " + ec.message());
    return {};
}

std::expected<bool, std::string> Autostart::is_enabled() const {
    std::error_code ec;
    bool exists = fs::is_regular_file(entry_path(), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return std::unexpected("read " + entry_path().string() + ": " + ec.message());
    }
    return exists;
}

#else  // _WIN32

namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string win_error(LSTATUS status) { return std::system_category().message(static_cast<int>(status)); }

}  // namespace

fs::path Autostart::entry_path() const { return {}; }

// Read back by CommandLineToArgvW when Windows starts the program.
std::string Autostart::command_line() const {
    std::string line = text::quote_windows_arg(files::path_to_utf8(executable_));
    for (const auto& arg : args_) line += " " + text::quote_windows_arg(arg);
    return line;
}

std::expected<void, std::string> Autostart::enable() const {
    std::wstring value = widen(command_line());
    LSTATUS status = RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, widen(name_).c_str(), REG_SZ, value.c_str(),
                                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) return std::unexpected("set Run value: " + win_error(status));
    return {};
}

std::expected<void, std::string> Autostart::disable() const {
    LSTATUS status = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, widen(name_).c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        return std::unexpected("delete Run value: " + win_error(status));
    }
    return {};
}

std::expected<bool, std::string> Autostart::is_enabled() const {
    LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, kRunKey, widen(name_).c_str(), RRF_RT_REG_SZ, nullptr, nullptr,
                                  nullptr);
    if (status == ERROR_SUCCESS) return true;
    if (status == ERROR_FILE_NOT_FOUND) return false;
    return std::unexpected("read Run value: " + win_error(status));
}

#endif

}  // namespace velq::shell
