// The Windows system proxy rules: ownership, enable with read-back, disable only when ours,
// the policy, and the error texts. Run against the Linux stand-in store and against a fake that
// can fail each call.

#include "proxy/windows/system_proxy.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/scratch.hpp"
#include "../support/log_capture.hpp"
#include "../support/scoped_env.hpp"
#include "proxy/system_proxy.hpp"

namespace velq::proxy_windows {
namespace {

namespace fs = std::filesystem;
namespace opt = platform::lan_option;
using proxy::quoted_escaped;
using platform::LanProxyOption;
using platform::OptionListError;
using platform::OsError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The expected texts below spell these ports out as 4780 and 4781 instead of building them from
// the constants, so a change here has to be carried into those strings too.
constexpr std::uint16_t kHttp = 4780;
constexpr std::uint16_t kSocks = 4781;
// Compared in full twice: as the error of a refused enable, and after a "cleanup skipped" prefix
// as the warning a disable logs. A change of wording breaks both.
const std::string kPolicyText =
    "Windows proxy policy ProxySettingsPerUser=0 requires machine-wide settings; Velquarrine cannot apply a "
    "current-user proxy. Contact the device administrator.";

// A server string may be one address or a list split at semicolons, with an optional scheme before
// "=". One foreign entry makes the whole string foreign, in either position, since switching it
// off would drop a proxy that someone else set. Blank entries are passed over, but a string with
// nothing else in it is not ours.
TEST(ProxyOwnership, EveryEntryMustBeLocalOnOneOfOurPorts) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1:4780", true},
        {"localhost:4781", true},
        {"LOCALHOST:4780", true},
        {"[::1]:4780", true},
        {"127.0.0.1:+4780", true},
        {"127.0.0.1:04780", true},
        {"http=127.0.0.1:4780;https=127.0.0.1:4780;socks=127.0.0.1:4781", true},
        {"HTTP = 127.0.0.1:4780", true},
        {"ftp=localhost:4781", true},
        {" 127.0.0.1:4780 ;; ", true},
        {"127.0.0.1:4780;10.0.0.2:8080", false},
        {"10.0.0.2:8080;127.0.0.1:4780", false},
        {"gopher=127.0.0.1:4780", false},
        {"=127.0.0.1:4780", false},
        {"127.0.0.1:8080", false},
        {"127.0.0.1", false},
        {"127.0.0.1:", false},
        {"127.0.0.1:+", false},
        {"127.0.0.1:-4780", false},
        {"127.0.0.1:47 80", false},
        {"127.0.0.1:65536", false},
        {"127.0.0.1:99999999999999999999", false},
        {"127.0.0.1:0", false},
        {"[0:0:0:0:0:0:0:1]:4780", false},
        {"::1:4780", false},
        {"127.000.0.1:4780", false},
        {"127.0.0.2:4780", false},
        {"proxy.example:4780", false},
        {" ; ;", false},
        {"", false},
    };
    // The server is printed in quotes on failure, so that the empty and blank-only cases can be
    // told apart.
    for (const auto& [server, ours] : cases) {
        EXPECT_EQ(is_our_proxy_server(server, kHttp, kSocks), ours) << '"' << server << '"';
    }
    // The ports are the caller's, not fixed.
    EXPECT_TRUE(is_our_proxy_server("127.0.0.1:7890", 7890, 7891));
    // The port that was ours in the table is foreign once the caller passes other ports.
    EXPECT_FALSE(is_our_proxy_server("127.0.0.1:4780", 7890, 7891));
}

