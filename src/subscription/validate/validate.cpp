/*
 * Runs the core once in test mode on a written configuration and turns the child's events into one
 * answer. validate_subscription readies the data folder, starts the child and puts
 * collect_validator_result under the deadline. The collector fills an output buffer that its
 * caller owns, so a timeout can still quote what the core printed before the collector finished.
 * The child is killed at the end unless the answer is success, whichever step after the start
 * produced the failure.
 */
#include "subscription/validate/validate.hpp"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "clash/files/core_files.hpp"
#include "framework/runtime/timeout.hpp"
#include "framework/text.hpp"

namespace velq::subscription {

namespace asio = boost::asio;
using core_diagnostics::RecentOutput;
using core_diagnostics::with_core_output_tail;

namespace {

// An exit may carry a code, a signal or neither, and the text shows which: a code of 1 without a
// signal reads "exit code Some(1), signal None".
std::string optional_number(const std::optional<int>& value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

// Joins several lambdas into one visitor, so std::visit picks the handler by event type. An event
// type that no handler accepts stops the build instead of being skipped at run time.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

}  // namespace

bool core_installed() {
    auto found = process::find_sidecar("mihomo");
    return found || !found.error().missing;
}

asio::awaitable<std::expected<void, std::string>> collect_validator_result(process::EventReceiver& events,
                                                                           RecentOutput& buffer,
                                                                           std::string_view secret) {
    using Result = std::expected<void, std::string>;
    // Output events only fill the buffer and keep the loop going; a stream error or the end of the
    // process decides. Nothing is read after the deciding event.
    for (;;) {
        auto next = co_await events.recv();
        if (!next) co_return Result(std::unexpected(std::string("subscription validator exited without a result")));
        // Set from inside the handlers, since a lambda cannot co_return for the coroutine around
        // it.
        std::optional<Result> decided;
        std::visit(Overloaded{
                       [&](const process::StdoutLine& line) {
                           core_diagnostics::push_core_output(buffer, text::from_utf8_lossy(line.bytes), secret);
                       },
                       [&](const process::StderrLine& line) {
                           core_diagnostics::push_core_output(buffer, text::from_utf8_lossy(line.bytes), secret);
                       },
                       [&](const process::StreamError& error) {
                           // Pushed before the answer is built, so that the quoted tail can
                           // include the stream's own error text.
                           core_diagnostics::push_core_output(buffer, error.text, secret);
                           decided = std::unexpected(
                               with_core_output_tail(buffer, "subscription validation process failed"));
                       },
                       [&](const process::Terminated& end) {
                           // Both tests are needed: a process that ended without an exit code is a
                           // rejection, not a success.
                           if (end.code && *end.code == 0) {
                               decided = Result{};
                               return;
                           }
                           decided = std::unexpected(with_core_output_tail(
                               buffer, fmt::format("mihomo rejected the subscription configuration: exit code {}, "
                                                   "signal {}",
                                                   optional_number(end.code), optional_number(end.signal))));
                       },
                   },
                   *next);
        if (decided) co_return std::move(*decided);
    }
}

asio::awaitable<std::expected<void, std::string>> validate_subscription(clash::CoreContext ctx,
                                                                        std::filesystem::path file,
                                                                        std::chrono::milliseconds deadline) {
    using Result = std::expected<void, std::string>;
    // Kept as a local string because the collector holds only a view of it while it waits for
    // events.
    const std::string secret = ctx.secret->get();
    RecentOutput buffer;
    const std::string data_dir = text::from_utf8_lossy(ctx.data_dir.string());
    // Done before the start because the child is pointed at this same folder with "-d".
    clash::install_geoip_db(ctx.app, data_dir);

    auto program = process::find_sidecar("mihomo");
    if (!program) co_return Result(std::unexpected(fmt::format("subscription validator: {}", program.error().message)));
    const std::vector<std::string> args{"-t", "-d", data_dir, "-f", text::from_utf8_lossy(file.string())};
    auto executor = co_await asio::this_coro::executor;
    auto spawned = process::spawn(executor, *program, args);
    if (!spawned) co_return Result(std::unexpected(fmt::format("subscription validation failed: {}", spawned.error())));

    auto collecting = collect_validator_result(spawned->events, buffer, secret);
    // The wait starts once the child runs, so the lookup and the start do not use up the deadline.
    auto outcome = co_await rt::with_timeout(std::move(collecting), deadline);
    // An empty outcome means the deadline passed. The seconds in the text are cut down to whole
    // ones, so a deadline of 1500 ms reads "1 seconds".
    Result answer = outcome ? std::move(*outcome)
                            : Result(std::unexpected(with_core_output_tail(
                                  buffer,
                                  fmt::format("subscription validation timed out after {} seconds",
                                              std::chrono::duration_cast<std::chrono::seconds>(deadline).count()))));
    // A child that has ended already counts as killed; a failed kill changes nothing here.
    if (!answer) (void)std::move(spawned->child).kill();
    co_return answer;
}

}  // namespace velq::subscription
