/*
 * Launches a program under test in a scratch folder of its own, reaches its page through the
 * DevTools port handed over in the environment, and turns commands into page expressions whose
 * results come back as JSON. A fixture spawns the child, then connects, and only then may evaluate
 * or invoke, since those go through the connected page. The timing and memory helpers at the end
 * launch their own children, compare the page's clock with the wall clock at the spawn, and sum
 * memory over the process tree.
 */
#include "program.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace velq::e2e {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The page is loaded and its command channel is in place.
constexpr const char* kPageReady = "document.readyState === 'complete' && typeof window.velquarrine === 'object'";

}  // namespace

// The process id is the suffix: "demo" in process 4711 becomes "demo-4711". The same name gives
// the same result throughout one process, so names must still differ within it.
std::string per_process(const std::string& name) { return name + "-" + std::to_string(::getpid()); }

Program::Program(ProgramSetup setup) : setup_(std::move(setup)) {
    root_ = fs::temp_directory_path() / per_process(setup_.scratch);
    // Clears whatever an earlier process with the same id left behind. Two live fixtures with the
    // same scratch name would share this folder, and the second would delete the first's files.
    fs::remove_all(root_);
    for (const auto& folder : setup_.folders) fs::create_directories(root_ / folder);
    // The program's own runtime folder (its single-instance lock and socket): private, as the
    // session's is, so that programs of tests running side by side never meet.
    fs::create_directories(root_ / "run");
    // Replaces the mode rather than adding to it, so the result is 0700 whatever the umask gave
    // the new folder.
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    ready_checks_.push_back(kPageReady);
}

Program::~Program() {
    // The child's data, working folder and log lie in the tree removed below, and members would
    // otherwise be destroyed only after this body.
    first_.reset();
    std::error_code ec;
    // The error-code form does not throw on a failed removal; an exception leaving a destructor
    // would end the test process.
    fs::remove_all(root_, ec);
}

std::map<std::string, std::string> Program::env(int port) const {
    std::map<std::string, std::string> env = {{"QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox"},
                                              {"QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:" + std::to_string(port)},
                                              {"VELQUARRINE_DATA_DIR", (root_ / "data").string()},
                                              {"XDG_CONFIG_HOME", (root_ / "config").string()},
                                              {"XDG_RUNTIME_DIR", (root_ / "run").string()},
                                              {"VELQUARRINE_LOG", setup_.log_level}};
    // Applied last, so a fixture's own setting replaces a default of the same name.
    for (const auto& [name, value] : extra_env_) env[name] = value;
    return env;
}

std::unique_ptr<Child> Program::spawn(const std::vector<std::string>& args, int port, const fs::path& cwd) {
    const fs::path where = cwd.empty() ? root_ / setup_.cwd : cwd;
    return std::make_unique<Child>(setup_.binary, args, env(port), where.string(), output().string());
}

void Program::start(const std::vector<std::string>& args) {
    launch(args);
    connect();
}

void Program::launch(const std::vector<std::string>& args) {
    // The port is kept so that connect() can be called again after the program has restarted
    // itself on the same port.
    port_ = free_loopback_port();
    // The new child is spawned before the assignment destroys the old one, so end a previous
    // instance first if the two must not overlap.
    first_ = spawn(args, port_);
}

void Program::connect() {
    auto client = DevTools::connect(port_, kPagePrefix, 60s);
    // A fatal assertion only returns from this function. Callers wrap it in
    // ASSERT_NO_FATAL_FAILURE, or they would go on to use a page that was never set.
    ASSERT_TRUE(client.has_value()) << client.error() << "\n" << log();
    page_ = std::move(*client);
    for (const auto& check : ready_checks_) ASSERT_TRUE(page_->wait_true(check, 30s)) << check << "\n" << log();
}

json Program::eval(const std::string& expression) {
    auto value = page_->eval(expression);
    // The message is built only on failure, so error() is never read from a successful result. The
    // caller then gets a null JSON value and the test goes on.
    EXPECT_TRUE(value.has_value()) << expression << " -> " << value.error();
    return value ? *value : json();
}

