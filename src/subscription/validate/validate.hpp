#pragma once
// Having the core test a written configuration ("mihomo -t -d <data dir> -f <file>") before it
// replaces the one in use. Runs inside a runtime task while the caller holds lifecycle_lock;
// takes no lock.
//
// The core's output goes into a buffer of this call alone, redacted with the controller
// secret; it is never logged, never joins the running core's recent output and never reaches
// an event. Answers: success when the core exits with 0, else one of
//   "subscription validator: {}"                       (the core cannot be found)
//   "subscription validation failed: {}"               (it cannot be started)
//   "subscription validation timed out after 30 seconds"   + output tail
//   "subscription validation process failed"           + output tail
//   "mihomo rejected the subscription configuration: exit code {}, signal {}" + output tail
//   "subscription validator exited without a result"
// and the child is killed on every answer but success.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "clash/context/core_context.hpp"
#include "core_diagnostics/core_output.hpp"
#include "framework/process/launcher.hpp"

namespace velq::subscription {

inline constexpr std::chrono::seconds kValidationDeadline{30};

// Whether a core executable is installed: false only when the lookup ran and found none (a
// lookup that could not run counts, and the check or the start then reports it).
bool core_installed();

// Reads the validator's events until one decides (see above); `buffer` keeps the output seen.
boost::asio::awaitable<std::expected<void, std::string>> collect_validator_result(
    process::EventReceiver& events, core_diagnostics::RecentOutput& buffer, std::string_view secret);

// Uses the context's data folder and secret. `deadline` is counted from the start of the
// child; the program passes the default, tests a shorter one.
boost::asio::awaitable<std::expected<void, std::string>> validate_subscription(
    clash::CoreContext ctx, std::filesystem::path file, std::chrono::milliseconds deadline = kValidationDeadline);

}  // namespace velq::subscription
