// The program's side of the window's process against a real child that plays the view: calls
// pass the permission set before the command dispatch sees them, answers go back to the call
// that asked, events reach only a view that runs (kept notices wait for the next one), and the
// window's close button reaches the program.
#include "framework/view/remote_view.hpp"

#include <memory>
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

}  // namespace
}  // namespace velq::shell