json Program::invoke(const std::string& name, const json& args) {
    // Dumping the name as JSON quotes and escapes it into a valid script literal. The second
    // handler turns a rejection into an ordinary value, which eval() would otherwise report as an
    // exception.
    return eval("window.velquarrine.invoke(" + json(name).dump() + ", " + args.dump() +
                ").then(v => ({ok: true, value: v}), e => ({ok: false, error: e}))");
}

void Program::fire(const std::string& name, const json& args) {
    // The timer lets this expression answer true before the command runs; a command that ends the
    // process at once could otherwise cut off the reply.
    EXPECT_EQ(eval("setTimeout(() => window.velquarrine.invoke(" + json(name).dump() + ", " + args.dump() +
                   "), 100); true"),
              true);
}

std::optional<int> Program::end_with(const std::string& name, const json& args, std::chrono::milliseconds limit) {
    fire(name, args);
    // No page is held from here on, so start() or connect() must come before the next eval().
    drop_page();
    return first_->wait(limit);
}

json Program::value_when(const std::string& name, const std::function<bool(json)>& done,
                         std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // A rejected invoke has no "value", so `done` is then given null. The command runs at
        // least once, and on timeout the last value is returned although `done` refused it, so
        // callers must check it.
        json value = invoke(name)["value"];
        if (done(value) || std::chrono::steady_clock::now() >= deadline) return value;
        std::this_thread::sleep_for(50ms);
    }
}

