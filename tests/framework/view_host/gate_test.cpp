// The permission set applied in the program to calls that come over the view channel: the
// bridge's decisions and texts, and a refused call answered back to a real view process.
#include "framework/view_host/gate.hpp"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "framework/runtime/clock.hpp"
#include "framework/view_host/supervisor.hpp"
#include "view_host_support.hpp"

namespace velq::view_host {
namespace {

using namespace std::chrono_literals;

// The event commands granted to "main", one more framework command that exists but is not
// granted, and a denial that wins over a grant.
shell::PermissionSet permissions() {
    shell::PermissionSet set = shell::default_permission_set();
    // Known but granted to nobody. Being in `commands` decides between the two refusals: a known
    // command is "not allowed", an unknown one such as plugin:shell|nope is "not found".
    set.commands.insert("plugin:shell|execute");
    set.commands.insert("plugin:window|title");
    set.allowed["plugin:window|title"].push_back({{"*"}, {}, shell::PageContext::Local});
    // Overlaps the "*" grant above: "popup-1" matches both and is refused, while "settings"
    // matches only the grant and is let through.
    set.denied["plugin:window|title"].push_back({{"popup-*"}, {}, shell::PageContext::Local});
    return set;
}

// The set is moved into the check, so the gate carries its own copy and can outlive the caller's.
InvokeGate gate_over(shell::PermissionSet set) {
    return InvokeGate([set = std::move(set)](const shell::Caller& caller, std::string_view command) {
        return shell::check_access(set, caller, command);
    });
}

TEST(ViewChannelGate, CallsGetTheBridgesDecisionsAndRefusalTexts) {
    struct Case {
        std::string window;
        bool local;
        std::string command;
        // Empty when the call is to be refused; `refusal` then holds the exact text.
        std::optional<shell::Access> access;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"main", true, "get_config", shell::Access::Program, ""},
        {"main", true, "plugin:event|listen", shell::Access::Framework, ""},
        {"main", true, "plugin:event|unlisten", shell::Access::Framework, ""},
        {"main", false, "get_config", std::nullopt, "Command get_config not allowed by ACL"},
        {"main", false, "plugin:event|listen", std::nullopt, "Command plugin:event|listen not allowed by ACL"},
        {"main", true, "plugin:shell|execute", std::nullopt, "Command plugin:shell|execute not allowed by ACL"},
        {"main", true, "plugin:shell|nope", std::nullopt, "Command plugin:shell|nope not found"},
        {"other", true, "plugin:event|listen", std::nullopt, "Command plugin:event|listen not allowed by ACL"},
        {"settings", true, "plugin:window|title", shell::Access::Framework, ""},
        {"popup-1", true, "plugin:window|title", std::nullopt, "Command plugin:window|title not allowed by ACL"},
    };
    const InvokeGate gate = gate_over(permissions());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window + " " + c.command + (c.local ? " local" : " remote"));
        // Load and id differ, so a refusal that swapped them or left them out would not match.
        const Invoke call{4, 11, c.window, c.window, c.local, c.command, "{}"};
        auto decision = gate.admit(call);
        if (c.access) {
            ASSERT_TRUE(decision) << decision.error().payload;
            EXPECT_EQ(*decision, *c.access);
        } else {
            ASSERT_FALSE(decision);
            // The gate's error is already the finished answer, carrying the call's own load and
            // id, so a caller can send it on unchanged.
            EXPECT_EQ(decision.error(), (Answer{4, 11, false, c.refusal}));
        }
    }
}

TEST(ViewChannelGate, AGateWithoutACheckFailsAtSetup) {
    // An empty check is refused on construction, not at the first call that needs it.
    EXPECT_THROW(InvokeGate(AccessCheck{}), std::invalid_argument);
}

TEST(ViewChannelGate, AViewThatCallsARefusedCommandGetsTheRefusalAndNothingRuns) {
    boost::asio::io_context io;
    rt::ManualClock clock;
    const InvokeGate gate = gate_over(permissions());
    std::vector<std::string> ran;
    std::vector<Invoke> peer_got;
    // Declared empty first because the callback below uses it to send answers. The callback refers
    // to these locals, so they must stay alive until the supervisor is gone.
    std::unique_ptr<ViewSupervisor> supervisor;
    SupervisorOptions options;
    options.program = test::peer_path();
    supervisor = std::make_unique<ViewSupervisor>(io.get_executor(), clock, options, [&](Message m) {
        auto* call = std::get_if<Invoke>(&m);
        if (!call || call->command.starts_with("peer-")) {
            if (call && call->command == "peer-got") peer_got.push_back(*call);
            return;
        }
        auto admitted = gate.admit(*call);
        if (!admitted) return supervisor->send(admitted.error());
        ran.push_back(call->command);
        supervisor->send(Answer{call->load, call->id, true, "\"ran\""});
    });
    supervisor->show();
    // The calls below travel as events, and those need a running view to arrive.
    ASSERT_TRUE(test::run_until(io, [&] { return supervisor->status().state == ViewState::Running; }));
    const std::vector<Invoke> calls = {
        {7, 1, "main", "main", true, "plugin:shell|execute", R"({"program":"sh","args":["-c","id"]})"},
        {7, 2, "main", "main", false, "get_config", "{}"},
        {7, 3, "main", "main", true, "get_config", "{}"},
    };
    // The peer writes the text of a "peer-send" event back as its own message, so these calls
    // reach the callback over the real channel.
    for (const auto& call : calls) supervisor->send(Event{"peer-send", encode_message(call)});
    ASSERT_TRUE(test::run_until(io, [&] { return peer_got.size() == calls.size(); }));
    std::vector<Message> answers;
    // A "peer-got" report carries the answer the peer received as its arguments, so decoding them
    // shows what really crossed the channel.
    for (const auto& got : peer_got) answers.push_back(decode_message(got.args_json).value());
    EXPECT_EQ(answers, (std::vector<Message>{Answer{7, 1, false, "Command plugin:shell|execute not allowed by ACL"},
                                             Answer{7, 2, false, "Command get_config not allowed by ACL"},
                                             Answer{7, 3, true, "\"ran\""}}));
    // get_config was called twice, by a remote page and by a local one; a single entry shows that
    // only the local call ran.
    EXPECT_EQ(ran, std::vector<std::string>{"get_config"});
    EXPECT_TRUE(test::stop_view(io, *supervisor, clock));
    supervisor.reset();
    // Lets handlers still queued after the reset finish while the locals they may refer to exist.
    test::settle(io);
}

TEST(ViewChannelEnvironment, TheDevToolsPortIsPassedOnOnlyWhenSet) {
    const char* name = kRemoteDebuggingVariable.data();
    const char* before = std::getenv(name);
    // Copied because the changes below may invalidate the pointer getenv returned.
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::unsetenv(name);
    EXPECT_TRUE(forwarded_environment().empty());
    ::setenv(name, "9222", 1);
    EXPECT_EQ(forwarded_environment(), (std::vector<std::pair<std::string, std::string>>{{name, "9222"}}));
    // Puts the variable back as it was found, since the environment is shared with the other tests
    // in this process.
    if (saved) ::setenv(name, saved->c_str(), 1);
    else ::unsetenv(name);
}

}  // namespace
}  // namespace velq::view_host
