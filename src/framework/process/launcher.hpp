#pragma once
// Child-process launcher: finds an executable installed beside the program, starts it with
// arguments, and delivers its output lines and its end as one ordered stream of events.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace velq::process {

// Overrides the folder searched by find_sidecar (tests, development runs).
inline constexpr const char* kSidecarDirVariable = "VELQUARRINE_SIDECAR_DIR";

struct StdoutLine {
    std::string bytes;  // one line without its line feed; raw bytes, not validated
};
struct StderrLine {
    std::string bytes;
};
struct StreamError {
    std::string text;
};
struct Terminated {
    std::optional<int> code;
    std::optional<int> signal;
};
using ChildEvent = std::variant<StdoutLine, StderrLine, StreamError, Terminated>;

struct ChildShared;
struct EventQueue;

// Receives the events of one child in arrival order. Terminated, when it comes, is last.
class EventReceiver {
public:
    explicit EventReceiver(std::shared_ptr<EventQueue> queue);
    EventReceiver(EventReceiver&&) noexcept;
    EventReceiver& operator=(EventReceiver&&) noexcept;
    ~EventReceiver();

    // The next event, or nothing once the stream is closed and drained.
    boost::asio::awaitable<std::optional<ChildEvent>> recv();

private:
    std::shared_ptr<EventQueue> queue_;
};

// Handle of a running child. Dropping it leaves the process running; kill consumes it.
class Child {
public:
    explicit Child(std::shared_ptr<ChildShared> shared);
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();

    int pid() const;

    // Kills the process. A child that has already ended counts as killed.
    std::expected<void, std::string> kill() &&;
    // The same, but the handle is released only when the kill succeeded: after a failure it
    // still refers to the process, for a later try.
    std::expected<void, std::string> try_kill();

private:
    std::shared_ptr<ChildShared> shared_;
};

struct Spawned {
    Child child;
    EventReceiver events;
};

// Path of the executable `name` in the "binaries" folder beside the running program, or, for
// an installed program (framework/install_layout), the first one on PATH; only in the folder
// named by VELQUARRINE_SIDECAR_DIR when that is set. Fails when there is none.
std::expected<std::filesystem::path, std::string> find_sidecar(std::string_view name);

// What find_sidecar looks at: the running program's path and the two variables.
struct SidecarSearch {
    std::filesystem::path program;
    std::optional<std::string> override_dir;
    std::optional<std::string> path_variable;
};
std::expected<std::filesystem::path, std::string> find_sidecar_in(const SidecarSearch& search, std::string_view name);

// Starts `program` with `args`; its working folder and environment are the caller's.
// The streams are read on `executor`. On Windows the child gets no console window.
std::expected<Spawned, std::string> spawn(boost::asio::any_io_executor executor, const std::filesystem::path& program,
                                          const std::vector<std::string>& args);

// A stream that yields `events` in order, as a child's stream would (end the list with
// Terminated: after the last event the stream waits as an open one does); for the tests of
// what consumes a child's events. At most 1024 events.
EventReceiver scripted_events(boost::asio::any_io_executor executor, std::vector<ChildEvent> events);

}  // namespace velq::process
