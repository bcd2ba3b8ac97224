#pragma once
// Where the account service is and how its answers are keyed. These are configuration, not
// code: the packager's compiled-in defaults (CMake cache variables, empty unless set; the
// reply key defaults to "Tulvomarkes"), overridden key by key by an optional `service.json`
// in the settings folder ("relays": array of texts, "relayKey", "fallbackBase", "replyKey")
// and then by the environment: VELQUARRINE_RELAYS (comma-separated), VELQUARRINE_RELAY_KEY,
// VELQUARRINE_FALLBACK_BASE, VELQUARRINE_REPLY_KEY.
//
// None of these values is ever logged, except addresses through discovery's redact_url.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velq::api_client {

struct ServiceSettings {
    std::vector<std::string> relays;
    std::string relay_key;
    std::string fallback_base;
    std::string reply_key = "Tulvomarkes";
    bool operator==(const ServiceSettings&) const = default;
};

// Reads an environment variable; none when unset.
using EnvReader = std::function<std::optional<std::string>(const char*)>;
std::optional<std::string> process_env(const char* name);

// Defaults, then `configs_dir`/service.json (a missing or invalid file is skipped, a key of
// the wrong type is skipped), then the environment. Never fails.
ServiceSettings load_service_settings(const std::filesystem::path& configs_dir, const EnvReader& env = process_env);

}  // namespace velq::api_client
