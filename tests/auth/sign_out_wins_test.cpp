// Sign-out against a sign-in or an account refresh that is still under way: whichever order
// they meet in, once the sign-out has answered nobody is signed in, no cookie file is left, and
// no core was started for the abandoned sign-in; only a new sign-in signs the user back in.
// Named CorePorts*: a sign-in that wrongly went on would start the core on its fixed ports.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
              released_.wait_for(60s);
              return reply;
          }) {}
    ~HeldService() { release(); }

    std::string base_url() const { return server_.base_url(); }
    bool wait_seen() { return seen_.get_future().wait_for(60s) == std::future_status::ready; }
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

// The jar's cookies for the service's host, as its next request would carry them.
std::string jar_header(SignInFixture& f) {
    return f.auth().api.cookies->with_jar(
        [&](const http::CookieJar& jar) { return jar.header_for(f.server().base_url() + "/v1/", http::cookie_now()); });
}

// A reply that sets a cookie of its own.
Reply setting_cookie(Reply reply, std::string cookie) {
    reply.headers.emplace_back("Set-Cookie", std::move(cookie));
    return reply;
}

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

// A's sign-in is answered only after a sign-out and B's sign-in: the jar, the cookie file and
// the record the service then answers for the jar's session are B's.
TEST(CorePortsSignOutWins, ASignInAnsweredAfterTheNextUsersSignInLeavesTheirSession) {
    SignInFixture f;
    // The service answers the record of the session whose cookie comes with the request.
    f.on_userinfo([&f](const velq::test::SeenRequest& r) {
        const std::string cookie = r.header("Cookie").value_or("");
        json user = user_json(f.sub_url());
        if (cookie == "sid=s3ss10n") {
            user["username"] = "b@example.test";
        } else if (cookie == "sid=a-late") {
            user["username"] = "a@example.test";
        } else {
            return Reply::text(200, envelope(401, "no session: " + cookie, json()));
        }
        return Reply::text(200, envelope(200, "ok", user));
    });
    json a = user_json(f.sub_url());
    a["username"] = "a@example.test";
    HeldService held(setting_cookie(Reply::text(200, envelope(200, "ok", a)), "sid=a-late; Max-Age=3600; Path=/"));
    api_client::set_api_base(f.auth().api, held.base_url());
    auto signing_in_a = start_sign_in(f);
    ASSERT_TRUE(held.wait_seen());

    api_client::set_api_base(f.auth().api, f.server().base_url());
    ASSERT_TRUE(f.invoke("logout"));
    auto b = f.sign_in();  // the fixture's service sets sid=s3ss10n
    ASSERT_TRUE(b) << b.error();
    held.release();
    auto late = signing_in_a.join_blocking();
    ASSERT_FALSE(late);
    EXPECT_EQ(kSignedOutMeanwhile, late.error());

    EXPECT_EQ("sid=s3ss10n", jar_header(f));
    const std::string saved = testing::read_file(f.auth().cookie_path);
    EXPECT_NE(std::string::npos, saved.find("s3ss10n")) << saved;
    EXPECT_EQ(std::string::npos, saved.find("a-late")) << saved;
    auto refreshed = f.invoke("refresh_userinfo");
    ASSERT_TRUE(refreshed) << refreshed.error();
    EXPECT_EQ("b@example.test", refreshed->value().at("username"));
    ASSERT_TRUE(f.auth().user_snapshot().has_value());
    EXPECT_EQ("b@example.test", f.auth().user_snapshot()->username);
    EXPECT_TRUE(f.auth().signed_in.load());
}

// Any reply of a request sent before the sign-out that arrives after it, and sets a cookie,
// leaves the jar empty.
TEST(CorePortsSignOutWins, ACookieSetByAReplyAfterTheSignOutLeavesTheJarEmpty) {
    for (const std::string command : {"refresh_userinfo", "fetch_anno", "login"}) {
        SCOPED_TRACE(command);
        SignInFixture f;
        const json data = command == "fetch_anno" ? json::array() : user_json(f.sub_url());
        HeldService held(setting_cookie(Reply::text(200, envelope(200, "ok", data)), "late=1; Max-Age=3600; Path=/"));
        api_client::set_api_base(f.auth().api, held.base_url());
        auto late = command == "login" ? start_sign_in(f) : start(f, command);
        ASSERT_TRUE(held.wait_seen());

        api_client::set_api_base(f.auth().api, f.server().base_url());
        ASSERT_TRUE(f.invoke("logout"));
        held.release();
        (void)late.join_blocking();
        EXPECT_EQ("", jar_header(f));
        expect_signed_out(f);
    }
}

// The panel window is handed the jar's cookies only while someone is signed in: not for
// cookies a restart loaded, not once a sign-out has started.
TEST(SessionCookies, ThePanelGetsCookiesOnlyWhileSignedIn) {
    AuthState auth;
    const std::string base = "http://127.0.0.1:9/v1/";
    auth.api.cookies->store(base, std::vector<std::string>{"loaded=1; Max-Age=3600; Path=/"});
    EXPECT_TRUE(auth.signed_in_cookies().empty());

    http::HeldCookies reply;
    reply.hops.push_back({base + "login", {"sid=s1; Max-Age=3600; Path=/"}});
    ASSERT_TRUE(auth.begin_session(auth.session_epoch(), records::UserInfo{}, reply));
    std::vector<std::string> names;
    for (const auto& c : auth.signed_in_cookies()) names.push_back(c.name);
    EXPECT_EQ((std::vector<std::string>{"loaded", "sid"}), names);

    auth.invalidate_session();
    EXPECT_TRUE(auth.signed_in_cookies().empty());
    auth.end_session();
    EXPECT_TRUE(auth.signed_in_cookies().empty());
}

