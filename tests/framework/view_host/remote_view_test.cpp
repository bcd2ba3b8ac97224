// The program's side of the window's process against a real child that plays the view: calls
// pass the permission set before the command dispatch sees them, answers go back to the call
// that asked, events reach only a view that runs (kept notices wait for the next one), the
// window's close button reaches the program, the window's state is kept as reported and reset
// when it cannot hold, and web windows open in the view and report their end.
#include "framework/view/remote_view.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framework/qt/acl.hpp"
#include "framework/runtime/clock.hpp"
#include "view_host_support.hpp"

namespace velq::shell {
namespace {

namespace vh = view_host;
using namespace std::chrono_literals;

class RemoteViewTest : public ::testing::Test {
protected:
    ~RemoteViewTest() override {
        if (view) {
            EXPECT_TRUE(vh::test::stop_view(io, *view, clock));
            view.reset();
            vh::test::settle(io);
        }
        if (host) {
            host->shutdown();
            clock.advance(24h);
            EXPECT_TRUE(vh::test::run_until(io, [&] { return host_status.pid == 0; }));
            host.reset();
            vh::test::settle(io);
        }
    }

    void start() {
        vh::SupervisorOptions options;
        options.program = vh::test::peer_path();
        PermissionSet set = default_permission_set();
        set.commands.insert("plugin:shell|execute");
        vh::InvokeGate gate(
            [set](const Caller& caller, std::string_view command) { return check_access(set, caller, command); });
        RemoteViewSeams seams;
        seams.dispatch = [this](const CommandRequest& request) { return dispatch(request); };
        seams.on_closed = [this] { ++closed; };
        view = std::make_unique<RemoteView>(io.get_executor(), clock, options, std::move(gate), std::move(seams));
    }

    // The window host the application gets, over the same stand-in view.
    void start_host() {
        vh::SupervisorOptions options;
        options.program = vh::test::peer_path();
        WindowHostCalls calls;
        calls.permissions = default_permission_set();
        calls.dispatch = [this](CommandRequest request) { dispatch(request); };
        calls.web_window_closed = [this](std::string label) { web_closed.push_back(std::move(label)); };
        host = make_view_window_host(io.get_executor(), clock, options, std::move(calls),
                                     [this](const vh::ViewStatus& status) { host_status = status; });
    }

    // The program's commands as the test plays them; the peer's own reports are kept, never
    // answered (an answer would come back as another report).
    bool dispatch(const CommandRequest& request) {
        const std::string& name = request.name();
        if (name.starts_with("peer-")) {
            if (name == "peer-got") got.push_back(vh::decode_message(request.args().dump()).value());
            if (name == "peer-heard")
                heard.push_back(vh::decode_message(request.args().at("message").get<std::string>()).value());
            held.push_back(request.responder());
            return true;
        }
        ran.push_back(name);
        if (name != "get_config") return false;
        request.responder().resolve(nlohmann::json{{"mode", "rule"}});
        return true;
    }

    bool running() {
        return vh::test::run_until(io, [&] { return view->status().state == vh::ViewState::Running; });
    }

    // The peer sends the payload's text as it is, as if the view had written it.
    void from_view(const vh::Message& message) { view->emit("peer-send", vh::encode_message(message)); }

    boost::asio::io_context io;
    rt::ManualClock clock;
    std::unique_ptr<RemoteView> view;
    std::vector<std::string> ran;
    std::vector<vh::Message> got;
    std::vector<vh::Message> heard;
    std::vector<Responder> held;
    int closed = 0;
    std::shared_ptr<WindowHost> host;
    vh::ViewStatus host_status;
    std::vector<std::string> web_closed;
};

TEST_F(RemoteViewTest, CallsPassThePermissionSetBeforeTheDispatchAndTheAnswerGoesToTheCall) {
    start();
    view->show();
    ASSERT_TRUE(running());
    struct Case {
        vh::Invoke call;
        vh::Answer answer;
    };
    const std::vector<Case> cases = {
        {{7, 1, "main", "main", true, "plugin:shell|execute", R"({"program":"sh"})"},
         {7, 1, false, "Command plugin:shell|execute not allowed by ACL"}},
        {{7, 2, "main", "main", false, "get_config", "{}"}, {7, 2, false, "Command get_config not allowed by ACL"}},
        {{7, 3, "other", "other", true, "plugin:event|listen", "{}"},
         {7, 3, false, "Command plugin:event|listen not allowed by ACL"}},
        {{7, 4, "main", "main", true, "get_config", "{}"}, {7, 4, true, R"({"mode":"rule"})"}},
        {{8, 4, "main", "main", true, "no_such_command", "{}"}, {8, 4, false, "Command no_such_command not found"}},
        {{8, 5, "main", "main", true, "get_config", "{not json"}, {}},
    };
    for (const auto& c : cases) from_view(c.call);
    ASSERT_TRUE(vh::test::run_until(io, [&] { return got.size() == cases.size(); }));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].call.command + " #" + std::to_string(cases[i].call.id));
        const auto* answer = std::get_if<vh::Answer>(&got[i]);
        ASSERT_NE(answer, nullptr);
        if (cases[i].answer.load == 0) {
            // Arguments that are no JSON are refused before the dispatch, with the command's name.
            EXPECT_FALSE(answer->ok);
            EXPECT_NE(answer->payload.find("get_config"), std::string::npos) << answer->payload;
            continue;
        }
        EXPECT_EQ(*answer, cases[i].answer);
    }
    // Only what the permission set let through reached the program's dispatch.
    EXPECT_EQ(ran, (std::vector<std::string>{"get_config", "no_such_command"}));
}

