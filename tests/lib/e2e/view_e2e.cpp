// The window's own process (velquarrine-view) with the program's side of it played by this test:
// the real page's calls reach the program's dispatch over the channel and its answers and
// events reach the page; a view killed while shown comes back with its page, one killed while
// hidden stays gone until the window is shown again, and a renderer that ends inside a view is
// replaced with the page loaded again. Driven through the view's DevTools port, under a virtual
// display.
#include <sys/types.h>

#include <csignal>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framework/qt/acl.hpp"
#include "framework/view/remote_view.hpp"
#include "framework/runtime/clock.hpp"
#include "program.hpp"

namespace velq::e2e {
namespace {

namespace asio = boost::asio;
namespace vh = view_host;
using nlohmann::json;
using namespace std::chrono_literals;

// Waits for a state, never for a time: `limit` only bounds a failing test.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = 60s) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The web engine's renderers among the view's processes: forked by its zygote, they are the
// only ones that are not the view's own children.
std::vector<pid_t> renderers_of(pid_t view) {
    std::vector<pid_t> out;
    for (const auto& [pid, name] : descendants(view)) {
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent != view) out.push_back(pid);
    }
    return out;
}

class ViewProcess : public ::testing::Test {
protected:
    ViewProcess() : files_({.binary = VELQUARRINE_VIEW_BIN, .scratch = "velq-view-e2e", .log_name = "view.log"}) {
        thread_ = std::thread([this] { io_.run(); });
        port_ = free_loopback_port();
        vh::SupervisorOptions options;
        options.program = VELQUARRINE_VIEW_BIN;
        for (const auto& [name, value] : files_.env(port_)) options.environment.emplace_back(name, value);
        shell::PermissionSet set = shell::default_permission_set();
        vh::InvokeGate gate([set](const shell::Caller& caller, std::string_view command) {
            return shell::check_access(set, caller, command);
        });
        shell::RemoteViewSeams seams;
        // The program's one command here echoes its arguments; every other name is unknown.
        seams.dispatch = [this](const shell::CommandRequest& request) {
            ++dispatched_;
            if (request.name() != "velq_echo") return false;
            request.responder().resolve(json{{"echo", request.args()}, {"from", "program"}});
            return true;
        };
        view_ = std::make_unique<shell::RemoteView>(io_.get_executor(), clock_, options, std::move(gate),
                                                    std::move(seams));
    }

    ~ViewProcess() override {
        page_.reset();
        view_->shutdown();
        clock_.advance(24h);
        EXPECT_TRUE(eventually([&] { return view_->status().pid == 0; }));
        view_.reset();
        work_.reset();
        thread_.join();
    }

    vh::ViewStatus status() const { return view_->status(); }

    ::testing::AssertionResult running_with_new_pid(int before) {
        if (eventually([&] {
                const auto s = status();
                return s.state == vh::ViewState::Running && s.pid != 0 && s.pid != before;
            })) {
            return ::testing::AssertionSuccess();
        }
        const auto s = status();
        return ::testing::AssertionFailure() << "state " << vh::to_string(s.state) << " pid " << s.pid << " starts "
                                             << s.starts << " error " << s.error;
    }

    // The page of the view that runs now, its command channel in place.
    DevTools& page() {
        page_.reset();
        auto client = DevTools::connect(port_, kPagePrefix, 60s);
        EXPECT_TRUE(client.has_value()) << client.error();
        if (!client) throw std::runtime_error("no page");
        page_ = std::move(*client);
        EXPECT_TRUE(
            page_->wait_true("document.readyState === 'complete' && typeof window.velquarrine === 'object'", 60s));
        return *page_;
    }

    json echo(DevTools& page, int n) {
        auto value = page.eval("window.velquarrine.invoke('velq_echo', {n: " + std::to_string(n) +
                               "}).then(v => v, e => ({refused: String(e)}))");
        EXPECT_TRUE(value.has_value()) << value.error();
        return value.value_or(json());
    }

