// Download of a subscription into a target file, and its validation by the stand-in core.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../clash/standin.hpp"
#include "../support/core_fixture.hpp"
#include "../support/standin_process.hpp"
#include "../support/test_http_server.hpp"
#include "framework/runtime/runtime.hpp"
#include "subscription/download.hpp"
#include "subscription/update_guards.hpp"
#include "subscription/validate/validate.hpp"
#include "support.hpp"
#include "lib/contexts/contexts.hpp"

namespace velq::subscription {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;
using velq::test::Reply;
using velq::test::TestHttpServer;

// The group lists proxy a and the rule sends to group G, so each reference resolves. Tests that
// vary only the transport or the file system can count on the content itself being accepted.
constexpr std::string_view kDocument =
    "proxies:\n  - {name: a, type: http, server: 127.0.0.1, port: 1}\n"
    "proxy-groups:\n  - {name: G, type: select, proxies: [a]}\nrules:\n  - MATCH,G\n";

// Member order matters here. The server is declared last, so it is destroyed first, and its
// handler, which reads reply_ through this, cannot outlive the reply. Keep server_ below reply_
// when adding members.
class DownloadFixture {
public:
    // The handler ignores the request and copies reply_ when a request arrives, not at
    // construction. A test may therefore assign reply_ any time before it calls download. The
    // captured this also ties the server to this object's address.
    DownloadFixture() : server_([this](const velq::test::SeenRequest&) { return reply_; }) {}

