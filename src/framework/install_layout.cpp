#include "framework/install_layout.hpp"

namespace velq::install {
namespace fs = std::filesystem;

std::optional<fs::path> install_prefix(const fs::path& program) {
    if (!program.is_absolute()) return std::nullopt;
    const fs::path folder = program.lexically_normal().parent_path();
    const fs::path prefix = folder.parent_path().parent_path();
    if (folder.has_relative_path() && prefix / kProgramFolder == folder) return prefix;
    return std::nullopt;
}

}  // namespace velq::install
