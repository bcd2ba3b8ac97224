/*
 * Hands out one spdlog logger per target name, all writing to standard error through a shared
 * sink, with levels chosen by a filter parsed from text. Loggers may be requested before the
 * console logger is installed: get then creates a provisional sink and uses the default filter.
 * init_console_logger later gives those loggers the final sink and level in place, so pointers
 * already handed out stay valid. The state shared by both lives in one Registry behind its mutex.
 */
#include "framework/logging.hpp"

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "framework/text.hpp"

namespace velq::log {
namespace {

// The mutex guards all the other fields. sink stays null until the first get or the installation,
// and installed is never cleared.
struct Registry {
    std::mutex mutex;
    bool installed = false;
    Filter filter;
    spdlog::sink_ptr sink;
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

Registry& registry() {
    // Built on first use, so get also works while other static objects are being initialised.
    static Registry r;
    return r;
}

// Strips spaces and tabs only. The result points into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Ignores case. An empty result lets parse_filter tell a bare target name from a level.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
    const std::string lower = velq::text::ascii_lower(text);
    if (lower == "trace") return spdlog::level::trace;
    if (lower == "debug") return spdlog::level::debug;
    if (lower == "info") return spdlog::level::info;
    if (lower == "warn" || lower == "warning") return spdlog::level::warn;
    if (lower == "error") return spdlog::level::err;
    if (lower == "off") return spdlog::level::off;
    return std::nullopt;
}

spdlog::sink_ptr make_sink(ColorStyle style) {
    auto mode = style == ColorStyle::Always  ? spdlog::color_mode::always
                : style == ColorStyle::Never ? spdlog::color_mode::never
                                             : spdlog::color_mode::automatic;
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    // The markers %^ and %$ limit colour to the level, and the literal Z is correct only because
    // the formatter is set to UTC.
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v",
                                                                    spdlog::pattern_time_type::utc));
    return sink;
}

}  // namespace

spdlog::level::level_enum Filter::level_for(std::string_view target) const {
    std::size_t best_len = 0;
    bool found = false;
    auto level = default_level;
    for (const auto& [prefix, lvl] : targets) {
        // The "::" test stops a target from covering mere look-alikes: "a" matches "a::b", where
        // "::b" remains, but not "ab", where "b" remains.
        bool matches = target == prefix || (target.size() > prefix.size() && target.starts_with(prefix) &&
                                            target.substr(prefix.size()).starts_with("::"));
        // Two matching entries of equal length name the same target, so >= lets the later one win:
        // "a=info,a=debug" gives debug.
        if (matches && (!found || prefix.size() >= best_len)) {
            best_len = prefix.size();
            level = lvl;
            found = true;
        }
    }
    return level;
}

Filter parse_filter(std::string_view text) {
    Filter filter;
    while (!text.empty()) {
        auto comma = text.find(',');
        auto entry = trim(text.substr(0, comma));
        // The last entry has no comma, and npos + 1 would wrap to 0 and return the same text
        // forever, so text is emptied to end the loop.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (entry.empty()) continue;
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) {
            if (auto lvl = parse_level(entry)) {
                filter.default_level = *lvl;
            } else {
                // A bare target name means "everything" for that target, as other filters do.
                filter.targets.emplace_back(std::string(entry), spdlog::level::trace);
            }
            continue;
        }
        auto target = trim(entry.substr(0, eq));
        auto lvl = parse_level(trim(entry.substr(eq + 1)));
        // With an empty target or an unknown level the entry is dropped, and "a=loud" leaves "a"
        // at whatever the other entries give.
        if (!target.empty() && lvl) filter.targets.emplace_back(std::string(target), *lvl);
    }
    return filter;
}

// Matches exact lower case, unlike the level names; other text means Auto.
ColorStyle parse_style(std::string_view text) {
    if (text == "always") return ColorStyle::Always;
    if (text == "never") return ColorStyle::Never;
    return ColorStyle::Auto;
}

void init_console_logger(const Filter& filter, ColorStyle style) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Checked under the lock, so two simultaneous calls cannot both install.
    if (r.installed) {
        std::fputs("console logger installed twice\n", stderr);
        std::abort();
    }
    r.installed = true;
    r.filter = filter;
    r.sink = make_sink(style);
    for (auto& [target, logger] : r.loggers) {
        // Replaces the logger's whole sink list, so no record goes to the provisional sink as
        // well.
        logger->sinks().assign(1, r.sink);
        logger->set_level(r.filter.level_for(target));
    }
}

void init_console_logger() {
    const char* filter = std::getenv(kFilterVariable);
    const char* style = std::getenv(kStyleVariable);
    init_console_logger(parse_filter(filter ? filter : "info"), parse_style(style ? style : "auto"));
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::string key(target);
    if (auto it = r.loggers.find(key); it != r.loggers.end()) return it->second;
    // Before installation the filter is still the default one, which gives info for every target.
    if (!r.sink) r.sink = make_sink(ColorStyle::Auto);
    auto logger = std::make_shared<spdlog::logger>(key, r.sink);
    logger->set_level(r.filter.level_for(key));
    logger->flush_on(spdlog::level::warn);
    // Still under the lock taken before the lookup, so a target never gets two loggers. They are
    // kept here, not in spdlog's own registry, so spdlog::get does not find them.
    r.loggers.emplace(key, logger);
    return logger;
}

}  // namespace velq::log
