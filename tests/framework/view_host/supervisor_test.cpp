// The view supervisor against a real child that plays the view: start on show, release after
// the window has been hidden for the delay (on a manual clock), death at each stage, the bound
// on failed starts, a view that will not quit, what outlives a view process, and the web
// windows that keep a view.
#include "framework/view_host/supervisor.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framework/runtime/clock.hpp"
#include "framework/view_host/frame.hpp"
#include "view_host_support.hpp"

namespace velq::view_host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

#ifdef _WIN32
// Each value follows from how test::kill_hard ends a process on that platform: TerminateProcess is
// given 137 as the exit code, while SIGKILL is signal number 9. The tests append it to the
// supervisor's error text, so a change to kill_hard has to be matched here.
constexpr const char* kKilled = "exit code 137";
#else
constexpr const char* kKilled = "signal 9";
#endif

// The pid is checked along with the state, so a test that goes on to read or kill the pid knows
// there is a process behind it.
bool running(const ViewStatus& s) { return s.state == ViewState::Running && s.pid > 0; }

// Runs one supervisor at a time against the test peer, single-threaded: nothing happens until a
// test drives io, and timers move only when the test advances the manual clock. What the peer
// reports comes back through the message callback into the vectors below, and the tests wait on
// those vectors or on status().
class ViewSupervisorTest : public ::testing::Test {
protected:
    // The view has to be gone while io, clock and the vectors still exist, since the supervisor
    // uses them and its callback writes to them. The last settle runs handlers that the
    // destruction left queued. Tests that loop over cases do the same steps themselves and leave
    // the pointer null, so nothing is done twice.
    ~ViewSupervisorTest() override {
        if (supervisor) {
            EXPECT_TRUE(test::stop_view(io, *supervisor, clock));
            supervisor.reset();
            test::settle(io);
        }
    }

    SupervisorOptions options(std::vector<std::string> args = {}) {
        SupervisorOptions o;
        o.program = test::peer_path();
        o.args = std::move(args);
        // Both times are counted on the manual clock, so they cost no real waiting. The tests step
        // just short of them and then over: 59s + 1s for the release, 4s + 1s for the grace.
        o.release_delay = 60s;
        o.quit_grace = 5s;
        return o;
    }

    // Message kinds other than these three are dropped. The callback holds `this`, so it must not
    // outlive the fixture. Tests that call start more than once first stop and reset the old
    // supervisor, as assigning over a live one would build the new one before destroying the old.
    void start(SupervisorOptions o) {
        supervisor = std::make_unique<ViewSupervisor>(io.get_executor(), clock, std::move(o), [this](Message m) {
            if (auto* call = std::get_if<Invoke>(&m)) calls.push_back(*call);
            if (auto* closed = std::get_if<WebWindowClosed>(&m)) closed_windows.push_back(closed->label);
            if (auto* state = std::get_if<WindowState>(&m)) states.push_back(*state);
        });
    }

    // A view that ignores Quit, shown and then hidden with no release delay: Stopping until the
    // quit grace has passed.
    void hide_a_view_that_stays() {
        // A failed ASSERT in here returns from this helper only, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well. With a delay of zero the hide leads to
        // Stopping without the clock being moved, which leaves the whole 5s grace for the caller
        // to spend.
        auto o = options({"--ignore-quit"});
        o.release_delay = 0ms;
        start(o);
        supervisor->show();
        ASSERT_TRUE(until(running));
        supervisor->hide();
        ASSERT_TRUE(until([](const ViewStatus& s) { return s.state == ViewState::Stopping; }));
    }

    // Drives io until the status satisfies `pred`, within run_until's real-time limit. On failure
    // the status is read again and printed, so the log shows where the supervisor got stuck and
    // not just that a wait ran out.
    template <class Pred>
    ::testing::AssertionResult until(Pred pred) {
        if (test::run_until(io, [&] { return pred(supervisor->status()); })) return ::testing::AssertionSuccess();
        const ViewStatus s = supervisor->status();
        return ::testing::AssertionFailure()
               << "state " << to_string(s.state) << ", shown " << s.shown << ", starts " << s.starts
               << ", failed starts " << s.failed_starts << ", error '" << s.error << "'";
    }

