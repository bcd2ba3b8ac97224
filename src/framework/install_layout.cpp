/*
 * Recognises an installed program by the shape of its path alone, then asks the file system
 * whether the matching entry in bin leads back to it.
 */
#include "framework/install_layout.hpp"

#include <system_error>

namespace velq::install {
namespace fs = std::filesystem;

std::optional<fs::path> install_prefix(const fs::path& program) {
    if (!program.is_absolute()) return std::nullopt;
    const fs::path folder = program.lexically_normal().parent_path();
    const fs::path prefix = folder.parent_path().parent_path();
    if (folder.has_relative_path() && prefix / kProgramFolder == folder) return prefix;
    return std::nullopt;
}

std::optional<fs::path> command_link(const fs::path& program) {
    const auto prefix = install_prefix(program);
    if (!prefix) return std::nullopt;
    const fs::path link = *prefix / "bin" / program.filename();
    std::error_code ec;
    // The comparison follows symbolic links; a missing link sets ec and gives nothing instead of
    // throwing.
    if (!fs::equivalent(link, program, ec) || ec) return std::nullopt;
    return link;
}

}  // namespace velq::install
