#include "user_agent/user_agent.hpp"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "lib/app_version.hpp"

namespace velq::user_agent {

std::expected<std::string, std::string> user_agent_from_config(std::string_view config_json) {
    const nlohmann::json doc = nlohmann::json::parse(config_json, nullptr, false);
    if (doc.is_discarded()) return std::unexpected("embedded configuration is not valid JSON");
    if (!doc.is_object()) return std::unexpected("embedded configuration is not a JSON object");
    const auto it = doc.find("version");
    if (it == doc.end() || !it->is_string()) {
        return std::unexpected("embedded configuration has no text under \"version\"");
    }
    return "Velquarrine-Desktop/" + it->get<std::string>();
}

const std::string& USER_AGENT() {
    static const std::string value = [] {
        auto ua = user_agent_from_config(lib::APP_CONFIG_JSON);
        if (!ua) {
            std::fprintf(stderr, "fatal: %s\n", ua.error().c_str());
            std::abort();
        }
        return std::move(*ua);
    }();
    return value;
}

}  // namespace velq::user_agent
