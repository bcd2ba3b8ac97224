/*
 * Sends requests through dispatch and checks what comes back: the converted arguments, the wording
 * of refusals, and whether the request was handled at all. Most tests use a copy of the program's
 * table whose bodies echo their arguments; a few use the real table or a handmade one, where a
 * body's own answer or its lifetime matters. The fixture's send joins a responder to a promise,
 * calls dispatch, and gives back the matching future, so a test must wait on that future before it
 * judges the answer or the shared count of body runs. CommandAnswer's two forms, raw text and JSON
 * value, are checked on their own without a dispatch.
 */
#include "lib/dispatcher.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "../support/log_capture.hpp"
#include "framework/qt/headless.hpp"
#include "framework/runtime/clock.hpp"
#include "framework/runtime/runtime.hpp"
#include "power_monitor/power_monitor.hpp"

namespace velq::lib {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using shell::Application;
using namespace std::chrono_literals;

// On success payload is JSON text, so a string answer carries its quotes; on refusal it is the
// bare message. Tests therefore parse it only where success is expected.
struct Answer {
    bool ok = false;
    std::string payload;
};

// One request with a sink that hands its answer to a future.
struct Sent {
    // Shared with the responder's callback, which may answer after this struct has been moved or
    // destroyed. Setting a value whose future is gone does no harm.
    std::shared_ptr<std::promise<Answer>> promise = std::make_shared<std::promise<Answer>>();
    // Initialised from promise, so it has to stay declared after it.
    std::future<Answer> future = promise->get_future();
    // What dispatch returned. It is false for a name the table does not hold, and the tests do not
    // wait for an answer then.
    bool handled = false;

    // Gives nullopt after a minute, so that a lost answer fails an assertion and does not hang the
    // run. get() empties the future, so call this once per Sent.
    std::optional<Answer> wait() {
        if (future.wait_for(60s) != std::future_status::ready) return std::nullopt;
        return future.get();
    }
};

// The program's table with every body replaced by one that answers its converted arguments, so
// that the tests see exactly what a body would receive.
std::vector<CommandSpec> echo_table(std::shared_ptr<std::atomic<int>> bodies_run) {
    std::vector<CommandSpec> table;
    for (const auto& spec : command_table()) {
        // Only the name and the argument list are carried over. A real entry's at_once hook is
        // left behind too, so a test that wants one sets its own.
        CommandSpec copy{spec.name, spec.args, {}};
        // A coroutine lambda reads its capture through the closure, not from its own frame, so the
        // table entry must outlive the running body. The arguments come by value and therefore
        // live in the frame.
        copy.body = [bodies_run](Application, CommandArgs args) -> asio::awaitable<CommandResult> {
            // Counted before the answer is sent, so a test that has received the answer also sees
            // the count.
            ++*bodies_run;
            co_return args.to_json();
        };
        table.push_back(std::move(copy));
    }
    return table;
}

class DispatcherTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the runtime goes last, after the app and the
    // table.
    rt::Runtime runtime_;
    shell::HeadlessApp headless_{shell::AppConfig{.identifier = "test.dispatcher"}};
    // Atomic because bodies add to it on the runtime while the test thread reads it. It must be
    // declared before table_, which is built from it.
    std::shared_ptr<std::atomic<int>> bodies_run_ = std::make_shared<std::atomic<int>>(0);
    std::vector<CommandSpec> table_ = echo_table(bodies_run_);

    // Returns as soon as dispatch does; the body may still be running, and only the future tells
    // when it has answered.
    Sent send(const std::vector<CommandSpec>& table, const std::string& name, const std::string& args_json) {
        Sent sent;
        // The callback captures its own copy of the pointer, since a reference to the local sent
        // would dangle once send returns.
        auto promise = sent.promise;
        shell::Responder responder(name, [promise](bool ok, std::string payload) {
            promise->set_value(Answer{ok, std::move(payload)});
        });
        auto request = shell::CommandRequest::from_json_text(name, args_json, responder);
        EXPECT_TRUE(request.has_value());
        sent.handled = dispatch(table, runtime_.executor(), headless_.app(), *request);
        return sent;
    }
    Sent send(const std::string& name, const std::string& args_json = "{}") { return send(table_, name, args_json); }
};

