/*
 * Turns the current user's Windows LAN proxy on and off through the settings object handed in, and
 * reads the result back before reporting success. Enabling checks the policy, writes the options,
 * sends the notifications and then compares the stored state with what was asked for. Disabling
 * first reads the state and goes on only when the proxy is on and its server text names nothing
 * but local entries on the two ports. No state is kept between calls: ownership is judged from the
 * stored server text alone.
 */
#include "proxy/windows/system_proxy.hpp"

#include <array>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "framework/logging.hpp"
#include "framework/text.hpp"

namespace velq::proxy_windows {
namespace {

using proxy::is_local_proxy_entry;
using proxy::quoted_escaped;

using platform::LanProxyOption;
namespace opt = platform::lan_option;

constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorPathNotFound = 3;
constexpr std::uint32_t kAutomaticBits = platform::kProxyTypeAutoProxyUrl | platform::kProxyTypeAutoDetect;

auto logger() { return log::get(kLogTarget); }

std::string_view trim(std::string_view text) { return velq::text::trim(text); }

const char* bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

bool is_our_proxy_server(std::string_view server, std::uint16_t http_port, std::uint16_t socks_port) {
    std::string valid;
    if (!velq::text::is_valid_utf8(server)) {
        valid = velq::text::from_utf8_lossy(server);
        server = valid;
    }
    bool any = false;
    while (true) {
        const auto semi = server.find(';');
        const std::string_view part = trim(server.substr(0, semi));
        if (!part.empty()) {
            if (!is_local_proxy_entry(part, http_port, socks_port)) return false;
            any = true;
        }
        if (semi == std::string_view::npos) break;
        server.remove_prefix(semi + 1);
    }
    return any;
}

Outcome check_proxy_policy(platform::LanProxySettings& settings) {
    auto value = settings.read_machine_policy_dword(kPolicyKey, kPolicyValue);
    if (!value) {
        // A missing key or value means no policy is set, so per-user settings are allowed; other
        // read errors are passed on.
        if (value.error().code == kErrorFileNotFound || value.error().code == kErrorPathNotFound) return {};
        return std::unexpected(
            fmt::format("read Windows proxy policy ProxySettingsPerUser failed: {}", value.error().text));
    }
    if (*value != 0) return {};
    return std::unexpected(std::string(
        "Windows proxy policy ProxySettingsPerUser=0 requires machine-wide settings; Velquarrine cannot apply a "
        "current-user proxy. Contact the device administrator."));
}

std::expected<LanProxyState, std::string> query_lan_proxy(platform::LanProxySettings& settings) {
    constexpr std::array<std::uint32_t, 2> ids{opt::kFlagsUi, opt::kProxyServer};
    auto values = settings.query_options(ids);
    if (!values) {
        return std::unexpected(fmt::format("query Windows LAN proxy (InternetQueryOptionW) failed: {}; option index={}",
                                           values.error().error.text, values.error().option_index));
    }
    LanProxyState state;
    // The values are read by position, so the order here must match ids; a result of another size
    // is not indexed and leaves the state at its defaults.
    if (values->size() == ids.size()) {
        state.flags = (*values)[0].dword;
        state.server = (*values)[1].text.value_or("");
    }
    return state;
}

// Writes the options, then sends the two notifications in order, stopping at the first failure. An
// error from a notification therefore comes after the options were already set, and nothing here
// rolls them back. The action word only fills the error texts.
Outcome apply_lan_proxy_options(std::span<const LanProxyOption> options, std::string_view action,
                                platform::LanProxySettings& settings) {
    if (auto set = settings.set_options(options); !set) {
        return std::unexpected(fmt::format("{} Windows LAN proxy (InternetSetOptionW) failed: {}; option index={}",
                                           action, set.error().error.text, set.error().option_index));
    }
    const std::pair<platform::LanProxyNotification, const char*> steps[] = {
        {platform::LanProxyNotification::SettingsChanged, "SETTINGS_CHANGED"},
        {platform::LanProxyNotification::Refresh, "REFRESH"},
    };
    for (const auto& [which, name] : steps) {
        if (auto sent = settings.notify(which); !sent) {
            return std::unexpected(
                fmt::format("{} Windows LAN proxy notification {} failed: {}", action, name, sent.error().text));
        }
    }
    return {};
}

Outcome enable_lan_system_proxy(std::uint16_t port, platform::LanProxySettings& settings) {
    // Checked before anything is written, so a refusal leaves the settings as they were.
    if (auto policy = check_proxy_policy(settings); !policy) return policy;
    const std::string expected = fmt::format("127.0.0.1:{}", port);
    // The automatic bits are left out of the flags, which switches a setup script and
    // auto-detection off while the proxy is on.
    const LanProxyOption options[] = {
        LanProxyOption::flags(platform::kProxyTypeDirect | platform::kProxyTypeProxy),
        LanProxyOption::string(opt::kProxyServer, expected),
        LanProxyOption::string(opt::kProxyBypass, std::string(kBypassList)),
    };
    if (auto applied = apply_lan_proxy_options(options, "enable", settings); !applied) return applied;

    // A successful set call is not taken as proof; the stored state is read again.
    auto state = query_lan_proxy(settings);
    if (!state) return std::unexpected(state.error());
    // The direct bit is ignored: proxy on, both automatic bits off.
    const bool verified = (state->flags & 0xE) == platform::kProxyTypeProxy && trim(state->server) == expected;
    // Flags 3 pass, since 3 & 0xE is 2, the proxy bit; flags 7 fail, since 7 & 0xE is 6 and a
    // setup script is still on.
    if (!verified) {
        return std::unexpected(fmt::format(
            "Windows LAN proxy verification failed: expected enabled proxy {}, got enabled={}, automatic={}, server={}; "
            "check Windows proxy policy or other proxy software",
            expected, bool_text(state->flags & platform::kProxyTypeProxy), bool_text(state->flags & kAutomaticBits),
            quoted_escaped(state->server)));
    }
    logger()->info("Windows LAN system proxy enabled and verified (server={})", expected);
    return {};
}

Outcome disable_lan_system_proxy_if_ours(std::uint16_t http_port, std::uint16_t socks_port,
                                         platform::LanProxySettings& settings) {
    // Until the setting is known to be ours, a failure is only logged and counts as success; later
    // failures go back to the caller.
    if (auto policy = check_proxy_policy(settings); !policy) {
        logger()->warn("Windows system proxy cleanup skipped: {}", policy.error());
        return {};
    }
    auto state = query_lan_proxy(settings);
    if (!state) {
        logger()->warn("Windows system proxy cleanup skipped; unable to read LAN proxy: {}", state.error());
        return {};
    }
    // A proxy already off needs no write, even if the server text still names our port.
    if (!(state->flags & platform::kProxyTypeProxy)) return {};
    if (!is_our_proxy_server(state->server, http_port, socks_port)) return {};

    // Only the direct/proxy bits change, so a user's automatic configuration survives.
    const std::uint32_t flags = (state->flags & ~(platform::kProxyTypeDirect | platform::kProxyTypeProxy)) |
                                platform::kProxyTypeDirect;
    // With flags 7 the new value is 5: direct on, proxy off, setup script kept. The server text
    // and bypass list are not among the options written.
    const LanProxyOption options[] = {LanProxyOption::flags(flags)};
    if (auto applied = apply_lan_proxy_options(options, "disable", settings); !applied) return applied;

    // Only the proxy bit is checked afterwards, since the server text was not rewritten.
    auto after = query_lan_proxy(settings);
    if (!after) return std::unexpected(after.error());
    if (after->flags & platform::kProxyTypeProxy) {
        return std::unexpected(
            fmt::format("Windows LAN proxy verification failed after disable: flags={:#x}, server={}", after->flags,
                        quoted_escaped(after->server)));
    }
    logger()->info("Windows LAN system proxy disabled and verified");
    return {};
}

namespace {

// Adapts the free functions to the switch interface; it holds no state and leaves out their
// settings argument.
class LanSystemProxySwitch final : public proxy::SystemProxySwitch {
public:
    Outcome enable(std::uint16_t http_port) override { return enable_lan_system_proxy(http_port); }
    Outcome disable_if_ours(std::uint16_t http_port, std::uint16_t socks_port) override {
        return disable_lan_system_proxy_if_ours(http_port, socks_port);
    }
};

}  // namespace

std::shared_ptr<proxy::SystemProxySwitch> lan_system_proxy_switch() { return std::make_shared<LanSystemProxySwitch>(); }

}  // namespace velq::proxy_windows
