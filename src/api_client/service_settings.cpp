/*
 * Builds the settings in three layers, each written over the one before: compiled-in defaults, the
 * JSON file, then the environment. The file changes a field only when its key is present with the
 * right type, while a variable replaces its field whenever the reader answers a value, even an
 * empty one. Relay lists from the defaults and the environment go through the same comma splitter;
 * the file's array is taken item by item without trimming.
 */
#include "api_client/service_settings.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "api_client/service_defaults.hpp"
#include "framework/files.hpp"

namespace velq::api_client {
namespace {

std::string trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return std::string(s);
}

std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const auto comma = text.find(',');
        // Without a further comma, npos makes substr take the whole rest. The text " a, ,b," gives
        // {"a", "b"}, as blank items are dropped.
        auto item = trim_blanks(text.substr(0, comma));
        if (!item.empty()) out.push_back(std::move(item));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

void apply_file(ServiceSettings& s, const std::filesystem::path& file) {
    auto bytes = files::read_bytes(file);
    if (!bytes) return;
    // Parsing without exceptions: a syntax error gives a discarded value, which the next check
    // turns into no change.
    auto doc = nlohmann::json::parse(*bytes, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return;
    if (auto it = doc.find("relays"); it != doc.end() && it->is_array()) {
        std::vector<std::string> relays;
        for (const auto& item : *it) {
            if (item.is_string()) relays.push_back(item.get<std::string>());
        }
        // The list is replaced as a whole, so an empty array, or one holding no texts, clears the
        // default relays.
        s.relays = std::move(relays);
    }
    auto text = [&](const char* key, std::string& out) {
        if (auto it = doc.find(key); it != doc.end() && it->is_string()) out = it->get<std::string>();
    };
    text("relayKey", s.relay_key);
    text("fallbackBase", s.fallback_base);
    text("replyKey", s.reply_key);
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

ServiceSettings load_service_settings(const std::filesystem::path& configs_dir, const EnvReader& env) {
    ServiceSettings s;
    s.relays = split_list(defaults::kRelays);
    s.relay_key = defaults::kRelayKey;
    s.fallback_base = defaults::kFallbackBase;
    s.reply_key = defaults::kReplyKey;
    apply_file(s, configs_dir / "service.json");
    if (auto v = env("VELQUARRINE_RELAYS")) s.relays = split_list(*v);
    if (auto v = env("VELQUARRINE_RELAY_KEY")) s.relay_key = *v;
    if (auto v = env("VELQUARRINE_FALLBACK_BASE")) s.fallback_base = *v;
    if (auto v = env("VELQUARRINE_REPLY_KEY")) s.reply_key = *v;
    return s;
}

}  // namespace velq::api_client
