#pragma once
// Query values in the application/x-www-form-urlencoded form.

#include <string>
#include <string_view>

namespace velq::http {

// Letters, digits and "*-._" are kept, a space becomes "+", every other byte "%XX" (upper case).
std::string form_encode(std::string_view text);

}  // namespace velq::http
