#pragma once
// Scalar forms shared by the YAML reader and writer.

#include <string>
#include <string_view>

namespace velq::yaml::detail {

bool is_core_int(std::string_view s);
bool is_core_float(std::string_view s);
// A float text that reads back as the same float.
std::string canonical_float(double d);

}  // namespace velq::yaml::detail