    // What the n-th view process (from 1) said it was started with.
    std::optional<nlohmann::json> started(int n) {
        // Counts from the last calls.clear(), not from the start of the test, so looping tests can
        // ask for view 1 in each case. Callers use the result without checking it, hence they
        // first wait until enough views have reported in.
        int seen = 0;
        for (const auto& call : calls) {
            if (call.command == "peer-started" && ++seen == n) return nlohmann::json::parse(call.args_json);
        }
        return std::nullopt;
    }
    int started_count() const {
        int seen = 0;
        // The comparison adds 1 for a match and 0 otherwise.
        for (const auto& call : calls) seen += call.command == "peer-started";
        return seen;
    }
    // The program's messages the views said they got (answers and web window messages).
    std::vector<Message> got() const {
        std::vector<Message> out;
        for (const auto& call : calls) {
            // The call's arguments are themselves an encoded message, so decoding them gives back
            // what the view received, ready to compare with what was sent.
            if (call.command == "peer-got") out.push_back(decode_message(call.args_json).value());
        }
        return out;
    }
    // Plays the view: it sends `message` as if it had written it.
    void from_view(const Message& message) { supervisor->send(Event{"peer-send", encode_message(message)}); }
    void open_panel() {
        // The label retained here must be the one in kPanel, as the same label comes back in
        // WebWindowClosed and in the closed_windows checks.
        supervisor->retain("panel");
        supervisor->send(kPanel);
    }

    // Shared by the sending side and the expected lists, so a test compares the view's echo with
    // the very message that was sent.
    inline static const WebWindowOpen kPanel{"panel", "Account", "https://account.test/", 900, 700, 400, 300};

    asio::io_context io;
    rt::ManualClock clock;
    test::Scratch scratch;
    std::vector<Invoke> calls;
    std::vector<std::string> closed_windows;
    std::vector<WindowState> states;
    // Declared last so that it is destroyed first: the members above are what the supervisor and
    // its callback refer to.
    std::unique_ptr<ViewSupervisor> supervisor;
};

TEST_F(ViewSupervisorTest, ShowingStartsAViewThatIsEndedOnceHiddenForTheReleaseDelay) {
    start(options());
    EXPECT_EQ(supervisor->status().state, ViewState::Stopped);
    supervisor->show();
    ASSERT_TRUE(until([](const ViewStatus& s) { return running(s) && s.shown; }));
    const int pid = supervisor->status().pid;

    supervisor->hide();
    // The hide has to take effect before the clock moves, because the release delay is counted
    // from it. Advancing too early would shift the 59s and 60s marks checked below.
    ASSERT_TRUE(until([](const ViewStatus& s) { return !s.shown; }));
    clock.advance(59s);
    // Runs whatever the advance made due. Without it the check for Running would pass even if the
    // release had come a second early, as its handler would still be queued.
    test::settle(io);
    EXPECT_EQ(supervisor->status().state, ViewState::Running);
    EXPECT_EQ(supervisor->status().pid, pid);

    clock.advance(1s);
    ASSERT_TRUE(until([](const ViewStatus& s) { return s.state == ViewState::Stopped; }));
    const ViewStatus s = supervisor->status();
    EXPECT_EQ(s.starts, 1);
    EXPECT_EQ(s.pid, 0);
    EXPECT_EQ(s.error, "");  // it quit when asked: nothing to report

    // The start count runs on over the supervisor's life, so the view after the release is number
    // 2.
    supervisor->show();
    ASSERT_TRUE(until([](const ViewStatus& st) { return running(st) && st.starts == 2; }));
}

TEST_F(ViewSupervisorTest, ReleaseDelayOfZeroEndsTheViewAsSoonAsTheWindowIsHidden) {
    auto o = options();
    o.release_delay = 0ms;
    start(o);
    supervisor->show();
    ASSERT_TRUE(until(running));
    supervisor->hide();
    // The clock is never advanced here: a release that still waited for any time would run into
    // run_until's limit and fail.
    ASSERT_TRUE(until([](const ViewStatus& s) { return s.state == ViewState::Stopped; }));
    EXPECT_EQ(supervisor->status().starts, 1);
}

