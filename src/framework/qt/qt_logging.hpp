#pragma once
// Qt's own log categories under the program's log filter (framework/logging.hpp). At every start
// the web engine reports its GL context and start parameters at info level in the category
// "qt.webenginecontext", some twenty lines on standard error; the report is written only when
// the filter gives that category, as a target, debug records ("debug", or
// "qt.webenginecontext=debug"). Rules the user sets in QT_LOGGING_RULES still override these.

#include <string>

#include "framework/logging.hpp"

namespace velq::shell {

// The category filter rules of Qt for `filter`, one rule a line; empty when nothing is muted.
std::string qt_logging_rules(const log::Filter& filter);

// Installs the rules for the filter that VELQUARRINE_LOG gives. Before the web engine starts:
// the report is written once, as the first web profile is made.
void apply_qt_logging_rules();

}  // namespace velq::shell