TEST_F(RemoteViewTest, EventsReachOnlyAViewThatRunsAndKeptNoticesWaitForTheNextOne) {
    start();
    view->emit("mihomo-log", R"("said while no view ran")");
    view->emit("proxy-mode-error", R"("the proxy setting was not given back")", true);
    view->show();
    ASSERT_TRUE(running());
    view->emit("connection-changed", "true");
    ASSERT_TRUE(vh::test::run_until(io, [&] { return heard.size() == 2; }));
    EXPECT_EQ(heard, (std::vector<vh::Message>{vh::Event{"proxy-mode-error",
                                                         R"("the proxy setting was not given back")", true},
                                               vh::Event{"connection-changed", "true", false}}));

    // The user's close button: the program hears it and the window counts as hidden.
    from_view(vh::Closed{});
    ASSERT_TRUE(vh::test::run_until(io, [&] { return closed == 1; }));
    EXPECT_FALSE(view->status().shown);
}

TEST_F(RemoteViewTest, TheWindowStateIsTheLastReportedAndResetWhenHiddenOrWhenTheViewEnds) {
    start();
    EXPECT_EQ(view->window_state(), (vh::WindowState{false, false, 1.0}));
    view->show();
    ASSERT_TRUE(running());
    int marks = 0;
    // What the view reports, then a call that shows it has been handled.
    auto report = [&](const vh::WindowState& state) {
        from_view(state);
        from_view(vh::Invoke{9, ++marks, "main", "main", true, "get_config", "{}"});
        return vh::test::run_until(io, [&] { return static_cast<int>(ran.size()) == marks; });
    };
    ASSERT_TRUE(report({false, true, 2.0}));
    EXPECT_EQ(view->window_state(), (vh::WindowState{false, true, 2.0}));
    ASSERT_TRUE(report({true, false, 2.0}));
    EXPECT_EQ(view->window_state(), (vh::WindowState{true, false, 2.0}));

    view->hide();
    ASSERT_TRUE(vh::test::run_until(io, [&] { return !view->status().shown; }));
    EXPECT_EQ(view->window_state(), (vh::WindowState{false, false, 2.0}));
    // A report that comes after the hide does not make the hidden window active.
    ASSERT_TRUE(report({false, true, 1.5}));
    EXPECT_EQ(view->window_state(), (vh::WindowState{false, false, 1.5}));

    view->show();
    ASSERT_TRUE(vh::test::run_until(io, [&] { return view->status().shown; }));
    ASSERT_TRUE(report({false, true, 1.25}));
    EXPECT_EQ(view->window_state(), (vh::WindowState{false, true, 1.25}));
    const int pid = view->status().pid;
    ASSERT_TRUE(vh::test::kill_hard(pid));
    ASSERT_TRUE(vh::test::run_until(io, [&] {
        return view->status().starts == 2 && view->status().state == vh::ViewState::Running;
    }));
    EXPECT_EQ(view->window_state(), (vh::WindowState{false, false, 1.25}));
}

TEST_F(RemoteViewTest, AWebWindowOpensInTheViewWithItsCookieAndPageAndItsCloseReachesTheProgram) {
    start_host();
    WebWindowConfig config;
    config.label = "panel";
    config.url = "https://account.test/login";
    config.title = "Account";
    config.width = 960;
    config.height = 720;
    config.min_width = 480;
    config.min_height = 360;
    config.navigation_guard = [](const std::string&) { return true; };
    WebCookie cookie;
    cookie.name = "session";
    cookie.value = "s=1";
    cookie.domain = ".account.test";
    cookie.path = "/app";
    cookie.secure = true;
    cookie.origin = "https://account.test/";
    host->open_web_window(config);
    host->set_cookie("panel", cookie);
    host->load_url("panel", "https://account.test/app");
    host->raise_web_window("panel");
    ASSERT_TRUE(vh::test::run_until(io, [&] { return got.size() == 4; }));
    EXPECT_EQ(got, (std::vector<vh::Message>{
                       vh::WebWindowOpen{"panel", "Account", "https://account.test/login", 960, 720, 480, 360},
                       vh::WebCookie{"panel", "session", "s=1", ".account.test", "/app", "https://account.test/", true,
                                     false},
                       vh::WebLoad{"panel", "https://account.test/app"}, vh::WebWindowRaise{"panel"}}));
    // The view was started for the panel: the main window stays hidden.
    EXPECT_FALSE(host->shown());
    EXPECT_EQ(host_status.state, vh::ViewState::Running);

    host->emit("peer-send", vh::encode_message(vh::WebWindowClosed{"panel"}), false);
    ASSERT_TRUE(vh::test::run_until(io, [&] { return !web_closed.empty(); }));
    EXPECT_EQ(web_closed, (std::vector<std::string>{"panel"}));
}

TEST_F(RemoteViewTest, OnlyMessagesForAnOpenWebWindowGoThroughSendWeb) {
    start();
    for (const vh::Message& m : std::vector<vh::Message>{vh::WebWindowOpen{"panel"}, vh::WebWindowClosed{"panel"},
                                                         vh::Event{"x", "1"}, vh::Quit{}}) {
        SCOPED_TRACE(std::string(vh::message_type(m)));
        EXPECT_THROW(view->send_web(m), std::invalid_argument);
    }
}

}  // namespace
}  // namespace velq::shell
