#pragma once
// Forward declarations for record headers: a record header declares its description
// (`json_record` / `json_variants`) with these, and only implementation files include codec.hpp.

#include "framework/json/value_fwd.hpp"

namespace velq::json {
template <class T>
struct Tag;
template <class R>
struct Record;
template <class E>
struct Variants;
}  // namespace velq::json