TEST_F(ViewSupervisorTest, ShownAgainWithinTheDelayTheSameViewStays) {
    start(options());
    supervisor->show();
    ASSERT_TRUE(until(running));
    const int pid = supervisor->status().pid;
    supervisor->hide();
    ASSERT_TRUE(until([](const ViewStatus& s) { return !s.shown; }));
    clock.advance(30s);
    supervisor->show();
    ASSERT_TRUE(until([](const ViewStatus& s) { return s.shown; }));
    // 30s + 60s puts the clock 90s after the hide, well past the 60s at which the first release
    // would have come due. The same pid then shows that being shown again called that release off.
    clock.advance(60s);
    test::settle(io);
    EXPECT_EQ(supervisor->status().state, ViewState::Running);
    EXPECT_EQ(supervisor->status().pid, pid);
    EXPECT_EQ(supervisor->status().starts, 1);
}

TEST_F(ViewSupervisorTest, TheWindowHiddenFromTheViewStartsTheReleaseDelayToo) {
    start(options());
    supervisor->show();
    ASSERT_TRUE(until(running));
    // Makes the peer write Hidden itself, so the change comes in over the channel and
    // supervisor->hide() is not involved.
    supervisor->send(Event{"peer-send", encode_message(Hidden{})});
    ASSERT_TRUE(until([](const ViewStatus& s) { return !s.shown; }));
    clock.advance(60s);
    ASSERT_TRUE(until([](const ViewStatus& s) { return s.state == ViewState::Stopped; }));
}

TEST_F(ViewSupervisorTest, AViewKilledAtEachStageIsStartedAgainOnlyWhileTheWindowIsShown) {
    // One kill per case: the state to wait for before it, then the status expected once the
    // supervisor has dealt with it.
    struct Case {
        std::string stage;
        std::vector<std::string> args;
        bool hide_first;
        ViewState reached;  // before the kill
        ViewState after;
        int starts_after;
        int failed_starts_after;
        std::string error;
    };
    // Only the death before Running counts as a failed start, so just the first case expects 1. In
    // the hidden case the clock stands still, so the 60s delay has not run out and the view is
    // still Running when it is killed.
    const std::vector<Case> cases = {
        {"starting",
         {"--never-ready"},
         false,
         ViewState::Starting,
         ViewState::Starting,
         2,
         1,
         std::string("the window's process ended at start: ") + kKilled},
        {"shown",
         {},
         false,
         ViewState::Running,
         ViewState::Running,
         2,
         0,
         std::string("the window's process ended: ") + kKilled},
        {"hidden",
         {},
         true,
         ViewState::Running,
         ViewState::Stopped,
         1,
         0,
         std::string("the window's process ended: ") + kKilled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stage);
        calls.clear();
        start(options(c.args));
        supervisor->show();
        ASSERT_TRUE(until([&](const ViewStatus& s) { return s.state == c.reached && s.pid > 0; }));
        // A pid only shows that the process exists. Waiting for its report makes sure the kill
        // hits a peer that is already talking to the supervisor, even in the starting case.
        ASSERT_TRUE(test::run_until(io, [&] { return started_count() == 1; }));
        if (c.hide_first) {
            supervisor->hide();
            ASSERT_TRUE(until([](const ViewStatus& s) { return !s.shown; }));
        }
        const int pid = supervisor->status().pid;
        ASSERT_TRUE(test::kill_hard(pid));
        // The state alone proves nothing here: the first two cases expect the same state before
        // and after the kill. The start count and a different pid tell the new view from the dead
        // one.
        ASSERT_TRUE(until(
            [&](const ViewStatus& s) { return s.state == c.after && s.starts == c.starts_after && s.pid != pid; }));
        const ViewStatus s = supervisor->status();
        EXPECT_EQ(s.failed_starts, c.failed_starts_after);
        EXPECT_EQ(s.error, c.error);
        if (c.after != ViewState::Stopped) {
            EXPECT_GT(s.pid, 0);
            EXPECT_TRUE(s.shown);
            ASSERT_TRUE(test::run_until(io, [&] { return started_count() == 2; }));
        }
        // The next case needs a fresh supervisor with its counts at zero, and no process or
        // handler of this one may be left on the shared io.
        ASSERT_TRUE(test::stop_view(io, *supervisor, clock));
        supervisor.reset();
        test::settle(io);
    }
}

