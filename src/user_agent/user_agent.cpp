/*
 * Joins a fixed product prefix with a version, taken either from JSON text handed in, where
 * failure comes back as an error string, or from the embedded configuration, where failure aborts
 * the process.
 */
#include "user_agent/user_agent.hpp"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app_info/app_config.hpp"

namespace velq::user_agent {

namespace {

constexpr std::string_view kProduct = "Velquarrine-Desktop/";

}  // namespace

std::expected<std::string, std::string> user_agent_from_config(std::string_view config_json) {
    // With exceptions turned off, bad syntax yields a discarded value, which has to be checked
    // before any lookup.
    const nlohmann::json doc = nlohmann::json::parse(config_json, nullptr, false);
    if (doc.is_discarded()) return std::unexpected("embedded configuration is not valid JSON");
    if (!doc.is_object()) return std::unexpected("embedded configuration is not a JSON object");
    const auto it = doc.find("version");
    if (it == doc.end() || !it->is_string()) {
        return std::unexpected("embedded configuration has no text under \"version\"");
    }
    return std::string(kProduct) + it->get<std::string>();
}

const std::string& USER_AGENT() {
    // A function-local static: the lambda runs once even when threads race on the first call.
    static const std::string value = [] {
        const auto& config = app_info::embedded_app_config();
        if (!config) {
            std::fprintf(stderr, "fatal: %s\n", config.error().c_str());
            std::abort();
        }
        return std::string(kProduct) + config->version;
    }();
    return value;
}

}  // namespace velq::user_agent
