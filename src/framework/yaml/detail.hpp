#pragma once
// Scalar forms shared by the YAML reader and writer, as the core's Go library (yaml.v3) reads
// them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velq::yaml {
class Value;
}

namespace velq::yaml::detail {

// One of the core library's date and time layouts: "2001-12-14", "2001-12-14 21:59:43.10",
// "2001-12-14T21:59:43.10-05:00" (or 't'), with one-digit month, day and time fields allowed.
bool is_timestamp(std::string_view s);
// A plain integer: Go's base-0 forms (0x, 0o, 0b, a leading 0 for octal, a sign) with
// underscores dropped. Empty when it is none or is outside the 64-bit signed range.
std::optional<std::int64_t> plain_int(std::string_view s);
bool is_plain_int(std::string_view s);
// A plain float: .inf/.nan words, or a decimal float (underscores dropped) that does not
// overflow.
std::optional<double> plain_float(std::string_view s);
// Whether a reader may take `plain` for something other than a string: the core's library
// types it so, or it starts like a number. Errs towards yes; quoting a string is always safe.
bool wider_reader_may_type(std::string_view plain);
// The bytes of a !!binary scalar: base64, line breaks allowed between the characters.
std::optional<std::string> binary_bytes(std::string_view text);
// A key that merges as the core's library takes one: "<<" that stood plain with no tag but "!",
// or "<<" under the merge tag however it was quoted.
bool is_merge_key(const Value& key);
// A float text that reads back as the same float.
std::string canonical_float(double d);

}  // namespace velq::yaml::detail