TEST_F(ViewSupervisorTest, AViewThatEndsAtStartThreeTimesInARowIsNotStartedAgainUntilAskedAgain) {
    // Each try is a new process, so the count has to live outside it, in a file in this test's own
    // scratch folder. 99 is far above the six tries made below, so none of them succeeds.
    start(options({"--fail-first=99", "--count-file=" + (scratch / "starts").string()}));
    supervisor->show();
    ASSERT_TRUE(until([](const ViewStatus& s) { return s.state == ViewState::Failed; }));
    ViewStatus s = supervisor->status();
    EXPECT_EQ(s.starts, 3);
    EXPECT_EQ(s.failed_starts, 3);
    EXPECT_EQ(s.error, "the window could not be started: its process ended at start 3 times in a row (exit code 7)");
    // Gives a wrongly queued fourth start the chance to run before the count is checked again.
    test::settle(io);
    EXPECT_EQ(supervisor->status().starts, 3);

    // The tray's show item asks again: three more tries, no more.
    supervisor->show();
    // The state is already Failed when show is called, so the wait also asks for six starts: three
    // from before plus three new ones.
    ASSERT_TRUE(until([](const ViewStatus& st) { return st.state == ViewState::Failed && st.starts == 6; }));
}

TEST_F(ViewSupervisorTest, AViewThatStartsOnItsThirdTryRunsAndClearsTheFailedStarts) {
    // Two failures stay one below the limit of three, so the third try is still made. After it,
    // starts keeps all 3 while failed_starts goes back to 0.
    start(options({"--fail-first=2", "--count-file=" + (scratch / "starts").string()}));
    supervisor->show();
    ASSERT_TRUE(until(running));
    const ViewStatus s = supervisor->status();
    EXPECT_EQ(s.starts, 3);
    EXPECT_EQ(s.failed_starts, 0);
}

TEST_F(ViewSupervisorTest, AViewThatPaintsNoPageInTimeIsKilledAndCountsAsAFailedStart) {
    start(options({"--never-ready"}));
    supervisor->show();
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        // Waiting for this attempt's own start keeps the clock from being advanced while the
        // previous one is still being cleared away.
        ASSERT_TRUE(until([&](const ViewStatus& s) { return s.state == ViewState::Starting && s.starts == attempt; }));
        ASSERT_TRUE(test::run_until(io, [&] { return started_count() == attempt; }));
        const int pid = supervisor->status().pid;
        // 29s leaves the process alone and one more second makes 30s, the 30000 ms named in the
        // final error. The count begins anew with each attempt.
        clock.advance(29s);
        test::settle(io);
        EXPECT_EQ(supervisor->status().pid, pid);
        clock.advance(1s);
        ASSERT_TRUE(until([&](const ViewStatus& s) { return s.failed_starts == attempt; }));
    }
    ASSERT_TRUE(until([](const ViewStatus& s) { return s.state == ViewState::Failed; }));
    EXPECT_EQ(supervisor->status().error,
              "the window could not be started: its process ended at start 3 times in a row (no page within 30000 "
              "ms)");
}

TEST_F(ViewSupervisorTest, AnAnswerTooLongForTheChannelReachesThePageAsAnError) {
    start(options());
    supervisor->show();
    ASSERT_TRUE(until(running));
    // The text alone is kMaxFrame characters plus two quotes, so the message is over the limit
    // before the rest of the encoding is added.
    const std::string huge = "\"" + std::string(kMaxFrame, 'n') + "\"";
    supervisor->send(Answer{5, 6, true, huge});
    // A short answer sent right after shows that the refused one neither broke the channel nor
    // held up what follows.
    supervisor->send(Answer{5, 7, true, "[1,2]"});
    std::vector<Message> got;
    ASSERT_TRUE(test::run_until(io, [&] {
        // The local vector hides the fixture's method of the same name, hence the explicit this.
        got = this->got();
        return got.size() == 2;
    }));
    // The size reported is that of the whole encoded message, not of the answer's text, so the
    // expected number is computed by encoding the same answer. The page gets it under the same ids
    // 5 and 6, with the success flag turned to false.
    const std::string too_long = "the answer of " + std::to_string(encode_message(Answer{5, 6, true, huge}).size()) +
                                 " bytes is over the view channel's limit of 16777216 bytes";
    EXPECT_EQ(got, (std::vector<Message>{Answer{5, 6, false, too_long}, Answer{5, 7, true, "[1,2]"}}));
}