// A value of each argument kind as the page sends it, and as a body then receives it.
std::pair<json, json> sample_argument(ArgKind kind) {
    // Numbers sit at the top of their range, 65535 and 4294967295, so a conversion through a
    // narrower or signed type of the same width would show. The optional bool is false, which must
    // stay distinct from the null of an absent one.
    switch (kind) {
        case ArgKind::Text: return {"t", "t"};
        case ArgKind::Bool: return {true, true};
        case ArgKind::U16: return {65535, 65535};
        case ArgKind::U32: return {4294967295u, 4294967295u};
        case ArgKind::OptionalBool: return {false, false};
        case ArgKind::OptionalText: return {"o", "o"};
        case ArgKind::Mode: return {"global", "global"};
    }
    // Reached only by a kind not listed above, and gives a pair of JSON nulls.
    return {};
}

// These two kinds may be left out and then reach the body as null; a missing argument of another
// kind is refused.
bool optional_kind(ArgKind kind) { return kind == ArgKind::OptionalBool || kind == ArgKind::OptionalText; }

// Read from the program's own table: each command converts the arguments its entry declares,
// refuses each one missing or of the wrong type in the framework's wording before its body,
// and takes an absent optional as none.
TEST_F(DispatcherTest, EveryCommandOfTheTableReadsTheArgumentsItDeclares) {
    const auto& table = command_table();
    // The set drops duplicates, so equal sizes prove the names unique. Adding or removing a
    // command means changing 54 in both checks.
    auto names = command_names();
    EXPECT_EQ(names.size(), 54u);
    EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 54u);
    int valid_sent = 0;
    for (const auto& spec : table) {
        SCOPED_TRACE(spec.name);
        // The requests below go to the echo table, so this is the one place in the test that looks
        // at the real body, and it only asks that there is one.
        EXPECT_TRUE(static_cast<bool>(spec.body));
        // The bounds are the lengths of the shortest and longest names, "me" and for example
        // "forget_remembered_password" with 26 bytes.
        EXPECT_GE(spec.name.size(), 2u);
        EXPECT_LE(spec.name.size(), 26u);
        // Two requests and the echo expected for each. With a text `proxy` and an optional bool
        // `closeConnections`, sent is {"proxy":"t","closeConnections":false} and comes back
        // unchanged, while without_optionals is {"proxy":"t"} and comes back with closeConnections
        // null.
        json sent = json::object();
        json received = json::object();
        json without_optionals = json::object();
        json received_without = json::object();
        for (const auto& arg : spec.args) {
            const std::string key(arg.key);
            auto [value, converted] = sample_argument(arg.kind);
            sent[key] = value;
            received[key] = converted;
            if (!optional_kind(arg.kind)) without_optionals[key] = value;
            received_without[key] = optional_kind(arg.kind) ? json(nullptr) : converted;
        }
        const std::string name(spec.name);
        // Both rounds are sent even when a command has no optionals and they are identical, so
        // each command adds two to valid_sent.
        for (const auto& [args, expected] :
             {std::pair{sent, received}, std::pair{without_optionals, received_without}}) {
            auto answer = send(name, args.dump()).wait();
            ++valid_sent;
            ASSERT_TRUE(answer.has_value());
            EXPECT_TRUE(answer->ok) << answer->payload;
            // Compared as parsed values, so the order of keys does not matter here.
            EXPECT_EQ(json::parse(answer->payload), expected) << args.dump();
        }
        // Taken after both valid rounds were answered, so whatever is added from here on comes
        // from a request that should have been refused.
        const int bodies_before = bodies_run_->load();
        for (const auto& arg : spec.args) {
            const std::string key(arg.key);
            const std::string prefix = "invalid args `" + key + "` for command `" + name + "`: ";
            json wrong = sent;
            // An array fits none of the argument kinds, so one wrong value serves them all. The
            // other arguments stay valid, which makes this key the one reported.
            wrong[key] = json::array();
            auto refused = send(name, wrong.dump()).wait();
            ASSERT_TRUE(refused.has_value());
            EXPECT_FALSE(refused->ok);
            // rfind with position 0 is a test for the beginning of the text. The rest of the
            // message names the expected type and differs between kinds.
            EXPECT_EQ(refused->payload.rfind(prefix + "invalid type: sequence", 0), 0u) << refused->payload;
            // Leaving out an optional is no error, so there is no refusal to check.
            if (optional_kind(arg.kind)) continue;
            json missing = sent;
            missing.erase(key);
            auto absent = send(name, missing.dump()).wait();
            ASSERT_TRUE(absent.has_value());
            EXPECT_EQ(absent->payload, prefix + "command " + name + " missing required key " + key);
        }
        EXPECT_EQ(bodies_run_->load(), bodies_before) << "a refused request ran the body";
    }
    // Two runs for each command and none for the refusals. It holds only because each answer was
    // waited for.
    EXPECT_EQ(bodies_run_->load(), valid_sent);
}

