// Stand-in for the Windows per-user LAN proxy: the options live in a JSON file of a store folder
// (see lan_proxy.hpp), the policy in a second one that plays the machine's registry. It answers
// with Windows' error codes where the program looks at them.

#include "platform/lan_proxy.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "framework/files.hpp"

namespace velq::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint32_t kFileNotFound = 2;
constexpr std::uint32_t kInvalidData = 13;
constexpr std::uint32_t kInvalidParameter = 87;
constexpr std::uint32_t kUnsupportedType = 1630;

// The number goes into the result and again into the text, so EACCES gives "Permission denied (os
// error 13)".
OsError errno_error(int code) {
    return {static_cast<std::uint32_t>(code),
            std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"};
}

OsError windows_error(std::uint32_t code, std::string message) {
    return {code, std::move(message) + " (os error " + std::to_string(code) + ")"};
}

// The first variable names the folder itself, while XDG_STATE_HOME and HOME get the program's own
// subfolder appended. An empty variable counts as unset, and without HOME the path is relative to
// the working directory. Nothing is cached, so a changed variable takes effect at the next call.
fs::path store_dir() {
    if (const char* dir = std::getenv("VELQUARRINE_PROXY_STORE"); dir && *dir) return dir;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state) return fs::path(state) / "velquarrine";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : ".") / ".local" / "state" / "velquarrine";
}

// The file's JSON object; none when the file does not exist.
std::expected<std::optional<json>, OsError> read_object(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // Copied at once, because later library calls may overwrite errno.
        int code = errno;
        if (code == ENOENT) return std::nullopt;
        // EIO fills in when the stream failed without setting errno, so an error does not carry
        // code 0.
        return std::unexpected(errno_error(code ? code : EIO));
    }
    std::ostringstream text;
    text << in.rdbuf();
    // With exceptions off, a parse failure comes back as a discarded value. An empty file ends up
    // there too, so it is reported as invalid data and not treated like a missing file.
    json value = json::parse(text.str(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        return std::unexpected(
            windows_error(kInvalidData, "The data is invalid: " + path.string() + " is not a JSON object"));
    }
    return value;
}

std::expected<void, OsError> replace_file(const fs::path& path, const std::string& text) {
    std::error_code ec;
    // The first write may come before the folder exists. A folder that is already there is no
    // error.
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(errno_error(ec.value()));
    auto replaced = files::replace_file(path, text, "tmp");
    if (!replaced) return std::unexpected(errno_error(replaced.error().code ? replaced.error().code.value() : EIO));
    return {};
}

// Both flags options share one slot, so a value set through kFlags is read back through kFlagsUi
// and the other way round. A null result is how callers recognise an unsupported option, so a new
// option needs a case here first.
const char* key_of(std::uint32_t option) {
    switch (option) {
        case lan_option::kFlags:
        case lan_option::kFlagsUi: return "flags";
        case lan_option::kProxyServer: return "server";
        case lan_option::kProxyBypass: return "bypass";
        case lan_option::kAutoConfigUrl: return "autoConfigUrl";
        case lan_option::kAutoDiscoveryFlags: return "autoDiscoveryFlags";
        default: return nullptr;
    }
}

// Windows' state of a LAN connection nobody has configured: direct, nothing else set.
json fresh_store() {
    // The names must match those key_of returns. A null member reads back through text_of as no
    // text.
    return json{{"flags", kProxyTypeDirect},
                {"server", nullptr},
                {"bypass", nullptr},
                {"autoConfigUrl", nullptr},
                {"autoDiscoveryFlags", 0}};
}

// JSON numbers without a sign parse as unsigned, so -1, a string or a missing key reads as 0 and
// raises no error.
std::uint32_t dword_of(const json& store, const char* key) {
    auto it = store.find(key);
    return it != store.end() && it->is_number_unsigned() ? it->get<std::uint32_t>() : 0;
}