TEST_F(ViewSupervisorTest, AMissingViewProgramEndsInTheFailedStateWithItsReason) {
    auto o = options();
    o.program = scratch / "no-such-view";
    start(o);
    supervisor->show();
    ASSERT_TRUE(until([](const ViewStatus& s) { return s.state == ViewState::Failed; }));
    // No process ever came to life, so nothing counts as a start, unlike a view that starts and
    // then ends.
    EXPECT_EQ(supervisor->status().starts, 0);
    EXPECT_NE(supervisor->status().error.find("no-such-view"), std::string::npos) << supervisor->status().error;
}

TEST_F(ViewSupervisorTest, AViewThatDoesNotQuitIsKilledAfterTheGrace) {
    ASSERT_NO_FATAL_FAILURE(hide_a_view_that_stays());
    // 4s + 1s is exactly the quit grace of 5s.
    clock.advance(4s);
    test::settle(io);
    EXPECT_EQ(supervisor->status().state, ViewState::Stopping);
    clock.advance(1s);
    ASSERT_TRUE(until([](const ViewStatus& s) { return s.state == ViewState::Stopped; }));
    // The process was killed, but in the course of a release that was asked for, so no error is
    // shown.
    EXPECT_EQ(supervisor->status().error, "");
}

// At the program's exit the view is asked to quit, so that its page's storage is written out;
// one that stays is killed after the grace. Either way the caller hears once no view runs.
TEST_F(ViewSupervisorTest, ShutdownAsksTheViewToQuitAndTellsWhenItHasEnded) {
    for (const bool stays : {false, true}) {
        SCOPED_TRACE(stays ? "the view ignores the quit" : "the view quits");
        start(options(stays ? std::vector<std::string>{"--ignore-quit"} : std::vector<std::string>{}));
        supervisor->show();
        ASSERT_TRUE(until(running));
        bool ended = false;
        supervisor->shutdown([&] { ended = true; });
        if (stays) {
            // Stopping shows that the quit has been asked for and the grace is running; only then
            // do the 4s and 1s below measure it.
            ASSERT_TRUE(until([](const ViewStatus& s) { return s.state == ViewState::Stopping; }));
            clock.advance(4s);
            test::settle(io);
            EXPECT_FALSE(ended);
            clock.advance(1s);
        }
        ASSERT_TRUE(test::run_until(io, [&] { return ended; }));
        EXPECT_EQ(supervisor->status().state, ViewState::Stopped);
        EXPECT_EQ(supervisor->status().pid, 0);
        // No view starts after a shutdown, and a later caller hears at once.
        supervisor->show();
        bool again = false;
        supervisor->shutdown([&] { again = true; });
        ASSERT_TRUE(test::run_until(io, [&] { return again; }));
        EXPECT_EQ(supervisor->status().starts, 1);
        // The kill armed for a view that quit in time finds nothing to do.
        clock.advance(24h);
        test::settle(io);
        supervisor.reset();
        test::settle(io);
    }
}

TEST_F(ViewSupervisorTest, PositionSizeLastViewAndTheDevToolsPortReachTheNextViewProcess) {
    auto o = options();
    // The port is handed over in the view's environment, and the peer reports back what it found
    // there, so both processes can be checked.
    o.environment = {{std::string(kRemoteDebuggingVariable), "9333"}};
    start(o);
    supervisor->show();
    ASSERT_TRUE(until(running));
    ASSERT_TRUE(test::run_until(io, [&] { return started_count() == 1; }));
    auto first = decode_message(started(1)->at("start").get<std::string>());
    ASSERT_TRUE(first) << first.error();
    // Shown, with no position known and no last view: what a first start looks like before any
    // view has reported anything.
    EXPECT_EQ(*first, Message(Start{true, std::nullopt, ""}));
    EXPECT_EQ(started(1)->at("remote_debugging"), "9333");

    const Geometry where{-40, 30, 1100, 700, false};
    supervisor->send(Event{"peer-send", encode_message(GeometryChanged{where})});
    supervisor->send(Event{"peer-send", encode_message(LastViewChanged{"/connections"})});
    // The position and the last view change nothing in the status that a test could wait for. The
    // marker is sent after them on the same channel, so once it arrives the other two have been
    // taken in and the kill cannot overtake them.
    supervisor->send(Event{"peer-send", encode_message(Invoke{1, 1, "main", "main", true, "marker", "{}"})});
    ASSERT_TRUE(test::run_until(io, [&] { return !calls.empty() && calls.back().command == "marker"; }));
    ASSERT_TRUE(test::kill_hard(supervisor->status().pid));
    // The window is still shown, so the supervisor starts the second view without another show.
    ASSERT_TRUE(test::run_until(io, [&] { return started_count() == 2; }));
    auto second = decode_message(started(2)->at("start").get<std::string>());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, Message(Start{true, where, "/connections"}));
    EXPECT_EQ(started(2)->at("remote_debugging"), "9333");
}