// A write through the session's gate and a sign-out's start never interleave: a sign-out that
// starts during the write waits until it is done, and no write for the session runs after.
TEST(SessionGate, ASignOutStartingDuringAGatedWriteWaitsForIt) {
    AuthState auth;
    const std::uint64_t epoch = auth.session_epoch();
    ASSERT_TRUE(auth.begin_session(epoch, records::UserInfo{}, http::HeldCookies{}));
    std::future<void> signing_out;
    std::atomic<bool> invalidated{false};
    bool invalidated_during_write = true;
    ASSERT_TRUE(auth.run_if_current(epoch, [&] {
        signing_out = std::async(std::launch::async, [&] {
            auth.invalidate_session();
            invalidated = true;
        });
        std::this_thread::sleep_for(50ms);  // room for a sign-out that would not wait
        invalidated_during_write = invalidated.load();
    }));
    signing_out.get();
    EXPECT_FALSE(invalidated_during_write);
    EXPECT_FALSE(auth.run_if_current(epoch, [] { ADD_FAILURE() << "a write after the sign-out started"; }));
}

// The file's bytes, or none when it is missing.
std::optional<std::string> file_bytes(const fs::path& path) {
    if (!fs::exists(path)) return std::nullopt;
    return testing::read_file(path);
}

// "mihomo-status" events of a core start (starting or ready) so far.
int core_starts(SignInFixture& f) {
    int starts = 0;
    for (const auto& e : f.events_named("mihomo-status")) {
        const json status = json::parse(e.payload, nullptr, false);
        starts += status.is_object() && (status.value("starting", false) || status.value("ready", false));
    }
    return starts;
}

// An update whose account read or download, or a sign-in whose own download, is under way when
// a sign-out starts stops before it installs: config.yaml keeps the bytes it had before, no
// update time is stamped, no core is started for it, and the sign-out then ends with nothing
// of the leaving account running.
TEST(CorePortsSignOutWins, ASubscriptionDownloadRacingASignOutInstallsNothing) {
    enum class Held { UpdateAccountRead, UpdateDownload, SignInDownload };
    struct Row {
        const char* name;
        Held held;
        std::string answer;
    };
    const std::vector<Row> rows = {
        {"update, sign-out during the account read", Held::UpdateAccountRead,
         "please sign in before updating the subscription"},
        {"update, sign-out during the download", Held::UpdateDownload,
         "please sign in before updating the subscription"},
        {"sign-in, sign-out during its download", Held::SignInDownload, std::string(kSignedOutMeanwhile)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SignInFixture f;
        const fs::path config = f.state().config_path;
        const bool signing_in = row.held == Held::SignInDownload;
        if (signing_in) {
            // A working configuration from earlier, old enough that the sign-in downloads anew.
            testing::write_file(config, subscription_update::testing::working_config(SignInFixture::kSecret));
            fs::last_write_time(config, fs::file_time_type::clock::now() - std::chrono::hours(2));
        } else {
            auto in = f.sign_in();
            ASSERT_TRUE(in) << in.error();
        }
        // Whatever would be downloaded now is the leaving account's.
        const std::string leaving = subscription_update::testing::subscription_yaml(2, "leaving");
        f.on_subscription(Reply::text(200, leaving));
        f.state().last_subscription_download.instant.reset();
        const std::optional<std::string> config_before = file_bytes(config);
        ASSERT_TRUE(config_before.has_value());
        const std::optional<std::string> settings_before = file_bytes(f.settings_path());
        const int updates_before = f.subscription_updates();
        const int starts_before = core_starts(f);

        HeldService held(row.held == Held::UpdateAccountRead
                             ? Reply::text(200, envelope(200, "ok", user_json(f.sub_url())))
                             : Reply::text(200, leaving));
        const std::string held_sub = held.base_url() + "/sub";
        if (signing_in) {
            f.on_login([held_sub](int) { return Reply::text(200, envelope(200, "ok", user_json(held_sub))); });
        } else if (row.held == Held::UpdateDownload) {
            f.on_userinfo(Reply::text(200, envelope(200, "ok", user_json(held_sub))));
        } else {
            api_client::set_api_base(f.auth().api, held.base_url());
        }
        const std::uint64_t session = f.auth().session_epoch();
        auto racing = signing_in ? start_sign_in(f) : start(f, "update_subscription", {{"force", true}});
        ASSERT_TRUE(held.wait_seen());
        auto signing_out = start(f, "logout");
        ASSERT_TRUE(f.eventually([&] { return !f.auth().session_current(session); }));
        held.release();

        auto raced = racing.join_blocking();
        ASSERT_FALSE(raced);
        EXPECT_EQ(row.answer, raced.error());
        auto out = signing_out.join_blocking();
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(config_before, file_bytes(config));
        EXPECT_EQ(std::string::npos, testing::read_file(config).find("leaving"));
        EXPECT_EQ(settings_before, file_bytes(f.settings_path()));
        EXPECT_EQ(updates_before, f.subscription_updates());
        EXPECT_EQ(starts_before, core_starts(f));
        expect_signed_out(f);
    }
}

}  // namespace
}  // namespace velq::auth