// An empty string stays distinct from no text: "" is returned as a value, while null, a missing
// key or another type gives none.
std::optional<std::string> text_of(const json& store, const char* key) {
    auto it = store.find(key);
    if (it == store.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Holds no settings in memory: each query or change loads the file again, so edits made by another
// process are seen at the next call.
class StandInLanProxySettings final : public LanProxySettings {
public:
    std::expected<std::vector<LanProxyOption>, OptionListError> query_options(
        std::span<const std::uint32_t> ids) override {
        std::lock_guard lock(mu_);
        auto store = load();
        if (!store) return std::unexpected(OptionListError{store.error(), 0});
        std::vector<LanProxyOption> values;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const char* key = key_of(ids[i]);
            if (!key) {
                // One unknown id fails the whole query, and the values gathered so far are
                // dropped. The index says which one: an unknown id in second place gives 1.
                return std::unexpected(OptionListError{windows_error(kInvalidParameter, "The parameter is incorrect."),
                                                       static_cast<std::uint32_t>(i)});
            }
            LanProxyOption value{ids[i], 0, std::nullopt};
            if (lan_option::is_dword(ids[i])) {
                value.dword = dword_of(*store, key);
            } else {
                value.text = text_of(*store, key);
            }
            values.push_back(std::move(value));
        }
        return values;
    }

    std::expected<void, OptionListError> set_options(std::span<const LanProxyOption> values) override {
        std::lock_guard lock(mu_);
        auto store = load();
        if (!store) return std::unexpected(OptionListError{store.error(), 0});
        // The changes go into the loaded copy, and the file is written after the loop. An unknown
        // option at any position therefore leaves the stored settings as they were. When an option
        // appears twice, the later value wins.
        for (std::size_t i = 0; i < values.size(); ++i) {
            const char* key = key_of(values[i].option);
            if (!key) {
                return std::unexpected(OptionListError{windows_error(kInvalidParameter, "The parameter is incorrect."),
                                                       static_cast<std::uint32_t>(i)});
            }
            // A text option without text is stored as null, which clears it.
            if (lan_option::is_dword(values[i].option)) {
                (*store)[key] = values[i].dword;
            } else if (values[i].text) {
                (*store)[key] = *values[i].text;
            } else {
                (*store)[key] = nullptr;
            }
        }
        auto written = replace_file(store_dir() / "lan-proxy.json", store->dump(2) + "\n");
        if (!written) return std::unexpected(OptionListError{written.error(), 0});
        return {};
    }

    // Nothing caches the setting here, so there is nobody to tell.
    std::expected<void, OsError> notify(LanProxyNotification) override { return {}; }

    // Takes no lock, because it reads a file this class does not write. The policy file nests
    // values under keys, as in {"key": {"value": 1}}, and the key is looked up whole, without
    // splitting it at separators. A missing file, key or value gives the same not-found code.
    std::expected<std::uint32_t, OsError> read_machine_policy_dword(std::string_view key,
                                                                    std::string_view value) override {
        auto policies = read_object(store_dir() / "proxy-policy.json");
        if (!policies) return std::unexpected(policies.error());
        const auto not_found = windows_error(kFileNotFound, "The system cannot find the file specified.");
        if (!*policies) return std::unexpected(not_found);
        auto k = (*policies)->find(std::string(key));
        if (k == (*policies)->end() || !k->is_object()) return std::unexpected(not_found);
        auto v = k->find(std::string(value));
        if (v == k->end()) return std::unexpected(not_found);
        // The range is checked at 64 bits before narrowing; 4294967296 would otherwise turn into
        // 0. Negative numbers and strings are refused here as well.
        if (!v->is_number_unsigned() || v->get<std::uint64_t>() > 0xFFFFFFFFu) {
            return std::unexpected(windows_error(kUnsupportedType, "Data of this type is not supported."));
        }
        return v->get<std::uint32_t>();
    }

private:
    // Does not lock; callers hold mu_ already, and locking it again on the same thread would be
    // undefined.
    std::expected<json, OsError> load() {
        auto stored = read_object(store_dir() / "lan-proxy.json");
        if (!stored) return std::unexpected(stored.error());
        json store = fresh_store();
        // Stored members replace the defaults one by one, so a file with just {"flags": 3} yields
        // 3 and the defaults for the rest. Members this code does not know are kept and written
        // back by set_options.
        if (*stored) store.update(**stored);
        return store;
    }

    std::mutex mu_;  // one read-modify-write at a time within the process
};

}  // namespace

// Built on the first call, which the language makes thread-safe, and shared by all callers until
// the program exits.
LanProxySettings& lan_proxy_settings() {
    static StandInLanProxySettings settings;
    return settings;
}

}  // namespace velq::platform
