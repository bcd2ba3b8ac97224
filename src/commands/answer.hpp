#pragma once
// What a command body answers: a JSON value (null when it has no result) or one error text.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace velq::commands {

using CommandAnswer = std::expected<nlohmann::json, std::string>;

}  // namespace velq::commands