TEST(ProxyTexts, QuotedEscapedForm) {
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"127.0.0.1:4780", R"("127.0.0.1:4780")"},
        {"say \"hi\"\\", R"("say \"hi\"\\")"},
        {"a\tb\r\nc", R"("a\tb\r\nc")"},
        {std::string("nul\0x", 5), R"("nul\0x")"},
        {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
        {"caf\xC3\xA9 \xC2\x85", "\"caf\xC3\xA9 \\u{85}\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(quoted_escaped(in), out);
}

// ---------------------------------------------------------------------------------------
// Against the Linux stand-in store

class StandInProxy : public ::testing::Test {
protected:
    // What another program or the user would set.
    void set(std::uint32_t flags, std::string server, std::optional<std::string> auto_url = std::nullopt) {
        // All four options go in with one call, so an earlier set leaves nothing behind. Without
        // `auto_url` the automatic configuration URL is written with no text.
        const LanProxyOption options[] = {LanProxyOption::flags(flags),
                                          LanProxyOption::string(opt::kProxyServer, server),
                                          LanProxyOption::string(opt::kProxyBypass, "<local>"),
                                          {opt::kAutoConfigUrl, 0, auto_url}};
        ASSERT_TRUE(platform::lan_proxy_settings().set_options(options));
    }
    // The order of `ids` fixes the indexes the tests use: 0 flags, 1 server, 2 bypass list, 3
    // automatic configuration URL. A failed query is reported here and gives an empty vector,
    // which is why callers check the size, or use at(), before they index.
    std::vector<LanProxyOption> read_all() {
        const std::uint32_t ids[] = {opt::kFlagsUi, opt::kProxyServer, opt::kProxyBypass, opt::kAutoConfigUrl};
        auto values = platform::lan_proxy_settings().query_options(ids);
        EXPECT_TRUE(values);
        return values.value_or(std::vector<LanProxyOption>{});
    }
    // Takes JSON rather than a number so that a test can also store a value of the wrong type. The
    // stream is a temporary, closed at the end of the statement, so the file is complete before
    // the next call reads it.
    void set_policy(const nlohmann::json& value) {
        std::ofstream(dir_ / "proxy-policy.json")
            << nlohmann::json{{std::string(kPolicyKey), {{"ProxySettingsPerUser", value}}}};
    }
    std::string store_bytes() { return test::read_file(dir_ / "lan-proxy.json"); }

    // Must stay declared before `store_env_`, whose initializer needs the folder's path. Members
    // are destroyed in reverse, so the variable's guard goes before the folder does. Each test
    // gets a new fixture and with it an empty store.
    test::ScratchDir dir_{"velq-system-proxy"};
    test::ScopedEnv store_env_{"VELQUARRINE_PROXY_STORE", dir_.path().string()};
};

TEST_F(StandInProxy, EnableSwitchesAutomaticOffAndVerifiesThenDisableClearsIt) {
    // Created before the first call under test, since it collects only what is logged while it
    // exists.
    test::LogCapture log(kLogTarget);
    set(platform::kProxyTypeDirect | platform::kProxyTypeAutoDetect, "", "http://wpad/proxy.pac");

    ASSERT_EQ(enable_lan_system_proxy(kHttp), Outcome{});
    auto on = read_all();
    ASSERT_EQ(on.size(), 4u);
    // 0x3 is the direct bit (1) plus the proxy bit (2). The automatic detection bit (8) set at the
    // start has to be gone, or programs could still follow the detected configuration.
    EXPECT_EQ(on[0].dword, 0x3u);
    EXPECT_EQ(on[1].text, "127.0.0.1:4780");
    EXPECT_EQ(on[2].text, "127.*;localhost;192.168.*;10.*;*.local;<local>");
    EXPECT_EQ(on[3].text, "http://wpad/proxy.pac");  // the URL stays; its flag bit is off

    ASSERT_EQ(disable_lan_system_proxy_if_ours(kHttp, kSocks), Outcome{});
    auto off = read_all();
    ASSERT_EQ(off.size(), 4u);
    EXPECT_EQ(off[0].dword, platform::kProxyTypeDirect);
    EXPECT_EQ(off[1].text, "127.0.0.1:4780");  // only the flag word is written on disable
    EXPECT_EQ(off[2].text, std::string(kBypassList));

    // A second disable (exit runs twice) finds nothing of ours switched on.
    ASSERT_EQ(disable_lan_system_proxy_if_ours(kHttp, kSocks), Outcome{});
    // The match is exact, so it also shows that the second disable logged nothing.
    EXPECT_THAT(log.lines(), ElementsAre("info Windows LAN system proxy enabled and verified (server=127.0.0.1:4780)",
                                         "info Windows LAN system proxy disabled and verified"));
}

// Disable may change only the proxy and direct bits. The flags start as 0x10E (proxy 2, automatic
// URL 4, detection 8 and the extra bit 0x100) and must end as 0x10D: proxy cleared, direct set,
// the rest carried over, even a bit that has no name here.
TEST_F(StandInProxy, DisableKeepsTheUsersAutomaticConfiguration) {
    const std::uint32_t automatic = platform::kProxyTypeAutoProxyUrl | platform::kProxyTypeAutoDetect;
    set(platform::kProxyTypeProxy | automatic | 0x100, "http=127.0.0.1:4780;https=127.0.0.1:4780",
        "http://wpad/proxy.pac");
    ASSERT_EQ(disable_lan_system_proxy_if_ours(kHttp, kSocks), Outcome{});
    auto off = read_all();
    ASSERT_EQ(off.size(), 4u);
    EXPECT_EQ(off[0].dword, platform::kProxyTypeDirect | automatic | 0x100);
    EXPECT_EQ(off[1].text, "http=127.0.0.1:4780;https=127.0.0.1:4780");
    EXPECT_EQ(off[3].text, "http://wpad/proxy.pac");
}

TEST_F(StandInProxy, ForeignOrSwitchedOffProxyIsLeftUntouched) {
    // 0x3 has the proxy bit set, so these rows depend on the server text alone. 0x1 and 0x5 have
    // it clear, so the server does not count even though it is one of ours.
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0x3, "10.0.0.2:8080"},  {0x3, "127.0.0.1:4780;10.0.0.2:8080"}, {0x3, "127.0.0.1:8080"}, {0x3, ""},
        {0x1, "127.0.0.1:4780"},  // ours, but the proxy bit is clear
        {0x5, "localhost:4781"},
    };
    for (const auto& [flags, server] : cases) {
        SCOPED_TRACE(server);
        set(flags, server);
        const auto before = store_bytes();
        // Equal bytes alone would also pass if the store were rewritten with the same content; the
        // modification time shows that no write took place.
        const auto mtime = fs::last_write_time(dir_ / "lan-proxy.json");
        test::LogCapture log(kLogTarget);
        EXPECT_EQ(disable_lan_system_proxy_if_ours(kHttp, kSocks), Outcome{});
        EXPECT_EQ(store_bytes(), before);
        EXPECT_EQ(fs::last_write_time(dir_ / "lan-proxy.json"), mtime);
        EXPECT_THAT(log.lines(), IsEmpty());
    }
}

