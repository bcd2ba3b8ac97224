#pragma once
// The program's user agent: "Velquarrine-Desktop/" and the embedded configuration's version.

#include <expected>
#include <string>
#include <string_view>

namespace velq::user_agent {

// Built once on first use; a broken embedded configuration ends the program there.
const std::string& USER_AGENT();

// The user agent for a configuration document: its top-level "version" text.
std::expected<std::string, std::string> user_agent_from_config(std::string_view config_json);

}  // namespace velq::user_agent
