// The Windows LAN proxy through WinINet and the registry, as Wine keeps them: what enable and
// disable write, the registry's values after each step, and the "ours" decision from a reading.
#include "proxy/windows/system_proxy.hpp"

#include <vector>

#include <gtest/gtest.h>
#include <windows.h>
#include <wininet.h>

#include "support.hpp"

namespace velq::wintest {
namespace {

using platform::LanProxyOption;
namespace opt = platform::lan_option;

const std::wstring kInternetSettings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const std::wstring kPolicyKey = L"Software\\Policies\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr std::uint16_t kHttp = 4780, kSocks = 4781;  // written as text only; nothing binds them

// The running system's settings, with what the program hands to them recorded, and the two
// gaps of Wine 8 bridged so the program's own calls run on (Wine also keeps no bypass list and
// only the http entry of a per-scheme server list: those are checked by the Linux suite):
//  - Wine answers error 87 to a query of INTERNET_PER_CONN_FLAGS_UI: the same list is asked
//    again with INTERNET_PER_CONN_FLAGS, which Wine answers from the same setting;
//  - Wine answers 12018 to INTERNET_OPTION_REFRESH with no handle: counted as sent.
// On Windows neither error comes and nothing is bridged.
class RecordingSettings final : public platform::LanProxySettings {
public:
    std::vector<std::vector<LanProxyOption>> written;

