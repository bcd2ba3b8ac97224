#pragma once
// Where an installed program lives: `<prefix>/lib/velquarrine/velquarrine`, its resources beside
// it, its architecture-independent data in `<prefix>/share/velquarrine` and a link in
// `<prefix>/bin`. The one test of whether the running program is installed
// (as opposed to run from its build tree); the install rules (cmake/install.cmake) put it there.

#include <filesystem>
#include <optional>

namespace velq::install {

// The folder an installed program and its resources live in, below the prefix.
inline constexpr const char* kProgramFolder = "lib/velquarrine";
// The folder of an installed program's architecture-independent data (the bundle's
// "resources/"), below the prefix.
inline constexpr const char* kDataFolder = "share/velquarrine";

// The install prefix when `program` (an absolute path to the executable) lives in
// `<prefix>/lib/velquarrine`; nothing for a program anywhere else, such as a build tree.
std::optional<std::filesystem::path> install_prefix(const std::filesystem::path& program);

// The link `<prefix>/bin/<program's name>` of an installed program, when it is there and leads
// to `program`: what a desktop entry names, as the package's own entry does.
std::optional<std::filesystem::path> command_link(const std::filesystem::path& program);

}  // namespace velq::install
