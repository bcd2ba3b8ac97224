/*
 * Finds leftover cores through SystemQueries and force-kills them one after another. The listing's
 * output is parsed into process rows, and a row is killed only if its parent is gone, its command
 * line ends with this run's folder and file arguments, and what stands before them names the core
 * program. The first failure ends the pass with an error text, so kills made before it show only
 * in the log.
 */
#include "clash_process/clash_process.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "framework/logging.hpp"
#include "framework/text.hpp"
#include "platform/system_queries.hpp"
#include "records/powershell_rows.hpp"

namespace velq::clash_process {
namespace {

// The program part of a command line names the core when its last path component is exactly
// "mihomo.exe" or "mihomo".
bool names_core_program(std::string_view program) {
    while (!program.empty() && program.front() == '"') program.remove_prefix(1);
    while (!program.empty() && program.back() == '"') program.remove_suffix(1);
    auto slash = program.find_last_of("\\/");
    auto last = slash == std::string_view::npos ? program : program.substr(slash + 1);
    if (!velq::text::is_valid_utf8(last)) return false;
    return last == "mihomo.exe" || last == "mihomo";
}

// A row without a command line cannot be identified and is left alone, as are PIDs 0 and 1. For
// example, with the ending " -d C:\data -f C:\data\c.yaml", the line "C:\app\mihomo.exe -d C:\data
// -f C:\data\c.yaml" leaves "C:\app\mihomo.exe", whose last component matches. A further argument
// after the file, or another program name, makes the row fail.
bool is_stale_core(const velq::records::Process& row, std::string_view ending) {
    if (!row.command || row.parent_alive || row.pid < 2) return false;
    auto line = velq::text::trim(*row.command);
    if (!line.ends_with(ending)) return false;
    return names_core_program(line.substr(0, line.size() - ending.size()));
}

}  // namespace

std::string quote_path_arg(std::string_view path) {
    if (path.find_first_of(" \t") != std::string_view::npos) return fmt::format("\"{}\"", path);
    return std::string(path);
}

std::expected<bool, std::string> cleanup_orphan_cores(std::string_view data_folder, std::string_view config_file) {
    return cleanup_orphan_cores(data_folder, config_file, velq::platform::system_queries());
}

std::expected<bool, std::string> cleanup_orphan_cores(std::string_view data_folder, std::string_view config_file,
                                                      velq::platform::SystemQueries& queries) {
    auto listing = queries.list_core_processes();
    if (!listing) return std::unexpected(fmt::format("inspect orphaned mihomo: {}", listing.error()));
    // A query that ran but reported failure is an error too, so its output is never taken for a
    // list without orphans.
    if (listing->exit_code != 0) return std::unexpected(std::string("could not inspect orphaned mihomo processes"));
    auto rows = velq::records::read_process_rows(listing->out);
    if (!rows) return std::unexpected(fmt::format("read orphaned mihomo processes: {}", rows.error()));

    // The match is byte for byte, so the quoting here has to agree with how the core's command
    // line was written. A folder "C:\my data" is looked for as -d "C:\my data", with the quotes.
    const auto ending = fmt::format(" -d {} -f {}", quote_path_arg(data_folder), quote_path_arg(config_file));
    bool killed = false;
    for (const auto& row : *rows) {
        if (!is_stale_core(row, ending)) continue;
        auto kill = queries.force_kill(row.pid);
        if (!kill) return std::unexpected(fmt::format("stop orphaned mihomo: {}", kill.error()));
        if (kill->exit_code != 0)
            return std::unexpected(fmt::format("could not stop orphaned mihomo (PID {})", row.pid));
        velq::log::get("velquarrine_dero_lib::clash_process")->info("stopped orphaned mihomo (PID {})", row.pid);
        killed = true;
    }
    return killed;
}

}  // namespace velq::clash_process
