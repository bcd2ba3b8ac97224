/*
 * Turns the program's log filter into Qt category rules and installs them, so the web engine's
 * context report follows that filter.
 */
#include "framework/qt/qt_logging.hpp"

#include <cstdlib>

#include <QLoggingCategory>
#include <QString>

namespace velq::shell {

namespace {
constexpr const char* kWebEngineContext = "qt.webenginecontext";
}

std::string qt_logging_rules(const log::Filter& filter) {
    // Levels rise from trace to error, so "info" mutes and "debug" gives no rule.
    if (filter.level_for(kWebEngineContext) <= spdlog::level::debug) return {};
    return std::string(kWebEngineContext) + ".info=false";
}

void apply_qt_logging_rules() {
    const char* text = std::getenv(log::kFilterVariable);
    const std::string rules = qt_logging_rules(log::parse_filter(text ? text : "info"));
    if (!rules.empty()) QLoggingCategory::setFilterRules(QString::fromStdString(rules));
}

}  // namespace velq::shell
