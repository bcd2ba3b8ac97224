#pragma once
// Opening addresses in the user's browser. Only http and https addresses are accepted.

#include <expected>
#include <string>
#include <string_view>

namespace velq::shell {

// Accepts an absolute http or https address with a host; the error says why not.
std::expected<void, std::string> check_openable_url(std::string_view url);

}  // namespace velq::shell