TEST_F(StandInProxy, PolicyForbiddingPerUserSettings) {
    // Absent, or any non-zero value: both directions proceed.
    for (auto value : {nlohmann::json(), nlohmann::json(1), nlohmann::json(2)}) {
        SCOPED_TRACE(value.dump());
        // Clears the file left by the previous round, so that the null case runs with no policy
        // file at all.
        fs::remove(dir_ / "proxy-policy.json");
        if (!value.is_null()) set_policy(value);
        EXPECT_EQ(enable_lan_system_proxy(kHttp), Outcome{});
        EXPECT_EQ(disable_lan_system_proxy_if_ours(kHttp, kSocks), Outcome{});
        EXPECT_EQ(read_all().at(0).dword, platform::kProxyTypeDirect);
    }

    // 0: enable refuses before writing; disable only warns and leaves our proxy on.
    set(0x3, "127.0.0.1:4780");
    set_policy(0);
    const auto before = store_bytes();
    test::LogCapture log(kLogTarget);
    // Port 4790 differs from the 4780 already stored, so a write made before the refusal would
    // show up in the byte comparison below.
    EXPECT_EQ(enable_lan_system_proxy(4790), std::unexpected(kPolicyText));
    EXPECT_EQ(disable_lan_system_proxy_if_ours(kHttp, kSocks), Outcome{});
    EXPECT_EQ(store_bytes(), before);
    EXPECT_THAT(log.lines(), ElementsAre("warning Windows system proxy cleanup skipped: " + kPolicyText));

    // A value of another type cannot be read: enable fails with the system's text.
    set_policy("0");
    // The policy is now the JSON string "0", not the number. It must be reported as a read error,
    // not taken as 0 and not as absent.
    EXPECT_EQ(enable_lan_system_proxy(kHttp),
              std::unexpected(std::string("read Windows proxy policy ProxySettingsPerUser failed: Data of this type is "
                                          "not supported. (os error 1630)")));
    EXPECT_EQ(store_bytes(), before);
}

