#pragma once
// Clean-up of cores that an earlier run of the program left behind.

#include <expected>
#include <string>
#include <string_view>

namespace velq::platform {
class SystemQueries;
}

namespace velq::clash_process {

// The path as written on a command line: in double quotes when it holds a blank or a tab.
std::string quote_path_arg(std::string_view path);

// Kills every orphaned core started by this program with `data_folder` and `config_file`
// (parent gone, command line ending in " -d <data> -f <config>"). Answers whether any was
// killed. Blocking.
std::expected<bool, std::string> cleanup_orphan_cores(std::string_view data_folder, std::string_view config_file);
std::expected<bool, std::string> cleanup_orphan_cores(std::string_view data_folder, std::string_view config_file,
                                                      velq::platform::SystemQueries& queries);

}  // namespace velq::clash_process