    std::expected<std::vector<LanProxyOption>, platform::OptionListError> query_options(
        std::span<const std::uint32_t> ids) override {
        auto values = real_.query_options(ids);
        if (values || values.error().error.code != ERROR_INVALID_PARAMETER) return values;
        std::vector<std::uint32_t> asked(ids.begin(), ids.end());
        for (auto& id : asked) id = id == opt::kFlagsUi ? opt::kFlags : id;
        values = real_.query_options(asked);
        if (values) {
            for (std::size_t i = 0; i < values->size(); ++i) (*values)[i].option = ids[i];
        }
        return values;
    }
    std::expected<void, platform::OptionListError> set_options(std::span<const LanProxyOption> options) override {
        written.emplace_back(options.begin(), options.end());
        return real_.set_options(options);
    }
    std::expected<void, platform::OsError> notify(platform::LanProxyNotification which) override {
        auto sent = real_.notify(which);
        if (!sent && which == platform::LanProxyNotification::Refresh &&
            sent.error().code == ERROR_INTERNET_INCORRECT_HANDLE_TYPE) {
            return {};
        }
        return sent;
    }
    std::expected<std::uint32_t, platform::OsError> read_machine_policy_dword(std::string_view key,
                                                                              std::string_view value) override {
        return real_.read_machine_policy_dword(key, value);
    }

private:
    platform::LanProxySettings& real_ = platform::lan_proxy_settings();
};

// The setting as a user or other software left it, written straight through WinINet.
void preset(std::uint32_t flags, const std::string& server) {
    const LanProxyOption options[] = {LanProxyOption::flags(flags), LanProxyOption::string(opt::kProxyServer, server)};
    auto set = platform::lan_proxy_settings().set_options(options);
    ASSERT_TRUE(set) << set.error().error.text;
}

std::optional<RegValue> internet_setting(const wchar_t* name) {
    return read_reg(HKEY_CURRENT_USER, kInternetSettings, name);
}

class WindowsSystemProxy : public ::testing::Test {
protected:
    ScopedRegValue policy_{HKEY_LOCAL_MACHINE, kPolicyKey, L"ProxySettingsPerUser"};
    ScopedRegValue enable_{HKEY_CURRENT_USER, kInternetSettings, L"ProxyEnable"};
    ScopedRegValue server_{HKEY_CURRENT_USER, kInternetSettings, L"ProxyServer"};
    ScopedRegValue bypass_{HKEY_CURRENT_USER, kInternetSettings, L"ProxyOverride"};
    RecordingSettings settings_;
    void SetUp() override { delete_reg(HKEY_LOCAL_MACHINE, kPolicyKey, L"ProxySettingsPerUser"); }
};

TEST_F(WindowsSystemProxy, EnableWritesTheThreeOptionsAndTheRegistryHoldsThem) {
    preset(platform::kProxyTypeDirect, "10.0.0.2:8080");
    auto enabled = proxy_windows::enable_lan_system_proxy(kHttp, settings_);
    ASSERT_TRUE(enabled) << enabled.error();
    const std::vector<LanProxyOption> expected = {
        LanProxyOption::flags(platform::kProxyTypeDirect | platform::kProxyTypeProxy),
        LanProxyOption::string(opt::kProxyServer, "127.0.0.1:4780"),
        LanProxyOption::string(opt::kProxyBypass, std::string(proxy_windows::kBypassList)),
    };
    ASSERT_EQ(settings_.written.size(), 1u);
    EXPECT_EQ(settings_.written[0], expected);

    ASSERT_TRUE(internet_setting(L"ProxyEnable"));
    EXPECT_EQ(internet_setting(L"ProxyEnable")->dword, 1u);
    EXPECT_EQ(internet_setting(L"ProxyServer").value_or(RegValue{}).text, L"127.0.0.1:4780");
    auto state = proxy_windows::query_lan_proxy(settings_);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->server, "127.0.0.1:4780");
    EXPECT_TRUE(state->flags & platform::kProxyTypeProxy);
}

// The decision from what Windows reads back: only a proxy that is on and entirely ours is
// switched off; the server text stays in every case.
TEST_F(WindowsSystemProxy, DisableSwitchesOffOnlyAnEnabledProxyThatIsOurs) {
    struct Case {
        std::uint32_t flags;
        std::string server;
        bool switched_off;
    };
    const Case cases[] = {
        {3, "127.0.0.1:4780", true},
        {3, "LOCALHOST:4781", true},
        {3, "[::1]:4780", true},
        {2, "127.0.0.1:+4780", true},
        {3, "127.0.0.1:8080", false},
        {3, "прокси.пример:4780", false},
        {3, "", false},
        {1, "127.0.0.1:4780", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server + " flags=" + std::to_string(c.flags));
        preset(c.flags, c.server);
        auto before = proxy_windows::query_lan_proxy(settings_);
        ASSERT_TRUE(before) << before.error();
        ASSERT_EQ(before->server, c.server) << "the reading the decision is made from";
        settings_.written.clear();
        auto disabled = proxy_windows::disable_lan_system_proxy_if_ours(kHttp, kSocks, settings_);
        ASSERT_TRUE(disabled) << disabled.error();
        if (c.switched_off) {
            ASSERT_EQ(settings_.written.size(), 1u);
            EXPECT_EQ(settings_.written[0],
                      std::vector<LanProxyOption>{LanProxyOption::flags(platform::kProxyTypeDirect)});
        } else {
            EXPECT_TRUE(settings_.written.empty());
        }
        const bool on = c.switched_off ? false : (c.flags & platform::kProxyTypeProxy) != 0;
        EXPECT_EQ(internet_setting(L"ProxyEnable").value_or(RegValue{}).dword, on ? 1u : 0u);
        EXPECT_EQ(internet_setting(L"ProxyServer").value_or(RegValue{}).text, widen(c.server));
    }
}

TEST_F(WindowsSystemProxy, MachinePolicyDecidesBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        std::optional<DWORD> dword;
        std::optional<std::wstring> text;
        std::string error;  // the start of enable's error; empty: enabled
    };
    const Case cases[] = {
        {"absent", std::nullopt, std::nullopt, ""},
        {"one", 1, std::nullopt, ""},
        {"zero", 0, std::nullopt, "Windows proxy policy ProxySettingsPerUser=0 requires machine-wide settings"},
        {"text", std::nullopt, L"0", "read Windows proxy policy ProxySettingsPerUser failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        preset(platform::kProxyTypeDirect, "10.0.0.2:8080");
        delete_reg(HKEY_LOCAL_MACHINE, kPolicyKey, L"ProxySettingsPerUser");
        if (c.dword) write_reg_dword(HKEY_LOCAL_MACHINE, kPolicyKey, L"ProxySettingsPerUser", *c.dword);
        if (c.text) write_reg_text(HKEY_LOCAL_MACHINE, kPolicyKey, L"ProxySettingsPerUser", *c.text);
        settings_.written.clear();
        auto enabled = proxy_windows::enable_lan_system_proxy(kHttp, settings_);
        if (c.error.empty()) {
            EXPECT_TRUE(enabled) << enabled.error();
            EXPECT_EQ(settings_.written.size(), 1u);
        } else {
            ASSERT_FALSE(enabled);
            EXPECT_TRUE(enabled.error().starts_with(c.error)) << enabled.error();
            EXPECT_TRUE(settings_.written.empty());
            EXPECT_EQ(internet_setting(L"ProxyServer").value_or(RegValue{}).text, L"10.0.0.2:8080");
            // A disable under the policy only warns, and writes nothing either.
            EXPECT_TRUE(proxy_windows::disable_lan_system_proxy_if_ours(kHttp, kSocks, settings_));
            EXPECT_TRUE(settings_.written.empty());
        }
    }
}

}  // namespace
}  // namespace velq::wintest