TEST_F(DispatcherTest, UpdatePlatformIsAnsweredOnTheCallingThreadWhateverTheArguments) {
    // An empty object, an object of unrelated keys and an array, which is not even a map. An echo
    // body would send the arguments back, so the fixed answer also shows that it did not run.
    for (const std::string args : {"{}", R"({"x": 1, "enabled": "no"})", "[1, 2]"}) {
        Sent sent = send("get_update_platform", args);
        EXPECT_TRUE(sent.handled);
        // Already answered when dispatch returned: no task was involved.
        ASSERT_EQ(sent.future.wait_for(0s), std::future_status::ready) << args;
        auto answer = sent.future.get();
        EXPECT_TRUE(answer.ok);
        EXPECT_EQ(answer.payload, "\"unsupported\"");
    }
}

// An entry that answers at once does so before dispatch returns, with its body left alone; one
// that declines, or whose arguments do not read, is handled as any other.
TEST_F(DispatcherTest, AnAtOnceAnswerComesBeforeDispatchReturnsAndADeclineRunsTheBody) {
    // The hook holds a reference to this variable and the loop below sets it before each send, so
    // one table serves all the cases. It has to outlive the table.
    std::optional<CommandResult> at_once;
    // A copy, so the hook stays out of the fixture's own table.
    std::vector<CommandSpec> table = table_;
    for (auto& spec : table) {
        if (spec.name != "set_keep_alive") continue;
        spec.at_once = [&at_once](const Application&, const CommandArgs&) { return at_once; };
    }
    // An at_once of nullopt stands for a hook that declines; a value or an error is an answer to
    // be sent as it is.
    struct Case {
        const char* what;
        std::optional<CommandResult> at_once;
        std::string args;
        bool answered_at_once;
        Answer answer;
        int bodies;
    };
    // In the last case the hook has the answer 1 ready, yet the refusal is what arrives: arguments
    // are read before the hook's answer counts, and that refusal also comes before dispatch
    // returns.
    const std::vector<Case> cases = {
        {"answered", CommandResult(json{{"now", true}}), R"({"enabled": true})", true, {true, R"({"now":true})"}, 0},
        {"refused", CommandResult(std::unexpected(std::string("no"))), R"({"enabled": true})", true, {false, "no"}, 0},
        {"declined", std::nullopt, R"({"enabled": true})", false, {true, R"({"enabled":true})"}, 1},
        {"arguments that do not read",
         CommandResult(json(1)),
         "{}",
         true,
         {false,
          "invalid args `enabled` for command `set_keep_alive`: command set_keep_alive missing required key "
          "enabled"},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        at_once = c.at_once;
        *bodies_run_ = 0;
        Sent sent = send(table, "set_keep_alive", c.args);
        EXPECT_TRUE(sent.handled);
        // A declined call's body runs on the runtime and may already have answered: it shows in
        // the body count and its answer, not in timing.
        if (c.answered_at_once) EXPECT_EQ(sent.future.wait_for(0s), std::future_status::ready);
        // Waits in both kinds of case, so the get below cannot block and a declined call's body
        // has been counted before the count is compared.
        ASSERT_EQ(sent.future.wait_for(60s), std::future_status::ready);
        const Answer got = sent.future.get();
        EXPECT_EQ(got.ok, c.answer.ok);
        EXPECT_EQ(got.payload, c.answer.payload);
        EXPECT_EQ(bodies_run_->load(), c.bodies);
    }
}

TEST_F(DispatcherTest, NamesMatchByExactBytesOnly) {
    // Near misses of real names: changed case, a space before or after, one letter too few or too
    // many, then the empty name, names of one byte and with non-ASCII bytes, and one beyond the
    // longest length.
    for (const std::string name :
         {"Get_update_platform", "GET_UPDATE_PLATFORM", "Set_system_proxy", "start_clash ", " start_clash",
          "start_clas", "start_clashx", "", "m", "m\xc3\xa9", "a_name_that_is_longer_than_any_command"}) {
        Sent sent = send(name);
        EXPECT_FALSE(sent.handled) << name;
    }
    // Unhandled requests are left to the framework: only the handled ones below run a body.
    // The shortest name, and the longest two (26 bytes).
    for (const std::string name : {"me", "is_traffic_display_enabled", "forget_remembered_password"}) {
        // The email is needed by forget_remembered_password only; is_traffic_display_enabled is
        // sent it as well, and an undeclared key is ignored.
        Sent sent = send(name, name == "me" ? "{}" : R"({"email": "a@example.com"})");
        EXPECT_TRUE(sent.handled);
        ASSERT_TRUE(sent.wait().has_value());
    }
    // One run for each of the three handled names. Each was waited for, so a late body cannot be
    // missed.
    EXPECT_EQ(bodies_run_->load(), 3);
}

// The framework's wording: "invalid args `{key}` for command `{name}`: {reason}", the reason being
// the JSON reader's message or, for an absent key, "command {name} missing required key {key}".
TEST_F(DispatcherTest, ArgumentErrorsUseTheFrameworksWordingAndTheBodyDoesNotRun) {
    // The error is compared as a whole, to the last character, unlike the prefix check made over
    // the full table.
    struct Case {
        std::string name;
        std::string args;
        std::string error;
    };
    // A number of the right kind but out of range is an "invalid value": 70000 is above 65535, and
    // 4294967296 is one more than a u32 holds. A different JSON kind is an "invalid type", and 1.5
    // counts as that for an integer argument.
    const std::vector<Case> cases = {
        {"set_system_proxy", "{}",
         "invalid args `enabled` for command `set_system_proxy`: command set_system_proxy missing required key enabled"},
        {"set_system_proxy", R"({"Enabled": true})",
         "invalid args `enabled` for command `set_system_proxy`: command set_system_proxy missing required key enabled"},
        // A required key holding null is there, with the wrong type.
        {"set_system_proxy", R"({"enabled": null})",
         "invalid args `enabled` for command `set_system_proxy`: invalid type: null, expected a boolean"},
        {"set_system_proxy", R"({"enabled": "true"})",
         "invalid args `enabled` for command `set_system_proxy`: invalid type: string \"true\", expected a boolean"},
        {"tcp_ping", R"({"host": "127.0.0.1", "port": 70000})",
         "invalid args `port` for command `tcp_ping`: invalid value: integer `70000`, expected u16"},
        {"tcp_ping", R"({"host": "127.0.0.1", "port": -1})",
         "invalid args `port` for command `tcp_ping`: invalid value: integer `-1`, expected u16"},
        {"tcp_ping", R"({"host": "127.0.0.1", "port": "80"})",
         "invalid args `port` for command `tcp_ping`: invalid type: string \"80\", expected u16"},
        // Only the first failing argument, in the command's order, is reported.
        {"tcp_ping", R"({"port": 70000})",
         "invalid args `host` for command `tcp_ping`: command tcp_ping missing required key host"},
        {"fetch_pc_update", R"({"curVersion": 4294967296})",
         "invalid args `curVersion` for command `fetch_pc_update`: invalid value: integer `4294967296`, expected u32"},
        {"fetch_pc_update", R"({"curVersion": 1.5})",
         "invalid args `curVersion` for command `fetch_pc_update`: invalid type: floating point `1.5`, expected u32"},
        {"login", R"({"username": "a"})",
         "invalid args `password` for command `login`: command login missing required key password"},
        {"update_subscription", R"({"url": 3, "force": true})",
         "invalid args `url` for command `update_subscription`: invalid type: integer `3`, expected a string"},
        {"update_subscription", R"({"url": "u"})",
         "invalid args `force` for command `update_subscription`: command update_subscription missing required key "
         "force"},
        {"select_home_proxy", R"({"proxy": "HK", "closeConnections": 0})",
         "invalid args `closeConnections` for command `select_home_proxy`: invalid type: integer `0`, expected a "
         "boolean"},
        {"set_proxy_mode", R"({"mode": "Global"})",
         "invalid args `mode` for command `set_proxy_mode`: unknown variant `Global`, expected one of `smart`, "
         "`global`, `advanced`"},
        {"set_proxy_mode", "{}",
         "invalid args `mode` for command `set_proxy_mode`: command set_proxy_mode missing required key mode"},
        {"set_proxy_mode", R"({"mode": null})",
         "invalid args `mode` for command `set_proxy_mode`: invalid type: null, expected string or map"},
        {"open_panel", "[]", "invalid args `path` for command `open_panel`: invalid type: sequence, expected a map"},
        {"save_remembered_password", R"({"email": "a@example.com"})",
         "invalid args `password` for command `save_remembered_password`: command save_remembered_password missing "
         "required key password"},
        {"save_remembered_password", R"({"email": "a@example.com", "password": null})",
         "invalid args `password` for command `save_remembered_password`: invalid type: null, expected a string"},
        {"read_remembered_password", R"({"email": 1})",
         "invalid args `email` for command `read_remembered_password`: invalid type: integer `1`, expected a string"},
        {"forget_remembered_password", "{}",
         "invalid args `email` for command `forget_remembered_password`: command forget_remembered_password missing "
         "required key email"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.args);
        Sent sent = send(c.name, c.args);
        EXPECT_TRUE(sent.handled);
        auto answer = sent.wait();
        ASSERT_TRUE(answer.has_value());
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(answer->payload, c.error);
    }
    // All the refusals have arrived by now, so zero means that no body ran for them.
    EXPECT_EQ(bodies_run_->load(), 0);
}

// The echo shows null for an optional that was absent or null, and keeps an explicit false as
// false. Undeclared keys are dropped, and a mode written as the map {"advanced": null} arrives as
// plain "advanced".
TEST_F(DispatcherTest, BodiesReceiveConvertedArgumentsWithNullOptionalsAsAbsent) {
    struct Case {
        std::string name;
        std::string args;
        json received;
    };
    const std::vector<Case> cases = {
        {"select_home_proxy", R"({"proxy": "HK"})", {{"proxy", "HK"}, {"closeConnections", nullptr}}},
        {"select_home_proxy",
         R"({"proxy": "HK", "closeConnections": null})",
         {{"proxy", "HK"}, {"closeConnections", nullptr}}},
        {"select_home_proxy",
         R"({"proxy": "HK", "closeConnections": false})",
         {{"proxy", "HK"}, {"closeConnections", false}}},
        {"update_subscription", R"({"url": null, "force": false, "extra": 1})", {{"url", nullptr}, {"force", false}}},
        {"tcp_ping", R"({"host": "h", "port": 65535})", {{"host", "h"}, {"port", 65535}}},
        {"fetch_pc_update", R"({"curVersion": 30010})", {{"curVersion", 30010}}},
        {"set_proxy_mode", R"({"mode": "global"})", {{"mode", "global"}}},
        {"set_proxy_mode", R"({"mode": {"advanced": null}})", {{"mode", "advanced"}}},
        {"get_proxies", R"({"ignored": true})", json::object()},
    };
    for (const auto& c : cases) {
        auto answer = send(c.name, c.args).wait();
        ASSERT_TRUE(answer.has_value()) << c.name;
        EXPECT_TRUE(answer->ok) << c.name << ": " << answer->payload;
        EXPECT_EQ(json::parse(answer->payload), c.received) << c.name << " " << c.args;
    }
    // Each case must reach its body exactly once; without this a correct answer made elsewhere
    // would pass.
    EXPECT_EQ(bodies_run_->load(), static_cast<int>(cases.size()));
}

TEST_F(DispatcherTest, ProgramTableAnswersOrNamesTheMissingBody) {
    // Passing command_table() runs the real bodies, against an app on which this fixture has
    // registered no state.
    auto answer = send(command_table(), "is_traffic_display_enabled", "{}").wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->payload, "true");

    answer = send(command_table(), "set_traffic_display", R"({"enabled": false})").wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->payload, "null");

    // A known command that cannot run is still handled: it answers with an error, and its name is
    // not passed over as unknown.
    answer = send(command_table(), "start_clash", "{}").wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->payload, "the program is not set up");

    // The arguments are read before the missing body is noticed.
    answer = send(command_table(), "set_system_proxy", "{}").wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->payload,
              "invalid args `enabled` for command `set_system_proxy`: command set_system_proxy missing required key "
              "enabled");

    // No window "main" here: still null.
    answer = send(command_table(), "set_minimized", R"({"enabled": true})").wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->payload, "null");
}

