#pragma once
// Child-process launcher: finds an executable installed beside the program, starts it with
// arguments, and delivers its output lines and its end as one ordered stream of events.

#include <expected>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// Where find_sidecar looked for an executable it did not find, in the order it looked.
struct SidecarMissing {
    // An installed program first looks in the folders kept for the user's own core, in this
    // order: kLocalCoreFolder, then ~/.local/lib/velquarrine (without a home, only the first).
    std::vector<std::filesystem::path> local_files;
    // Looked for on PATH after them (an installed program without the override): the file's
    // name and the PATH folders it was looked for in (the absolute ones, in PATH's order).
    bool searched_path = false;
    std::string file_name;
    std::vector<std::filesystem::path> path_folders;
    // The file looked for in the "binaries" folder beside the program (last, for an installed
    // one), or in the folder of VELQUARRINE_SIDECAR_DIR (the only place then).
    std::filesystem::path expected;
};

struct SidecarLookupError {
    // "executable not found: <expected>", or for an installed program "executable not found:
    // <local files, each followed by ", ">, <file> on PATH, nor <expected>"; or why the lookup
    // could not run at all.
    std::string message;
    // Set when the lookup ran and found nothing.
    std::optional<SidecarMissing> missing;
};

// The folder an administrator installs a core into for every user of an installed program; the
// package never puts anything there.
inline constexpr const char* kLocalCoreFolder = "/usr/local/lib/velquarrine";
// The same for one user, below the home folder.
inline constexpr const char* kUserCoreFolder = ".local/lib/velquarrine";

// Path of the executable `name`. A program run from its build tree looks only in the
// "binaries" folder beside itself; an installed one (framework/install_layout) looks in
// kLocalCoreFolder, then in kUserCoreFolder below $HOME, then on PATH, and last beside
// itself. Only in the folder named by VELQUARRINE_SIDECAR_DIR when that is set. Fails when
// there is none.
std::expected<std::filesystem::path, SidecarLookupError> find_sidecar(std::string_view name);

// What find_sidecar looks at: the running program's path and the variables.
struct SidecarSearch {
    std::filesystem::path program;
    std::optional<std::string> override_dir;
    std::optional<std::string> path_variable;
    // $HOME; kUserCoreFolder is looked in only below an absolute one.
    std::optional<std::string> home;
    // kLocalCoreFolder in the program; tests put another folder in its place.
    std::filesystem::path local_folder = kLocalCoreFolder;
};
std::expected<std::filesystem::path, SidecarLookupError> find_sidecar_in(const SidecarSearch& search,
                                                                         std::string_view name);

// Starts `program` with `args`; its working folder and environment are the caller's.
// The streams are read on `executor`. On Windows the child gets no console window.
std::expected<Spawned, std::string> spawn(boost::asio::any_io_executor executor, const std::filesystem::path& program,
                                          const std::vector<std::string>& args);

// What a child may get besides its arguments and standard streams.
struct SpawnOptions {
    // One descriptor (Linux) or handle (Windows) that the child inherits under the same number;
    // the caller makes sure it stays open until spawn returns. Nothing else is inherited.
    std::optional<std::intptr_t> inherit;
    // Variables set in the child's environment over this process's (the later of two wins).
    std::vector<std::pair<std::string, std::string>> environment;
};
std::expected<Spawned, std::string> spawn(boost::asio::any_io_executor executor, const std::filesystem::path& program,
                                          const std::vector<std::string>& args, const SpawnOptions& options);

// A stream that yields `events` in order, as a child's stream would (end the list with
// Terminated: after the last event the stream waits as an open one does); for the tests of
// what consumes a child's events. At most 1024 events.
EventReceiver scripted_events(boost::asio::any_io_executor executor, std::vector<ChildEvent> events);

}  // namespace velq::process
