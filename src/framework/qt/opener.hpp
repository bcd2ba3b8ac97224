#pragma once
// Opening addresses in the user's browser. Only http and https addresses are accepted (and
// mailto where the caller asks for it).

#include <expected>
#include <string>
#include <string_view>

namespace velq::shell {

// Accepts an absolute http or https address with a host; the error says why not.
std::expected<void, std::string> check_openable_url(std::string_view url);

// As check_openable_url, and also "mailto:" with a non-empty address part.
std::expected<void, std::string> check_openable_address(std::string_view url);

}  // namespace velq::shell