// The page may send its window events before the main window exists or after it is gone:
// every event, even an unknown one, answers null and nothing is tried or logged.
TEST_F(DispatcherTest, WindowEventsWithoutAMainWindowAnswerNullAndLogNothing) {
    // Must exist before the first request, or what that request logs would be missed.
    test::LogCapture log("velquarrine_dero_lib");
    // Two known events, one that differs only in case, one unknown and an empty one, all expected
    // to end alike.
    for (const char* event : {"miniWindow", "closeWindow", "MiniWindow", "maximize", ""}) {
        SCOPED_TRACE(event);
        auto answer = send(command_table(), "handle_window_event", json{{"event", event}}.dump()).wait();
        ASSERT_TRUE(answer.has_value());
        EXPECT_TRUE(answer->ok) << answer->payload;
        EXPECT_EQ(answer->payload, "null");
    }
    // Drained before the log is read, so that work still queued on the app gets its chance to log.
    headless_.drain();
    EXPECT_EQ(log.text(), "");
}

// The record's text reaches the page as written: a JSON value on the way would sort its keys.
TEST_F(DispatcherTest, PowerStatusAnswersTheRecordsTextInItsKeyOrder) {
    // The first callback does nothing and reports success; the second returns one fixed reading,
    // so the answer does not depend on the machine's battery.
    auto shared = std::make_shared<power_monitor::Shared>(
        [](std::string_view, std::string) -> std::expected<void, std::string> { return {}; },
        [] {
            // The values are positional: the two bools are hasBattery and isCharging, in that
            // order, and 57 is the percentage.
            return power_monitor::PowerResult(records::PowerStatus{records::PowerState::OnBattery,
                                                                   records::PowerSource::Battery, true, false,
                                                                   std::uint8_t{57}});
        });
    // Registered before the request is sent, since the command finds the monitor through the app's
    // state.
    headless_.app().register_state(
        std::make_shared<power_monitor::PowerMonitor>(power_monitor::PowerMonitor{shared, {}}));
    auto answer = send(command_table(), "get_power_status", "{}").wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ok);
    // Compared as text on purpose: parsing would hide the order. Passed through a sorting JSON
    // object, the record would begin with batteryPercent and not with state.
    EXPECT_EQ(
        answer->payload,
        R"({"state":"on_battery","powerSource":"battery","hasBattery":true,"isCharging":false,"batteryPercent":57})");
}