    Program files_;
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(io_)};
    std::thread thread_;
    rt::ManualClock clock_;
    int port_ = 0;
    std::atomic<int> dispatched_{0};
    std::unique_ptr<shell::RemoteView> view_;
    std::unique_ptr<DevTools> page_;
};

TEST_F(ViewProcess, ThePagesCallsAndTheProgramsEventsCrossTheChannel) {
    view_->show();
    ASSERT_TRUE(running_with_new_pid(0));
    EXPECT_TRUE(status().shown);
    DevTools& p = page();
    EXPECT_EQ(echo(p, 1), (json{{"echo", {{"n", 1}}}, {"from", "program"}}));
    // Unknown to the program: the page's promise settles with the program's text.
    auto unknown = p.eval("window.velquarrine.invoke('velq_nothing', {}).then(v => v, e => ({refused: String(e)}))");
    ASSERT_TRUE(unknown.has_value()) << unknown.error();
    EXPECT_EQ(*unknown, (json{{"refused", "Command velq_nothing not found"}}));

    ASSERT_TRUE(p.eval("window.velquarrine.listen('velq-ping', e => { window.__velqPing = e.payload; })"
                       ".then(() => true)")
                    .value_or(false));
    view_->emit("velq-ping", R"({"n":2})");
    EXPECT_TRUE(p.wait_true("window.__velqPing !== undefined && window.__velqPing.n === 2", 30s));
}

TEST_F(ViewProcess, AViewKilledWhileShownComesBackWithItsPage) {
    view_->show();
    ASSERT_TRUE(running_with_new_pid(0));
    EXPECT_EQ(echo(page(), 1)["from"], "program");
    const int first = status().pid;
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(running_with_new_pid(first));
    EXPECT_TRUE(status().shown);
    EXPECT_EQ(status().starts, 2);
    EXPECT_EQ(echo(page(), 2), (json{{"echo", {{"n", 2}}}, {"from", "program"}}));
}

TEST_F(ViewProcess, AViewKilledWhileHiddenIsNotStartedAgainUntilTheWindowIsShown) {
    view_->show();
    ASSERT_TRUE(running_with_new_pid(0));
    view_->hide();
    ASSERT_TRUE(eventually([&] { return !status().shown; }));
    const int first = status().pid;
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return status().state == vh::ViewState::Stopped && status().pid == 0; }));
    EXPECT_EQ(status().starts, 1);
    EXPECT_FALSE(status().shown);

    view_->show();
    ASSERT_TRUE(running_with_new_pid(first));
    EXPECT_EQ(status().starts, 2);
    EXPECT_EQ(echo(page(), 3)["from"], "program");
}

TEST_F(ViewProcess, ARendererThatEndsIsReplacedAndThePageLoadsAgainInTheSameView) {
    view_->show();
    ASSERT_TRUE(running_with_new_pid(0));
    DevTools& before = page();
    ASSERT_TRUE(before.eval("window.__velqMark = 'first load', true").value_or(false));
    const int view = status().pid;
    std::vector<pid_t> renderers;
    ASSERT_TRUE(eventually([&] { return !(renderers = renderers_of(view)).empty(); })) << [&] {
        std::string all;
        for (const auto& [pid, name] : descendants(view)) all += std::to_string(pid) + " " + name + "\n";
        return all;
    }();
    for (pid_t renderer : renderers) ASSERT_EQ(::kill(renderer, SIGKILL), 0);

    // A new document in the same view process: the mark of the first load is gone.
    ASSERT_TRUE(eventually([&] {
        auto client = DevTools::connect(port_, kPagePrefix, 5s);
        if (!client) return false;
        auto fresh = (*client)->eval(
            "document.readyState === 'complete' && window.__velqMark === undefined && "
            "typeof window.velquarrine === 'object'");
        return fresh.has_value() && *fresh == true;
    }));
    EXPECT_EQ(status().pid, view);
    EXPECT_EQ(status().starts, 1);
    EXPECT_EQ(echo(page(), 4)["from"], "program");
}

}  // namespace
}  // namespace velq::e2e

int main(int argc, char** argv) { return velq::e2e::run_driver(argc, argv); }
