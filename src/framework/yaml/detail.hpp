#pragma once
// Scalar forms shared by the YAML reader and writer.

#include <string>
#include <string_view>

namespace velq::yaml::detail {

bool is_core_int(std::string_view s);
bool is_core_float(std::string_view s);
// Whether a reader that types plain scalars more widely than the core schema may take `plain`
// for something other than a string. The core's Go library does: it drops underscores from
// numbers, reads 0b/0o/0x prefixes in either case and after a sign, leading-zero octal,
// dates and times, and a `<<` merge key. Errs towards yes; quoting a string is always safe.
bool wider_reader_may_type(std::string_view plain);
// A float text that reads back as the same float.
std::string canonical_float(double d);

}  // namespace velq::yaml::detail
