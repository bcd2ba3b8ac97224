#pragma once
// The per-user LAN proxy options as WinINet holds them, and the machine policy read from the
// registry. On Windows these are InternetQueryOptionW / InternetSetOptionW with per-connection
// option lists and RegGetValueW; the Linux stand-in keeps the same options in a JSON file so the
// program's rules run unchanged. Texts are UTF-8 here; the Windows side converts to and from
// UTF-16. Standard library only: this header is also built by the Windows cross compiler.
//
// Linux stand-in store: the folder named by VELQUARRINE_PROXY_STORE, else
// $XDG_STATE_HOME/velquarrine, else ~/.local/state/velquarrine, holding
//   lan-proxy.json    {"flags": n, "server": s|null, "bypass": s|null, "autoConfigUrl": s|null,
//                      "autoDiscoveryFlags": n}  (missing file: direct, nothing else set)
//   proxy-policy.json {"<key under HKEY_LOCAL_MACHINE>": {"<value name>": n, ...}, ...}
// Both are replaced through a staging file and a rename.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velq::platform {

// Per-connection option numbers (INTERNET_PER_CONN_*).
namespace lan_option {
inline constexpr std::uint32_t kFlags = 1;
inline constexpr std::uint32_t kProxyServer = 2;
inline constexpr std::uint32_t kProxyBypass = 3;
inline constexpr std::uint32_t kAutoConfigUrl = 4;
inline constexpr std::uint32_t kAutoDiscoveryFlags = 5;
inline constexpr std::uint32_t kFlagsUi = 10;

// Whether the option carries a DWORD (else a string).
constexpr bool is_dword(std::uint32_t option) {
    return option == kFlags || option == kAutoDiscoveryFlags || option == kFlagsUi;
}
}  // namespace lan_option

// Flag bits of kFlags / kFlagsUi (PROXY_TYPE_*).
inline constexpr std::uint32_t kProxyTypeDirect = 0x1;
inline constexpr std::uint32_t kProxyTypeProxy = 0x2;
inline constexpr std::uint32_t kProxyTypeAutoProxyUrl = 0x4;
inline constexpr std::uint32_t kProxyTypeAutoDetect = 0x8;

// One entry of a per-connection option list.
struct LanProxyOption {
    std::uint32_t option = 0;
    std::uint32_t dword = 0;          // DWORD options
    std::optional<std::string> text;  // string options; none is a null pointer

    static LanProxyOption flags(std::uint32_t value) { return {lan_option::kFlags, value, std::nullopt}; }
    static LanProxyOption string(std::uint32_t option, std::string value) { return {option, 0, std::move(value)}; }
    bool operator==(const LanProxyOption&) const = default;
};

// An operating-system error: its code and its text, the system's message followed by
// " (os error <code>)".
struct OsError {
    std::uint32_t code = 0;
    std::string text;
};

// A failed option-list call, with the index of the option that failed (dwOptionError).
struct OptionListError {
    OsError error;
    std::uint32_t option_index = 0;
};

enum class LanProxyNotification { SettingsChanged, Refresh };

class LanProxySettings {
public:
    virtual ~LanProxySettings() = default;

    // Reads the listed options of the LAN connection, in order. String options that Windows
    // reports as null come back without text.
    virtual std::expected<std::vector<LanProxyOption>, OptionListError> query_options(
        std::span<const std::uint32_t> options) = 0;

    // Writes the listed options of the LAN connection in one call.
    virtual std::expected<void, OptionListError> set_options(std::span<const LanProxyOption> options) = 0;

    // INTERNET_OPTION_SETTINGS_CHANGED or INTERNET_OPTION_REFRESH.
    virtual std::expected<void, OsError> notify(LanProxyNotification which) = 0;

    // A DWORD value under HKEY_LOCAL_MACHINE\<key>, read from the 64-bit view. A missing key or
    // value fails with code 2 or 3, a value of another type with code 1630.
    virtual std::expected<std::uint32_t, OsError> read_machine_policy_dword(std::string_view key,
                                                                            std::string_view value) = 0;
};

// The implementation of the running system.
LanProxySettings& lan_proxy_settings();

// UTF-16 to UTF-8 with every unpaired surrogate replaced by U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view text);
// UTF-8 (invalid sequences replaced by U+FFFD) to UTF-16.
std::u16string utf8_to_utf16(std::string_view text);

}  // namespace velq::platform
