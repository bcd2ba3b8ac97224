// Sign-out against a sign-in or an account refresh that is still under way: whichever order
// they meet in, once the sign-out has answered nobody is signed in, no cookie file is left, and
// no core was started for the abandoned sign-in; only a new sign-in signs the user back in.
// Named CorePorts*: a sign-in that wrongly went on would start the core on its fixed ports.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "auth/sign_in.hpp"
#include "auth/sign_out.hpp"
#include "lib/dispatcher.hpp"
#include "support.hpp"

namespace velq::auth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::envelope;
using testing::Reply;
using testing::SignInFixture;
using testing::user_json;

// A command of the table started as its own task, answered later.
rt::Task<lib::CommandResult> start(SignInFixture& f, std::string_view name, json args = json::object()) {
    const auto* spec = lib::find_command(lib::command_table(), name);
    shell::CommandRequest request(std::string(name), std::make_shared<const json>(std::move(args)),
                                  shell::Responder(std::string(name), [](auto&&...) {}));
    auto converted = lib::convert_args(*spec, request);
    return f.runtime().spawn(spec->body(f.app(), std::move(*converted)));
}

rt::Task<lib::CommandResult> start_sign_in(SignInFixture& f) {
    return start(f, "login", {{"username", "demo@example.test"}, {"password", "pw"}});
}

// A service whose every answer waits until release(): the request is in flight meanwhile.
class HeldService {
public:
    explicit HeldService(Reply reply)
        : released_(release_.get_future().share()), server_([this, reply](const velq::test::SeenRequest&) {
              if (!seen_once_.exchange(true)) seen_.set_value();
              released_.wait_for(20s);
              return reply;
          }) {}
    ~HeldService() { release(); }

    std::string base_url() const { return server_.base_url(); }
    bool wait_seen() { return seen_.get_future().wait_for(10s) == std::future_status::ready; }
    void release() {
        if (!released) release_.set_value();
        released = true;
    }

private:
    bool released = false;
    std::atomic<bool> seen_once_{false};
    std::promise<void> seen_;
    std::promise<void> release_;
    std::shared_future<void> released_;
    velq::test::TestHttpServer server_;
};

void expect_signed_out(SignInFixture& f) {
    EXPECT_FALSE(f.auth().signed_in.load());
    EXPECT_FALSE(f.auth().user_snapshot().has_value());
    EXPECT_FALSE(fs::exists(f.auth().cookie_path));
    EXPECT_TRUE(f.jar_empty());
    EXPECT_FALSE(f.core().lock()->core_child.has_value());
}

TEST(CorePortsSignOutWins, ASignInWhoseAnswerArrivesAfterTheSignOutKeepsNothing) {
    SignInFixture f;
    Reply login = Reply::text(200, envelope(200, "ok", user_json(f.sub_url())));
    login.headers.emplace_back("Set-Cookie", "sid=l4te; Max-Age=3600; Path=/");
    HeldService held(login);
    api_client::set_api_base(f.auth().api, held.base_url());
    auto signing_in = start_sign_in(f);
    ASSERT_TRUE(held.wait_seen());

    api_client::set_api_base(f.auth().api, f.server().base_url());
    auto out = f.invoke("logout");
    ASSERT_TRUE(out) << out.error();
    held.release();
    auto in = signing_in.join_blocking();
    ASSERT_FALSE(in);
    EXPECT_EQ(kSignedOutMeanwhile, in.error());
    expect_signed_out(f);
    EXPECT_EQ(0u, f.requests_to("/sub"));
}

TEST(CorePortsSignOutWins, ASignInWaitingForTheLifecycleLockStartsNoCoreInEitherOrder) {
    for (const bool sign_out_first : {true, false}) {
        SCOPED_TRACE(sign_out_first ? "sign-out queued first" : "sign-in queued first");
        SignInFixture f;
        auto& lock = f.core().lifecycle_lock;
        auto busy = lock.try_lock();  // a long update holds the lock meanwhile
        ASSERT_TRUE(busy);

        auto first = sign_out_first ? start(f, "logout") : start_sign_in(f);
        ASSERT_TRUE(f.eventually([&] { return lock.waiting() == 1; }));
        // The sign-in has stored its record before it waits; the sign-out has told the service.
        EXPECT_EQ(!sign_out_first, f.auth().signed_in.load());
        auto second = sign_out_first ? start_sign_in(f) : start(f, "logout");
        ASSERT_TRUE(f.eventually([&] { return lock.waiting() == 2; }));
        busy->unlock();

        auto in = (sign_out_first ? second : first).join_blocking();
        auto out = (sign_out_first ? first : second).join_blocking();
        ASSERT_TRUE(out) << out.error();
        ASSERT_FALSE(in);
        EXPECT_EQ(kSignedOutMeanwhile, in.error());
        expect_signed_out(f);
        EXPECT_EQ(0u, f.requests_to("/sub"));
    }
}

TEST(CorePortsSignOutWins, ARefreshCannotBringASignedOutUserBackOnlyANewSignInCan) {
    SignInFixture f;
    ASSERT_TRUE(f.sign_in());
    HeldService held(Reply::text(200, envelope(200, "ok", user_json(f.sub_url()))));
    api_client::set_api_base(f.auth().api, held.base_url());
    auto refreshing = start(f, "refresh_userinfo");
    ASSERT_TRUE(held.wait_seen());

    api_client::set_api_base(f.auth().api, f.server().base_url());
    ASSERT_TRUE(f.invoke("logout"));
    held.release();
    auto late = refreshing.join_blocking();
    ASSERT_FALSE(late);
    EXPECT_EQ(kRefreshSignedOut, late.error());
    expect_signed_out(f);

    // A service that still answers (the scripted one ignores cookies) changes nothing either.
    auto after = f.invoke("refresh_userinfo");
    ASSERT_FALSE(after);
    EXPECT_EQ(kRefreshSignedOut, after.error());
    EXPECT_FALSE(f.auth().user_snapshot().has_value());

    ASSERT_TRUE(f.sign_in());
    EXPECT_TRUE(f.auth().signed_in.load());
    auto refreshed = f.invoke("refresh_userinfo");
    ASSERT_TRUE(refreshed) << refreshed.error();
    EXPECT_EQ(f.sub_url(), f.auth().user_snapshot()->pc_sub);
}

}  // namespace
}  // namespace velq::auth
