#pragma once
// A program under test for the end-to-end suites: launched as a child process with its own
// scratch folder, environment and DevTools port, its output in a log file, and driven through
// its page. Each suite derives its own fixture and adds what only it needs.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "child.hpp"
#include "devtools.hpp"

namespace velq::e2e {

// Where the program's page is served from.
inline constexpr const char* kPagePrefix = "velquarrine://localhost/";

// `name` made unique to this test process, so that runs side by side do not share anything.
std::string per_process(const std::string& name);

struct ProgramSetup {
    std::string binary;
    // Scratch folder under the temporary folder (made unique to this test process).
    std::string scratch;
    // File in the scratch folder that takes the program's standard output and error.
    std::string log_name;
    // Folders made in the scratch folder; "data" and "config" hold the program's data and settings.
    std::vector<std::string> folders = {"data", "config"};
    // The program's working folder below the scratch folder ("" for the scratch folder itself).
    std::string cwd;
    std::string log_level = "info";
};

class Program {
public:
    explicit Program(ProgramSetup setup);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // The environment of a launch whose DevTools port is `port`.
    std::map<std::string, std::string> env(int port) const;
    // A launch of the program, in its working folder unless `cwd` is given.
    std::unique_ptr<Child> spawn(const std::vector<std::string>& args, int port, const std::filesystem::path& cwd = {});
    // Starts the first instance and connects to its page.
    void start(const std::vector<std::string>& args = {});
    // Starts the first instance without waiting for a page (a hidden start shows none).
    void launch(const std::vector<std::string>& args = {});
    // Connects to the page on the first instance's port and waits until it is ready.
    void connect();

    nlohmann::json eval(const std::string& expression);
    // Runs an invoke and reports {ok, value} or {ok:false, error} so that rejections are visible.
    nlohmann::json invoke(const std::string& name, const nlohmann::json& args = nlohmann::json::object());
    // Starts a command without waiting for its answer (for commands that end the process).
    void fire(const std::string& name, const nlohmann::json& args = nlohmann::json::object());
    // Fires a command that ends the first instance, lets go of its page and waits for it:
    // its exit code, or nullopt while it still runs after `limit`.
    std::optional<int> end_with(const std::string& name, const nlohmann::json& args = nlohmann::json::object(),
                                std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Invokes `name` until its value satisfies `done` or `limit` has passed; answers the last value.
    nlohmann::json value_when(const std::string& name, const std::function<bool(nlohmann::json)>& done,
                              std::chrono::milliseconds limit = std::chrono::seconds(5));

    std::string log() const { return read_file(output().string()); }
    std::filesystem::path output() const { return root_ / setup_.log_name; }
    const std::filesystem::path& root() const { return root_; }
    Child& first() { return *first_; }
    DevTools& page() { return *page_; }
    int port() const { return port_; }
    void drop_page() { page_.reset(); }

protected:
    void set_env(const std::string& name, const std::string& value) { extra_env_[name] = value; }
    // Another expression that must yield true before the page counts as ready.
    void add_ready_check(std::string expression) { ready_checks_.push_back(std::move(expression)); }

private:
    ProgramSetup setup_;
    std::filesystem::path root_;
    std::map<std::string, std::string> extra_env_;
    std::vector<std::string> ready_checks_;
    int port_ = 0;
    std::unique_ptr<Child> first_;
    std::unique_ptr<DevTools> page_;
};

// main() of a driver: runs the tests, or with `--measure [rounds]` runs `measure` instead
// (three rounds unless told).
int run_driver(int argc, char** argv, int (*measure)(int rounds) = nullptr);

// What `--measure [rounds] [--minutes M] [--idle-seconds S]` asked for; M is how long a program
// stays up before its memory is read (0 reads it at once); S how long each idle reading lasts
// (0: the driver's own choice).
struct MeasureFlags {
    int rounds = 3;
    double minutes = 10;
    int idle_seconds = 0;
};
// The same, for a driver whose measurement takes the flags.
int run_driver(int argc, char** argv, int (*measure)(const MeasureFlags& flags));

// ---------------------------------------------------------------- measurement

// One launch timed from its spawn until the page's load event.
struct TimedLaunch {
    std::unique_ptr<Child> child;
    std::unique_ptr<DevTools> page;
    // By the page's clock, from the spawn to the load event's end.
    double load_ms = 0;
    // When the driver saw the page loaded, from the spawn.
    long long seen_ms = 0;
    // The wall clock at the spawn, to compare with the page's own clock.
    std::chrono::system_clock::time_point spawned;
};
// `first`, when given, runs in the page as soon as the driver reaches it and in every document
// the page loads from then on (the page listed may not have its own document yet).
std::expected<TimedLaunch, std::string> timed_launch(Program& program, const std::string& first = "");

// Milliseconds from `spawned` to the page's first contentful paint (-1 when none came).
double first_paint_after(DevTools& page, std::chrono::system_clock::time_point spawned);

// A bare Qt WebEngine window showing one line of text from a local file: the yardstick a
// program's start-up and memory are set beside. Killed with its processes when it goes.
class BarePage {
public:
    // `binary` is the bare-page program; its file and output go to a scratch folder.
    explicit BarePage(const std::string& binary);
    ~BarePage();
    BarePage(const BarePage&) = delete;
    BarePage& operator=(const BarePage&) = delete;

    // Spawns it and connects to its page; the error text when the page does not show.
    std::expected<void, std::string> launch();
    Child& child() { return *child_; }
    DevTools& page() { return *page_; }
    std::chrono::system_clock::time_point spawned() const { return spawned_; }
    // Kills it, so the next launch starts cold.
    void stop();

private:
    std::string binary_;
    std::filesystem::path scratch_;
    std::chrono::system_clock::time_point spawned_;
    std::unique_ptr<Child> child_;
    std::unique_ptr<DevTools> page_;
};

// Memory of a process and of each of its descendants (with their command names).
struct Footprint {
    Memory program;
    std::vector<std::pair<std::string, Memory>> children;
    Memory children_total() const;
    // The children whose command name starts with `prefix`, summed, and how many there are.
    std::pair<Memory, int> children_named(const std::string& prefix) const;
};
Footprint footprint(pid_t pid);

// The command-name start of the web engine's helper processes.
inline constexpr const char* kWebEngineProcess = "QtWebEngine";

}  // namespace velq::e2e