// ---------------------------------------------------------------------------------------
// Against a fake whose calls can fail

struct FakeLan final : platform::LanProxySettings {
    // The state that queries answer from and successful writes change. Tests set it directly to
    // arrange a starting point and read it afterwards to see what was left in place.
    std::uint32_t flags = platform::kProxyTypeDirect;
    std::optional<std::string> server;
    std::optional<std::uint32_t> policy;  // none: not found
    std::optional<OsError> policy_error;  // overrides `policy`
    std::vector<std::string> calls;
    // The same number means different things by direction: query 0 is the read-back of an enable
    // but the first look of a disable, whose read-back is query 1.
    std::set<int> failing_queries;  // by call number, from 0
    std::optional<OptionListError> set_error;
    std::optional<OsError> settings_changed_error, refresh_error;
    bool flags_stick = false;                 // writes of the flag word have no effect
    std::function<void(FakeLan&)> after_set;  // another program acting right after our write
    int queries = 0;

    // Only the flag word is told apart; any other id is answered with the server text, so this
    // fake suits callers that ask for flags and server. The counter advances on successful queries
    // too, which keeps the numbers in `failing_queries` absolute.
    std::expected<std::vector<LanProxyOption>, OptionListError> query_options(
        std::span<const std::uint32_t> ids) override {
        calls.push_back("query");
        if (failing_queries.count(queries++)) {
            return std::unexpected(OptionListError{{87, "The parameter is incorrect. (os error 87)"}, 1});
        }
        std::vector<LanProxyOption> out;
        for (auto id : ids)
            out.push_back(id == opt::kFlagsUi ? LanProxyOption{id, flags, {}} : LanProxyOption{id, 0, server});
        return out;
    }
    // The call is recorded before it can fail, so a refused write still counts in `calls`, though
    // it changes no state. Each option is logged as id=value, with the text if it has one and the
    // number otherwise: "1=3" is the flag word set to 3.
    std::expected<void, OptionListError> set_options(std::span<const LanProxyOption> options) override {
        std::string call = "set";
        for (const auto& o : options)
            call += " " + std::to_string(o.option) + "=" + (o.text ? *o.text : std::to_string(o.dword));
        calls.push_back(call);
        if (set_error) return std::unexpected(*set_error);
        for (const auto& o : options) {
            // The flag word is written under kFlags but queried under kFlagsUi, so the two ids
            // must not be swapped here.
            if (o.option == opt::kFlags && !flags_stick) flags = o.dword;
            if (o.option == opt::kProxyServer) server = o.text;
        }
        // Runs once the write is stored but before the notifications and the read-back, so the
        // read-back sees what the other program left.
        if (after_set) after_set(*this);
        return {};
    }
    std::expected<void, OsError> notify(platform::LanProxyNotification which) override {
        const bool changed = which == platform::LanProxyNotification::SettingsChanged;
        calls.push_back(changed ? "SETTINGS_CHANGED" : "REFRESH");
        const auto& error = changed ? settings_changed_error : refresh_error;
        if (error) return std::unexpected(*error);
        return {};
    }
    // `policy_error` wins over `policy`. With neither set the answer is error 2, file not found,
    // which enable takes as no policy, so a plain FakeLan lets it proceed.
    std::expected<std::uint32_t, OsError> read_machine_policy_dword(std::string_view key,
                                                                    std::string_view value) override {
        calls.push_back("policy " + std::string(value));
        EXPECT_EQ(key, kPolicyKey);
        if (policy_error) return std::unexpected(*policy_error);
        if (!policy) return std::unexpected(OsError{2, "The system cannot find the file specified. (os error 2)"});
        return *policy;
    }
};

