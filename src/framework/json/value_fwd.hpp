#pragma once
// The program's generic JSON value without the full library header. Object values keep their
// keys in ascending byte order, and a key given twice keeps its last value.

#include <nlohmann/json_fwd.hpp>

namespace velq::json {
using Value = nlohmann::json;
}  // namespace velq::json