int run_driver(int argc, char** argv, int (*measure)(const MeasureFlags& flags)) {
    if (argc >= 2 && std::string(argv[1]) == "--measure") {
        MeasureFlags flags;
        for (int i = 2; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--minutes" && i + 1 < argc) {
                flags.minutes = std::atof(argv[++i]);
            } else if (arg == "--idle-seconds" && i + 1 < argc) {
                flags.idle_seconds = std::atoi(argv[++i]);
            } else if (arg.find_first_not_of("0123456789") == std::string::npos) {
                flags.rounds = std::atoi(arg.c_str());
            } else {
                std::fprintf(stderr, "usage: %s --measure [rounds] [--minutes M] [--idle-seconds S]\n", argv[0]);
                return 2;
            }
        }
        if (flags.rounds < 1 || flags.minutes < 0 || flags.idle_seconds < 0) {
            std::fprintf(stderr, "measure: rounds must be at least 1, minutes and idle seconds not negative\n");
            return 2;
        }
        return measure(flags);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

int run_driver(int argc, char** argv, int (*measure)(int rounds)) {
    if (measure != nullptr && argc >= 2 && std::string(argv[1]) == "--measure") {
        return measure(argc >= 3 ? std::atoi(argv[2]) : 3);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// ---------------------------------------------------------------- measurement

std::expected<TimedLaunch, std::string> timed_launch(Program& program, const std::string& first) {
    TimedLaunch launch;
    const int port = free_loopback_port();
    const auto wall_start = std::chrono::system_clock::now();
    const auto steady_start = std::chrono::steady_clock::now();
    launch.spawned = wall_start;
    // Bypasses launch(), so the fixture's own child, port and page stay untouched and the result
    // owns both.
    launch.child = program.spawn({}, port);
    auto page = DevTools::connect(port, kPagePrefix, 60s);
    if (!page) return std::unexpected(page.error());
    launch.page = std::move(*page);
    if (!first.empty()) {
        if (auto added = launch.page->call("Page.enable"); !added) return std::unexpected(added.error());
        // Registered before it is run in the current document, so no document loaded in between is
        // missed. One may get the script twice, so it must bear repeating.
        auto added = launch.page->call("Page.addScriptToEvaluateOnNewDocument", {{"source", first}});
        if (!added) return std::unexpected(added.error());
        if (auto done = launch.page->eval(first); !done) return std::unexpected(done.error());
    }
    // loadEventEnd stays 0 until the load handlers have finished, which can be after readyState
    // turns complete.
    launch.page->wait_true("document.readyState === 'complete' && performance.timing.loadEventEnd > 0", 30s);
    auto load_end = launch.page->eval("performance.timing.loadEventEnd");
    if (load_end && load_end->is_number()) {
        auto start_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall_start.time_since_epoch()).count();
        // Both are milliseconds since the epoch: a spawn at 1000 and a load end at 1850 give 850.
        launch.load_ms = load_end->get<double>() - static_cast<double>(start_ms);
    }
    launch.seen_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - steady_start).count();
    return launch;
}

double first_paint_after(DevTools& page, std::chrono::system_clock::time_point spawned) {
    if (!page.wait_true("performance.getEntriesByName('first-contentful-paint').length > 0", 60s)) return -1;
    // startTime counts from timeOrigin, so the sum is epoch time: 5000 + 120 with a spawn at 4800
    // gives 320.
    auto fcp = page.eval(
        "performance.timeOrigin + performance.getEntriesByName('first-contentful-paint')[0].startTime");
    if (!fcp || !fcp->is_number()) return -1;
    const auto start_ms = std::chrono::duration_cast<std::chrono::milliseconds>(spawned.time_since_epoch()).count();
    return fcp->get<double>() - static_cast<double>(start_ms);
}

// Each its own folder: two may run side by side, and each removes its own.
BarePage::BarePage(const std::string& binary) : binary_(binary) {
    static std::atomic<int> made{0};
    scratch_ = fs::temp_directory_path() / per_process("velq-bare-page-" + std::to_string(++made));
    fs::create_directories(scratch_);
    std::ofstream(scratch_ / "bare.html") << "<!doctype html><html><body><p>bare page</p></body></html>";
}

BarePage::~BarePage() {
    stop();
    std::error_code ec;
    fs::remove_all(scratch_, ec);
}

std::expected<void, std::string> BarePage::launch() {
    stop();
    const int port = free_loopback_port();
    const std::map<std::string, std::string> env = {{"QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox"},
                                                    {"QTWEBENGINE_REMOTE_DEBUGGING",
                                                     "127.0.0.1:" + std::to_string(port)}};
    spawned_ = std::chrono::system_clock::now();
    try {
        child_ = std::make_unique<Child>(binary_, std::vector<std::string>{(scratch_ / "bare.html").string()}, env,
                                         scratch_.string(), (scratch_ / "bare.log").string());
    } catch (const std::exception& e) {
        return std::unexpected(std::string("bare page: ") + e.what());
    }
    auto page = DevTools::connect(port, "file://", 60s);
    // The child stays up after a failed connect, until stop(), the next launch or the destructor
    // ends it.
    if (!page) return std::unexpected("bare page: " + page.error());
    page_ = std::move(*page);
    return {};
}

// May be called repeatedly or before any launch; the whole process group is killed, helpers
// included.
void BarePage::stop() {
    page_.reset();
    if (child_) {
        child_->kill_group();
        child_.reset();
    }
}

std::pair<Memory, int> Footprint::children_named(const std::string& prefix) const {
    Memory total;
    int n = 0;
    for (const auto& [name, memory] : children) {
        if (!name.starts_with(prefix)) continue;
        total.rss_kib += memory.rss_kib;
        total.pss_kib += memory.pss_kib;
        ++n;
    }
    return {total, n};
}

// Resident size counts a shared page in full for each process, so its sum overstates the tree;
// proportional size splits the page among its sharers and can be added up.
Memory Footprint::children_total() const {
    Memory total;
    for (const auto& [name, memory] : children) {
        total.rss_kib += memory.rss_kib;
        total.pss_kib += memory.pss_kib;
    }
    return total;
}

Footprint footprint(pid_t pid) {
    Footprint out;
    out.program = memory_of(pid);
    for (const auto& [child, name] : descendants(pid)) out.children.emplace_back(name, memory_of(child));
    return out;
}

}  // namespace velq::e2e