const OsError kDenied{5, "Access is denied. (os error 5)"};

// A fake on which a proxy on `server` is switched on (proxy and direct bits set).
FakeLan switched_on(std::string server = "127.0.0.1:4780") {
    FakeLan lan;
    lan.flags = 0x3;
    lan.server = std::move(server);
    return lan;
}

// The policy is read before anything is written, and the read-back comes last, after both
// notifications. The automatic configuration URL is not among the options written, which is why
// the user's own URL survives an enable.
TEST(FakeProxy, EnableWritesThreeOptionsThenNotifiesInOrder) {
    FakeLan lan;
    ASSERT_EQ(enable_lan_system_proxy(kHttp, lan), Outcome{});
    EXPECT_THAT(lan.calls, ElementsAre("policy ProxySettingsPerUser",
                                       "set 1=3 2=127.0.0.1:4780 3=127.*;localhost;192.168.*;10.*;*.local;<local>",
                                       "SETTINGS_CHANGED", "REFRESH", "query"));
}

// Errors 2 and 3 both mean that the policy is not there, so enable goes on. With any other error
// it is unknown whether the write is allowed, so enable stops after that single call.
TEST(FakeProxy, PolicyReadErrorsOtherThanMissingStopEnable) {
    const std::pair<OsError, bool> cases[] = {
        {{2, "The system cannot find the file specified. (os error 2)"}, true},
        {{3, "The system cannot find the path specified. (os error 3)"}, true},
        {kDenied, false},
    };
    for (const auto& [error, proceeds] : cases) {
        SCOPED_TRACE(error.text);
        FakeLan lan;
        lan.policy_error = error;
        auto result = enable_lan_system_proxy(kHttp, lan);
        if (proceeds) {
            EXPECT_EQ(result, Outcome{});
        } else {
            EXPECT_EQ(result, std::unexpected("read Windows proxy policy ProxySettingsPerUser failed: " + error.text));
            EXPECT_THAT(lan.calls, ElementsAre("policy ProxySettingsPerUser"));
        }
    }
}