TEST_F(ViewSupervisorTest, APanelOpenedWhileNoViewRunsStartsAViewWithTheMainWindowHidden) {
    start(options());
    // There is no show() in this test: the panel alone brings the view up, which is why shown
    // stays false and the view's Start carries false.
    open_panel();
    const WebLoad load{"panel", "https://account.test/home"};
    // Sent before any view runs, so these messages have to be kept and then delivered in order:
    // the panel's opening, the cookie, the load.
    supervisor->send(WebCookie{"panel", "session", "s1", "account.test", "/", "https://account.test/", true, true});
    supervisor->send(load);
    ASSERT_TRUE(until(running));
    EXPECT_FALSE(supervisor->status().shown);
    ASSERT_TRUE(test::run_until(io, [&] { return got().size() == 3; }));
    EXPECT_EQ(decode_message(started(1)->at("start").get<std::string>()).value(),
              Message(Start{false, std::nullopt, ""}));
    EXPECT_EQ(got(), (std::vector<Message>{kPanel,
                                           WebCookie{"panel", "session", "s1", "account.test", "/",
                                                     "https://account.test/", true, true},
                                           load}));

    // The main window's state passes on to the program.
    from_view(WindowState{false, true, 1.5});
    ASSERT_TRUE(test::run_until(io, [&] { return !states.empty(); }));
    EXPECT_EQ(states, (std::vector<WindowState>{{false, true, 1.5}}));
}

TEST_F(ViewSupervisorTest, AnOpenPanelKeepsTheViewUntilItClosesThenTheReleaseDelayRuns) {
    start(options());
    supervisor->show();
    ASSERT_TRUE(until(running));
    const int pid = supervisor->status().pid;
    open_panel();
    ASSERT_TRUE(test::run_until(io, [&] { return got().size() == 1; }));
    supervisor->hide();
    ASSERT_TRUE(until([](const ViewStatus& s) { return !s.shown; }));
    clock.advance(60s);
    test::settle(io);
    // The first advance reaches the normal release time. The two further hours would catch a
    // release that had only been put off by another delay.
    clock.advance(std::chrono::hours(2));
    test::settle(io);
    EXPECT_EQ(supervisor->status().state, ViewState::Running);
    EXPECT_EQ(supervisor->status().pid, pid);

    // A label the program does not have open changes nothing.
    from_view(WebWindowClosed{"other"});
    from_view(WebWindowClosed{"panel"});
    ASSERT_TRUE(test::run_until(io, [&] { return !closed_windows.empty(); }));
    EXPECT_EQ(closed_windows, (std::vector<std::string>{"panel"}));
    // The delay is counted from the panel's closing and not from the hide two hours earlier: 59s
    // later the view still runs, and at 60s it is released.
    clock.advance(59s);
    test::settle(io);
    EXPECT_EQ(supervisor->status().state, ViewState::Running);
    clock.advance(1s);
    ASSERT_TRUE(until([](const ViewStatus& s) { return s.state == ViewState::Stopped; }));
    EXPECT_EQ(supervisor->status().starts, 1);
    // The release that follows must not report the panel closed a second time.
    EXPECT_EQ(closed_windows, (std::vector<std::string>{"panel"}));
}

