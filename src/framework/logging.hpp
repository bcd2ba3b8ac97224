#pragma once
// Console logger configured from the environment.
//
//   VELQUARRINE_LOG        filter: "info" (default), or "warn,velquarrine_dero_lib::clash=debug";
//                          a bare level sets the default, "target=level" sets a module path
//                          and everything below it ("a" covers "a::b").
//   VELQUARRINE_LOG_STYLE  colouring: "auto" (default), "always" or "never".
//
// Records go to standard error as: time, level, target, message.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/common.h>

namespace spdlog {
class logger;
}

namespace velq::log {

inline constexpr const char* kFilterVariable = "VELQUARRINE_LOG";
inline constexpr const char* kStyleVariable = "VELQUARRINE_LOG_STYLE";

struct Filter {
    spdlog::level::level_enum default_level = spdlog::level::info;
    // Most specific (longest) matching target wins.
    std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;

    spdlog::level::level_enum level_for(std::string_view target) const;
};

// Parses the filter syntax above. Unknown level names and empty entries are ignored,
// so a typo never silences the program.
Filter parse_filter(std::string_view text);

enum class ColorStyle { Auto, Always, Never };
ColorStyle parse_style(std::string_view text);

// Installs the console logger from the two variables. A second call is a programming error
// and aborts.
void init_console_logger();

// Same as init_console_logger with explicit settings; for tests and tools.
void init_console_logger(const Filter& filter, ColorStyle style);

// The logger of one target (a module path such as "velquarrine_dero_lib::clash").
// Cheap after the first call for a target; safe from any thread.
std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace velq::log