    // An empty url selects the fixture's own server, with a token in the query. block_on finishes
    // the download before returning, so the local client and url live long enough for it.
    std::expected<void, DownloadError> download(const fs::path& target, std::string url = {}) {
        auto client = build_subscription_client("test-agent/1");
        if (url.empty()) url = server_.base_url() + "/sub?token=tok-123";
        return runtime_.block_on(download_subscription_file(*client, url, "dl-secret", target));
    }
    Reply reply_ = Reply::text(200, std::string(kDocument));
    const TestHttpServer& server() const { return server_; }
    const fs::path& dir() const { return dir_.path(); }

private:
    rt::Runtime runtime_;
    testing::ScratchDir dir_;
    TestHttpServer server_;
};

TEST(SubscriptionDownload, WritesTheCoreConfigurationCreatesFoldersAndClearsBackups) {
    DownloadFixture f;
    const fs::path target = f.dir() / "new" / "deeper" / "config.update.yaml";
    fs::create_directories(target.parent_path());
    // The first three names are to be deleted; a.bak4 and a.BAK sit just outside that set and must
    // survive. The pair a.bak and a.BAK needs a file system that tells case apart, since otherwise
    // both would be one file.
    for (const char* name : {"a.bak", "a.bak2", "a.bak3", "a.bak4", "a.BAK"})
        write_file(target.parent_path() / name, "x");

    auto done = f.download(target);
    ASSERT_TRUE(done) << done.error().log_text();
    const std::string written = read_file(target);
    // The served document holds neither this secret nor the address checked next, so finding them
    // shows that the download adds its own settings instead of storing the body byte for byte.
    EXPECT_NE(std::string::npos, written.find("secret: dl-secret"));
    EXPECT_NE(std::string::npos, written.find("127.0.0.1:4788"));
    // The staging name is the target name plus .tmp; after a success nothing may be left under it.
    EXPECT_FALSE(fs::exists(target.parent_path() / "config.update.yaml.tmp"));
    for (const char* gone : {"a.bak", "a.bak2", "a.bak3"})
        EXPECT_FALSE(fs::exists(target.parent_path() / gone)) << gone;
    for (const char* kept : {"a.bak4", "a.BAK"}) EXPECT_TRUE(fs::exists(target.parent_path() / kept)) << kept;
    EXPECT_EQ("test-agent/1", f.server().requests().at(0).header("User-Agent"));

    // A folder that does not exist yet is made with its ancestors.
    const fs::path fresh = f.dir() / "x" / "y" / "config.login.yaml";
    // Unlike the first target, whose folder the test had to make to hold the backups, x and y are
    // left for the download to create.
    ASSERT_TRUE(f.download(fresh));
    EXPECT_TRUE(fs::exists(fresh));
}

// Every failure leaves the old target and the backups beside it as they were.
TEST(SubscriptionDownload, FailuresLeaveEveryFileAsItWas) {
    // kind and user_text are compared whole, log_prefix only at the start of the log text, because
    // what follows can vary, such as a system error or a line number. log_has may appear anywhere;
    // left at its default it matches every text.
    struct Case {
        std::string name;
        Reply reply;
        DownloadError::Kind kind;
        std::string user_text;
        std::string log_prefix;
        bool block_staging = false;
        std::string log_has = {};
    };
    // One anchored string of 102,400 bytes is referred to 2000 times. The text itself is only
    // about 110 KB, far below the download limit, but expanded it would reach 204,800,000 bytes,
    // about 195 MiB. So only a limit on alias expansion can refuse it.
    std::string copies = "s: &s " + std::string(100 * 1024, 'x') + "\n" + std::string(kDocument) + "refs: [*s";
    // Counting starts at 1 because the list was opened with its first alias already in place: 1 +
    // 1999 = 2000.
    for (int k = 1; k < 2000; ++k) copies += ", *s";
    copies += "]\n";
    // HTTP status and size failures tell the user their cause, while the Network cases share one
    // general user text and leave the detail to the log. The size limit is reached in three ways:
    // a full body one byte over, an announced length, and a chunked body. The chunked one
    // announces no length, so it can only be refused by counting bytes as they arrive.
    std::vector<Case> cases = {
        {"404", Reply::text(404, "nope"), DownloadError::Kind::Http, "HTTP 404", "unexpected HTTP status: 404"},
        {"no nodes", Reply::text(200, "proxies: []\n"), DownloadError::Kind::Network, "网络连接异常",
         "network failure: subscription contains no proxies or proxy-providers"},
        {"body over 64 MiB", Reply::text(200, std::string(kMaxSubscriptionBytes + 1, 'a')),
         DownloadError::Kind::TooLarge, "subscription is larger than 64 MiB", "subscription is larger than 64 MiB"},
        // Refused from the head: the few bytes sent would otherwise read as a body cut short.
        {"announced over 64 MiB", Reply{.body = "proxies:\n", .content_length = kMaxSubscriptionBytes + 1},
         DownloadError::Kind::TooLarge, "subscription is larger than 64 MiB", "subscription is larger than 64 MiB"},
        {"chunked body over 64 MiB", Reply::chunked(200, kMaxSubscriptionBytes + 16 * 1024 * 1024, 16 * 1024 * 1024),
         DownloadError::Kind::TooLarge, "subscription is larger than 64 MiB", "subscription is larger than 64 MiB"},
        {"cut short", Reply{.body = "proxies:\n", .content_length = 5000}, DownloadError::Kind::Network, "网络连接异常",
         "network failure: error reading response body"},
        {"staging blocked", Reply::text(200, std::string(kDocument)), DownloadError::Kind::Network, "网络连接异常",
         "network failure: write config: ", true},
        {"2000 aliases of a 100 KB string", Reply::text(200, copies), DownloadError::Kind::Network, "网络连接异常",
         "network failure: invalid subscription YAML: line ", false, "aliases expand to more than 32 MiB"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each case gives it an empty folder, so files or a blocked staging
        // path from one case cannot affect the next.
        DownloadFixture f;
        f.reply_ = c.reply;
        const fs::path target = f.dir() / "config.update.yaml";
        write_file(target, "old target");
        // A successful download deletes .bak files beside the target, so this one still being
        // there shows that the cleanup does not run when the download fails.
        write_file(f.dir() / "config.bak", "backup");
        // A directory at the staging path cannot be opened as a file, and because it has a child,
        // a plain remove cannot clear it either. This makes the write step fail after the body has
        // arrived intact.
        if (c.block_staging) fs::create_directories(f.dir() / "config.update.yaml.tmp" / "blocked");

        auto failed = f.download(target);
        ASSERT_FALSE(failed);
        EXPECT_EQ(c.kind, failed.error().kind);
        EXPECT_EQ(c.user_text, failed.error().user_text());
        EXPECT_EQ(0u, failed.error().log_text().find(c.log_prefix)) << failed.error().log_text();
        EXPECT_NE(std::string::npos, failed.error().log_text().find(c.log_has)) << failed.error().log_text();
        EXPECT_EQ("old target", read_file(target));
        EXPECT_TRUE(fs::exists(f.dir() / "config.bak"));
    }
}

TEST(SubscriptionDownload, AnAddressThatRedirectsStillDownloads) {
    TestHttpServer moved([](const velq::test::SeenRequest& r) {
        // Only the /sub path redirects; any other target gets the document. The Location is
        // relative, so the client has to resolve it against the address it just asked.
        if (r.target.starts_with("/sub")) {
            Reply reply = Reply::text(302, "");
            reply.headers = {{"Location", "/files/doc.yaml"}};
            return reply;
        }
        return Reply::text(200, std::string(kDocument));
    });
    // This fixture supplies the runtime and the folder; its own server gets no request, because
    // the url is passed explicitly.
    DownloadFixture f;
    const fs::path target = f.dir() / "config.update.yaml";
    auto done = f.download(target, moved.base_url() + "/sub?token=tok-123");
    ASSERT_TRUE(done.has_value()) << done.error().log_text();
    EXPECT_NE(std::string::npos, read_file(target).find("secret: dl-secret")) << read_file(target);
    const auto seen = moved.requests();
    // Exactly two requests means one redirect and one fetch. The check must stop the test here,
    // since seen[1] is read next. The second target is compared whole, so the token from the first
    // query must not be carried along.
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ("/files/doc.yaml", seen[1].target);
}

// A local address the user gave may redirect locally (above); a public one never turns inward.
TEST(SubscriptionDownload, TheClientRefusesAPublicRedirectToALocalAddress) {
    auto client = build_subscription_client("test-agent/1");
    ASSERT_TRUE(client.has_value());
    // The rule is taken from the client the real builder returns, not written out by hand, so the
    // test also fails if the builder stops setting it. Calling the check directly avoids the need
    // for a public server.
    const auto rule = client->settings().hop_rule;
    auto inward = http::check_redirect("http://sub.example.com/s?token=t", "http://127.0.0.1:9090/configs", false,
                                       rule);
    ASSERT_FALSE(inward.has_value());
    EXPECT_EQ(inward.error(), "the redirect turns from a public address to a local one");
    // Public to public and local to local both pass, so what is refused above is the crossing from
    // public to local, not redirects in general or local addresses as such.
    EXPECT_TRUE(http::check_redirect("http://sub.example.com/s", "http://cdn.example.org/s.yaml", false, rule));
    EXPECT_TRUE(http::check_redirect("http://192.168.1.5:25500/sub", "http://192.168.1.5:25500/f", false, rule));
}

TEST(SubscriptionDownload, NetworkErrorsDoNotCarryTheAddress) {
    DownloadFixture f;
    velq::test::RefusingPort refusing;
    // The token is part of the address, so an error text that quoted the url would put it into
    // messages and logs.
    const std::string url = refusing.base_url() + "/sub?token=tok-123";
    auto failed = f.download(f.dir() / "config.update.yaml", url);
    ASSERT_FALSE(failed);
    EXPECT_EQ(DownloadError::Kind::Network, failed.error().kind);
    EXPECT_EQ(std::string::npos, failed.error().text.find("tok-123")) << failed.error().text;
    EXPECT_FALSE(fs::exists(f.dir() / "config.update.yaml"));
}

TEST(SubscriptionUrl, OnlyHttpAndHttpsAddressesPass) {
    // The scheme is matched without regard to case. The two refusals differ: ftp and file
    // addresses are understood but have the wrong scheme, while an address with no scheme at all
    // is reported as invalid.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://127.0.0.1/a", ""},
        {"HTTPS://example.test/a?b=c", ""},
        {"ftp://127.0.0.1/a", "subscription URL must use HTTP or HTTPS"},
        {"file:///etc/passwd", "subscription URL must use HTTP or HTTPS"},
        {"127.0.0.1/a", "invalid subscription URL"},
        {"", "invalid subscription URL"},
    };
    for (const auto& [url, error] : cases) {
        SCOPED_TRACE(url);
        auto checked = check_subscription_url(url);
        // Success is turned into an empty string so that one comparison covers both accepted and
        // refused addresses.
        EXPECT_EQ(error, checked ? std::string() : checked.error());
    }
}

// Validation with the stand-in core as "mihomo", scripted through its -t switches.
class ValidateFixture : public clash::testing::CoreFixture {
public:
    // The secret given here is the one the rejection test plants in the core's output and expects
    // to find masked.
    ValidateFixture()
        : CoreFixture(velq::clash::testing::fake_proxy(), "val-secret-77", clash::testing::Sidecar::Standin) {}
    // Runs the validation to its end on the fixture's context. The default is the production
    // deadline; the timeout test passes a shorter one.
    std::expected<void, std::string> validate(std::chrono::milliseconds deadline = kValidationDeadline) {
        return run(validate_subscription(lib::core_context(app()), file(), deadline));
    }
    fs::path file() { return dir().path() / "clash-configs" / "config.update.yaml"; }
};

TEST(SubscriptionValidation, TheCoresVerdictDecides) {
    ValidateFixture f;
    write_file(f.file(), "proxies:\n  - {name: a, type: http, server: 127.0.0.1, port: 1}\n");
    // Warnings and exit 0: success, the output is dropped.
    f.sidecar().use_standin({{"STANDIN_CORE_STDOUT", "level=warning msg=\"deprecated field\""}});
    EXPECT_TRUE(f.validate());
    // Refused: the core's own lines follow, with the secret masked.
    write_file(f.file(), "proxy-groups:\n  - {name: G, type: select, proxies: [missing]}\n");
    // The secret appears twice, once after a key and once as a bare word, so masking that only
    // recognised the secret= form would not be enough.
    f.sidecar().use_standin({{"STANDIN_CORE_STDOUT", "secret=val-secret-77 loading val-secret-77"}});
    auto refused = f.validate();
    ASSERT_FALSE(refused);
    EXPECT_EQ(0u, refused.error().find("mihomo rejected the subscription configuration: exit code Some(1), signal "
                                       "None\nRecent mihomo output:\n"))
        << refused.error();
    EXPECT_EQ(std::string::npos, refused.error().find("val-secret-77"));
    EXPECT_NE(std::string::npos, refused.error().find("[redacted]"));
    EXPECT_NE(std::string::npos, refused.error().find("test failed"));
    // Never the running core's output, never an event.
    EXPECT_TRUE(f.core().lock()->recent_output.empty());
    EXPECT_TRUE(f.events_named("mihomo-log").empty());
}

TEST(SubscriptionValidation, ACoreThatRunsPastTheDeadlineIsKilledWithItsOutput) {
    ValidateFixture f;
    write_file(f.file(), "proxies: []\n");
    const fs::path pids = f.dir().path() / "pids.jsonl";
    f.sidecar().use_standin({{"STANDIN_CORE_TEST_SLEEP_MS", "20000"},
                             {"STANDIN_CORE_STDOUT", "still checking"},
                             {"STANDIN_CORE_PID_FILE", pids.string()}});

    const auto started = std::chrono::steady_clock::now();
    auto timed_out = f.validate(std::chrono::milliseconds(1500));
    // The bound lies between the deadline and the sleep: below 20 seconds it proves the child was
    // not waited out, and well above 1.5 it leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_FALSE(timed_out);
    // The message gives whole seconds, rounded down, so 1500 ms reads as 1. The line printed
    // before the kill must still be in the message.
    EXPECT_EQ(0u, timed_out.error().find(
                      "subscription validation timed out after 1 seconds\nRecent mihomo output:\nstill checking\n"))
        << timed_out.error();
    const auto line = read_file(pids);
    const auto at = line.find("\"pid\":");
    ASSERT_NE(std::string::npos, at);
    // The searched key is 6 characters long, so the number starts at + 6. For {"pid":4321} the key
    // is found at 1 and the rest is 4321}; stoi stops at the brace.
    const int pid = std::stoi(line.substr(at + 6));
    // The process is polled for, since its end may become visible only a little after validate has
    // returned.
    EXPECT_TRUE(f.eventually([pid] { return velq::test::process_ended(pid); }));
}

// A validator that prints nothing, one that is not installed and one that cannot be started.
TEST(SubscriptionValidation, ExitCodeWithoutOutputAMissingValidatorAndOneThatCannotStart) {
    ValidateFixture f;
    f.sidecar().use_script("exit 1");
    auto refused = f.validate();
    ASSERT_FALSE(refused);
    // Compared whole, not by prefix: with no output there must be no heading for recent output
    // either.
    EXPECT_EQ("mihomo rejected the subscription configuration: exit code Some(1), signal None", refused.error());
    EXPECT_TRUE(core_installed());
    // The steps share one fixture and build on each other: the core has to be removed only after
    // the script run, and the file written later takes its place.
    f.sidecar().remove();
    EXPECT_FALSE(core_installed());
    auto missing = f.validate();
    ASSERT_FALSE(missing);
    EXPECT_EQ(0u, missing.error().find("subscription validator: ")) << missing.error();
    // Found, but its interpreter does not exist: the start itself fails.
    const fs::path core = f.sidecar().path() / "mihomo";
    write_file(core, "#!/nonexistent/interpreter\n");
    // The file needs its execute bit so that the start fails on the missing interpreter and not on
    // a lack of permission.
    fs::permissions(core, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    auto unstartable = f.validate();
    ASSERT_FALSE(unstartable);
    EXPECT_EQ(0u, unstartable.error().find("subscription validation failed: ")) << unstartable.error();
    // Something must follow the prefix, so the message carries a reason and not just the bare
    // statement.
    EXPECT_GT(unstartable.error().size(), std::string("subscription validation failed: ").size());
}

// What the validator's event stream decides, output redacted and kept only where a tail goes.
TEST(SubscriptionValidation, TheEventStreamDecidesTheAnswer) {
    using process::ChildEvent;
    struct Case {
        std::string name;
        std::vector<ChildEvent> events;
        std::expected<void, std::string> answer;
    };
    // Lines seen before a stream error come first in the tail and the error text last, with the
    // secret k-9 masked. An exit code of 0 drops the warnings. Death by a signal has no exit code,
    // so the two fields swap: None and Some(9), where a plain refusal gives Some(1) and None.
    const std::vector<Case> cases = {
        {"warnings then exit 0", {process::StderrLine{"warn"}, process::Terminated{0, std::nullopt}}, {}},
        {"stream failure after output",
         {process::StdoutLine{"checking k-9"}, process::StreamError{"read failed"}},
         std::unexpected(std::string(
             "subscription validation process failed\nRecent mihomo output:\nchecking [redacted]\nread failed"))},
        {"stream failure alone",
         {process::StreamError{"pipe closed"}},
         std::unexpected(std::string("subscription validation process failed\nRecent mihomo output:\npipe closed"))},
        {"killed by a signal",
         {process::Terminated{std::nullopt, 9}},
         std::unexpected(
             std::string("mihomo rejected the subscription configuration: exit code None, signal Some(9)"))},
    };
    rt::Runtime runtime;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto events = process::scripted_events(runtime.executor(), c.events);
        // The buffer is new for each case; a shared one would carry lines into the next expected
        // answer.
        core_diagnostics::RecentOutput buffer;
        EXPECT_EQ(c.answer, runtime.block_on(collect_validator_result(events, buffer, "k-9")));
    }
    // A stream that is gone before the child's end was seen; output before it is no tail.
    auto scripted = process::scripted_events(runtime.executor(), {});
    // Moving the receiver out leaves scripted without a stream, which is the state under test. The
    // collector then has to answer with an error instead of waiting for an end that cannot come.
    process::EventReceiver taken = std::move(scripted);
    core_diagnostics::RecentOutput buffer;
    // The buffer is filled beforehand so that the exact comparison below would fail if this answer
    // appended recent output.
    core_diagnostics::push_core_output(buffer, "earlier line", "k-9");
    auto ended = runtime.block_on(collect_validator_result(scripted, buffer, "k-9"));
    ASSERT_FALSE(ended);
    EXPECT_EQ("subscription validator exited without a result", ended.error());
}

}  // namespace
}  // namespace velq::subscription