TEST(FakeProxy, WriteAndNotificationFailuresStopAtTheFirstAndNameTheAction) {
    struct Case {
        const char* name;
        std::function<void(FakeLan&)> arrange;
        std::string error;
        std::size_t calls;  // made before stopping, after the policy read
    };
    const Case cases[] = {
        {"set",
         [](FakeLan& f) {
             f.set_error = OptionListError{kDenied, 2};
         },
         "enable Windows LAN proxy (InternetSetOptionW) failed: Access is denied. (os error 5); option index=2", 1},
        {"settings changed", [](FakeLan& f) { f.settings_changed_error = kDenied; },
         "enable Windows LAN proxy notification SETTINGS_CHANGED failed: Access is denied. (os error 5)", 2},
        {"refresh", [](FakeLan& f) { f.refresh_error = kDenied; },
         "enable Windows LAN proxy notification REFRESH failed: Access is denied. (os error 5)", 3},
        {"read-back", [](FakeLan& f) { f.failing_queries = {0}; },
         "query Windows LAN proxy (InternetQueryOptionW) failed: The parameter is incorrect. (os error 87); option "
         "index=1",
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLan lan;
        c.arrange(lan);
        EXPECT_EQ(enable_lan_system_proxy(kHttp, lan), std::unexpected(c.error));
        // The 1 is the policy read. For "refresh" the total is 4: policy, set, SETTINGS_CHANGED
        // and the failing REFRESH, with no read-back after it.
        EXPECT_EQ(lan.calls.size(), 1 + c.calls);
    }
    // The same texts carry "disable" for a disable.
    FakeLan lan = switched_on();
    lan.refresh_error = kDenied;
    EXPECT_EQ(disable_lan_system_proxy_if_ours(kHttp, kSocks, lan),
              std::unexpected(
                  std::string("disable Windows LAN proxy notification REFRESH failed: Access is denied. (os "
                              "error 5)")));
}

// 0xB is direct (1), proxy (2) and automatic detection (8), hence enabled=true and automatic=true
// in the text. The foreign server appears in its escaped form, so a tab or quote in it cannot
// garble the message.
TEST(FakeProxy, EnableVerificationReportsWhatWasReadAndLeavesItInPlace) {
    FakeLan lan;
    lan.after_set = [](FakeLan& f) {
        f.flags = 0xB;
        f.server = "corp:80\t\"x\"";
    };
    EXPECT_EQ(
        enable_lan_system_proxy(kHttp, lan),
        std::unexpected(std::string(
            "Windows LAN proxy verification failed: expected enabled proxy 127.0.0.1:4780, got enabled=true, "
            "automatic=true, server=\"corp:80\\t\\\"x\\\"\"; check Windows proxy policy or other proxy software")));
    // A failed verification does not roll back: what the other program wrote stays.
    EXPECT_EQ(lan.flags, 0xBu);

    // Automatic detection switched back on by someone else is a mismatch too; the direct bit and
    // blanks around the server are not.
    FakeLan auto_on;
    // 0xA keeps the proxy bit and our server, so the detection bit alone causes the mismatch.
    auto_on.after_set = [](FakeLan& f) { f.flags = 0xA; };
    EXPECT_FALSE(enable_lan_system_proxy(kHttp, auto_on));
    FakeLan padded;
    padded.after_set = [](FakeLan& f) {
        f.flags = 0x2;
        f.server = " 127.0.0.1:4780\t";
    };
    EXPECT_EQ(enable_lan_system_proxy(kHttp, padded), Outcome{});
}

// A failed first read leaves ownership unknown, so disable writes nothing, warns and reports
// success. Once the flags have been written, a failed read-back means the result is unconfirmed,
// and that is an error.
TEST(FakeProxy, DisableReadFailuresBeforeWarnAfterFail) {
    FakeLan before = switched_on();
    before.failing_queries = {0};
    test::LogCapture log(kLogTarget);
    EXPECT_EQ(disable_lan_system_proxy_if_ours(kHttp, kSocks, before), Outcome{});
    EXPECT_THAT(log.lines(),
                ElementsAre("warning Windows system proxy cleanup skipped; unable to read LAN proxy: query Windows LAN "
                            "proxy (InternetQueryOptionW) failed: The parameter is incorrect. (os error 87); option "
                            "index=1"));
    EXPECT_EQ(before.flags, 0x3u);

    FakeLan after = switched_on();
    after.failing_queries = {1};
    auto result = disable_lan_system_proxy_if_ours(kHttp, kSocks, after);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), ::testing::StartsWith("query Windows LAN proxy (InternetQueryOptionW) failed"));
    // The write went through before the read-back failed, so the proxy bit is already off.
    EXPECT_EQ(after.flags, 0x1u);
}

// The write is accepted but has no effect, so only the read-back can notice it. The server uses
// the SOCKS port, which counts as ours just as the HTTP port does.
TEST(FakeProxy, DisableThatDoesNotTakeIsAnError) {
    FakeLan lan = switched_on("localhost:4781");
    lan.flags_stick = true;
    EXPECT_EQ(disable_lan_system_proxy_if_ours(kHttp, kSocks, lan),
              std::unexpected(std::string("Windows LAN proxy verification failed after disable: flags=0x3, "
                                          "server=\"localhost:4781\"")));
    // "set 1=1" is the flag word alone, 0x3 without the proxy bit; the server and bypass list are
    // not written.
    EXPECT_THAT(lan.calls,
                ElementsAre("policy ProxySettingsPerUser", "query", "set 1=1", "SETTINGS_CHANGED", "REFRESH", "query"));
}

}  // namespace
}  // namespace velq::proxy_windows
