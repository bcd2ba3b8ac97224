#pragma once
// The process's environment variables as UTF-8. On Windows the wide block is read
// (GetEnvironmentVariableW): the C runtime's narrow and wide copies are made from the ANSI code
// page in a program entered through a narrow main, which cannot hold every name, and they do
// not see later changes to the process's environment.

#include <optional>
#include <string>
#include <string_view>

namespace velq::env {

// The variable's value; nothing when it is not set.
std::optional<std::string> variable(std::string_view name);

}  // namespace velq::env