TEST_F(ViewSupervisorTest, AViewKilledWithAPanelOpenReportsThePanelClosedAndRestartsOnlyForTheMainWindow) {
    struct Case {
        std::string name;
        bool main_shown;
        ViewState after;
        int starts_after;
    };
    // With the main window hidden the panel's own start is the only one. With it shown, the kill
    // leads to a second start, though not for the panel.
    const std::vector<Case> cases = {
        {"main window hidden", false, ViewState::Stopped, 1},
        {"main window shown", true, ViewState::Running, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        closed_windows.clear();
        start(options());
        if (c.main_shown) supervisor->show();
        open_panel();
        ASSERT_TRUE(until(running));
        ASSERT_TRUE(test::run_until(io, [&] { return got().size() == 1; }));
        const int pid = supervisor->status().pid;
        ASSERT_TRUE(test::kill_hard(pid));
        ASSERT_TRUE(until(
            [&](const ViewStatus& s) { return s.state == c.after && s.starts == c.starts_after && s.pid != pid; }));
        ASSERT_TRUE(test::run_until(io, [&] { return !closed_windows.empty(); }));
        EXPECT_EQ(closed_windows, (std::vector<std::string>{"panel"}));
        EXPECT_EQ(supervisor->status().error, std::string("the window's process ended: ") + kKilled);
        // Lets any further start or second closing report come out before the counts are trusted.
        test::settle(io);
        EXPECT_EQ(supervisor->status().starts, c.starts_after);
        if (c.main_shown) {
            // The new view is the main window's alone: hidden, it is released after the delay.
            ASSERT_TRUE(test::run_until(io, [&] { return started_count() == 2; }));
            EXPECT_EQ(decode_message(started(2)->at("start").get<std::string>()).value(),
                      Message(Start{true, std::nullopt, ""}));
            supervisor->hide();
            ASSERT_TRUE(until([](const ViewStatus& s) { return !s.shown; }));
            clock.advance(60s);
            ASSERT_TRUE(until([](const ViewStatus& s) { return s.state == ViewState::Stopped; }));
            // Ending the second view reports nothing more, as the panel was already given up with
            // the first one.
            EXPECT_EQ(closed_windows, (std::vector<std::string>{"panel"}));
        }
        ASSERT_TRUE(test::stop_view(io, *supervisor, clock));
        supervisor.reset();
        test::settle(io);
    }
}

TEST_F(ViewSupervisorTest, APanelOpenedWhileTheViewStopsOpensInTheNextView) {
    ASSERT_NO_FATAL_FAILURE(hide_a_view_that_stays());
    const WebLoad load{"panel", "https://account.test/home"};
    open_panel();
    supervisor->send(load);
    // An event for the pages is worth nothing to a later view, so it is dropped, while the panel's
    // messages around it are kept.
    supervisor->send(Event{"mihomo-log", R"("not kept")"});
    test::settle(io);
    // The grace ends the old view; the next one starts for the panel alone and gets its messages.
    clock.advance(5s);
    // Two messages and not three: the peers echo just the panel's opening and its load.
    ASSERT_TRUE(test::run_until(io, [&] { return got().size() == 2; }));
    const ViewStatus s = supervisor->status();
    EXPECT_EQ(s.starts, 2);
    EXPECT_FALSE(s.shown);
    EXPECT_EQ(decode_message(started(2)->at("start").get<std::string>()).value(),
              Message(Start{false, std::nullopt, ""}));
    EXPECT_EQ(got(), (std::vector<Message>{kPanel, load}));
    // The old view never held this panel, so its end must not count as the panel's closing.
    EXPECT_TRUE(closed_windows.empty());
    // Neither the old view nor the new one may report having heard the event.
    for (const auto& call : calls) EXPECT_NE(call.command, "peer-heard");
}

TEST_F(ViewSupervisorTest, APanelThatNoViewCanHoldIsReportedClosedAtOnce) {
    struct Case {
        std::string name;
        bool missing_program;
        bool shut_down;
    };
    const std::vector<Case> cases = {
        {"no view program", true, false},
        {"after shutdown", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Left over entries would satisfy the wait below at once, without the second case having
        // reported anything.
        closed_windows.clear();
        auto o = options();
        if (c.missing_program) o.program = scratch / "no-such-view";
        start(o);
        if (c.shut_down) supervisor->shutdown();
        open_panel();
        // The clock is not advanced, so the closing report cannot depend on a delay.
        ASSERT_TRUE(test::run_until(io, [&] { return !closed_windows.empty(); }));
        EXPECT_EQ(closed_windows, (std::vector<std::string>{"panel"}));
        test::settle(io);
        const ViewStatus s = supervisor->status();
        EXPECT_EQ(s.starts, 0);
        // Stopped and not Failed, in contrast to a missing program when the main window is asked
        // for.
        EXPECT_EQ(s.state, ViewState::Stopped);
        // A view for a panel alone is not tried again.
        EXPECT_EQ(s.failed_starts, c.missing_program ? 1 : 0);
        supervisor.reset();
        test::settle(io);
    }
}

}  // namespace
}  // namespace velq::view_host