TEST(CommandAnswer, RawTextIsSentAsItIsAndValuesAsCompactJson) {
    // The raw text keeps b before a. The same kind of object given as a json value, two checks
    // below, comes out with its keys sorted.
    EXPECT_EQ(CommandAnswer(RawJson{R"({"b":1,"a":"é"})"}).text(), R"({"b":1,"a":"é"})");
    // Asking raw text for its value parses it, and objects compare equal whatever the order of
    // their keys.
    EXPECT_EQ(CommandAnswer(RawJson{R"({"b":1,"a":2})"}).value(), (json{{"a", 2}, {"b", 1}}));
    EXPECT_EQ(CommandAnswer(json{{"b", 1}, {"a", "é"}}).text(), R"({"a":"é","b":1})");
    EXPECT_EQ(CommandAnswer().text(), "null");
}

TEST_F(DispatcherTest, ABodyRunsToItsEndAfterTheRequestIsDropped) {
    auto finished = std::make_shared<std::promise<void>>();
    // Declared outside the inner block, because the running body reads finished through the
    // closure stored here after the request is gone.
    std::vector<CommandSpec> table = {
        {"me", {}, [finished](Application, CommandArgs) -> asio::awaitable<CommandResult> {
             // Keeps the body unfinished while the inner block ends, so the drop falls in the
             // middle of its run.
             co_await rt::sleep_for(50ms);
             finished->set_value();
             co_return json();
         }}};
    {
        // The page went away: nobody holds the answer sink's future.
        Sent sent = send(table, "me", "{}");
        EXPECT_TRUE(sent.handled);
    }
    // A timeout here would mean that dropping the request had cut the body short before it set the
    // promise.
    EXPECT_EQ(finished->get_future().wait_for(60s), std::future_status::ready);
}

}  // namespace
}  // namespace velq::lib
