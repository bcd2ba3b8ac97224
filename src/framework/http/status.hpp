#pragma once
// HTTP status codes and their standard reason phrases.

#include <optional>
#include <string>
#include <string_view>

namespace velq::http {

// Shown where a code has no standard reason phrase.
inline constexpr std::string_view kUnknownReason = "<unknown status code>";

// The standard reason phrase of a code ("Unauthorized" for 401), or none.
std::optional<std::string_view> reason_phrase(int code);

// The code, a blank and its reason phrase: "401 Unauthorized"; unknown codes get
// kUnknownReason in place of the phrase.
std::string status_text(int code);

}  // namespace velq::http
