// The per-user LAN proxy through WinINet's per-connection options, and the policy read from the
// registry. A null connection name selects the LAN connection.

#include "platform/lan_proxy.hpp"

#include <string>
#include <vector>

#include <windows.h>
#include <wininet.h>

#include "platform/windows/win_text.hpp"

namespace velq::platform {
namespace {

// wchar_t is 16 bits on Windows, so UTF-16 units are copied one for one and a surrogate pair stays
// two units.
std::wstring to_wide(std::string_view utf8) {
    std::u16string u16 = utf8_to_utf16(utf8);
    return std::wstring(u16.begin(), u16.end());
}

// Reads up to the terminating NUL, so the text must not be null.
std::string from_wide(const wchar_t* text) {
    std::u16string u16;
    for (const wchar_t* p = text; *p; ++p) u16 += static_cast<char16_t>(*p);
    return utf16_to_utf8_lossy(u16);
}

// The system's message for `code` followed by " (os error <code>)".
OsError os_error(DWORD code) { return {static_cast<std::uint32_t>(code), win::os_error_text(code)}; }

// The list only points into the vector, which must outlive the WinINet call and must not be
// resized before it.
INTERNET_PER_CONN_OPTION_LISTW make_list(std::vector<INTERNET_PER_CONN_OPTIONW>& options) {
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof list;
    list.pszConnection = nullptr;
    list.dwOptionCount = static_cast<DWORD>(options.size());
    list.dwOptionError = 0;
    list.pOptions = options.data();
    return list;
}

class WindowsLanProxySettings final : public LanProxySettings {
public:
    // Answers one value per id, in the order asked. Number options fill dword; string options fill
    // text, which stays empty when Windows returned no string.
    std::expected<std::vector<LanProxyOption>, OptionListError> query_options(
        std::span<const std::uint32_t> ids) override {
        std::vector<INTERNET_PER_CONN_OPTIONW> options(ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            options[i].dwOption = ids[i];
            // Cleared beforehand, so that after a failed call a non-null pointer can only be one
            // WinINet stored, and the loop below does not free garbage.
            options[i].Value.pszValue = nullptr;
        }
        auto list = make_list(options);
        DWORD size = sizeof list;
        BOOL ok = InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size);
        // Saved at once, since the conversions and frees below may overwrite the thread's last
        // error.
        DWORD code = ok ? 0 : GetLastError();

        // This loop runs even after a failure, because strings already handed out must still be
        // freed.
        std::vector<LanProxyOption> values;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            LanProxyOption value{ids[i], 0, std::nullopt};
            if (lan_option::is_dword(ids[i])) {
                value.dword = options[i].Value.dwValue;
            } else if (options[i].Value.pszValue) {
                if (ok) value.text = from_wide(options[i].Value.pszValue);
                GlobalFree(options[i].Value.pszValue);  // Windows allocated it
            }
            values.push_back(std::move(value));
        }
        // dwOptionError tells the caller which option WinINet rejected, beside the system's error.
        if (!ok) return std::unexpected(OptionListError{os_error(code), list.dwOptionError});
        return values;
    }

    // Passes all values in one call. A string option without text is sent as a null pointer, which
    // differs from an empty string.
    std::expected<void, OptionListError> set_options(std::span<const LanProxyOption> values) override {
        std::vector<std::wstring> texts;  // kept alive for the call; NUL-terminated by std::wstring
        // Without the reserve, growing the vector would move the strings; a short one keeps its
        // characters inside the object, so pszValue pointers taken earlier would dangle.
        texts.reserve(values.size());
        std::vector<INTERNET_PER_CONN_OPTIONW> options(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            options[i].dwOption = values[i].option;
            if (lan_option::is_dword(values[i].option)) {
                options[i].Value.dwValue = values[i].dword;
            } else if (values[i].text) {
                texts.push_back(to_wide(*values[i].text));
                options[i].Value.pszValue = texts.back().data();
            } else {
                options[i].Value.pszValue = nullptr;
            }
        }
        auto list = make_list(options);
        // A null internet handle addresses the system settings instead of one session's.
        if (!InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list)) {
            DWORD code = GetLastError();
            return std::unexpected(OptionListError{os_error(code), list.dwOptionError});
        }
        return {};
    }

    // Settings changed tells WinINet that the stored settings are different; refresh makes it read
    // them again. Neither carries data, hence the null buffer of length zero.
    std::expected<void, OsError> notify(LanProxyNotification which) override {
        DWORD option = which == LanProxyNotification::SettingsChanged ? INTERNET_OPTION_SETTINGS_CHANGED
                                                                      : INTERNET_OPTION_REFRESH;
        if (!InternetSetOptionW(nullptr, option, nullptr, 0)) return std::unexpected(os_error(GetLastError()));
        return {};
    }

    // A missing key or value comes back as an error like any other, so the caller has to tell "not
    // set" apart by its code.
    std::expected<std::uint32_t, OsError> read_machine_policy_dword(std::string_view key,
                                                                    std::string_view value) override {
        std::wstring wkey = to_wide(key);
        std::wstring wvalue = to_wide(value);
        DWORD data = 0;
        DWORD size = sizeof data;
        // The flags accept nothing but a REG_DWORD and read the 64-bit registry view, so a 32-bit
        // build is not redirected to WOW6432Node.
        LONG status = RegGetValueW(HKEY_LOCAL_MACHINE, wkey.c_str(), wvalue.c_str(),
                                   RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY, nullptr, &data, &size);
        // RegGetValueW returns its error code directly; GetLastError would not hold it.
        if (status != ERROR_SUCCESS) return std::unexpected(os_error(static_cast<DWORD>(status)));
        return static_cast<std::uint32_t>(data);
    }
};

}  // namespace

// Built on the first call and shared by all callers; it holds no state of its own.
LanProxySettings& lan_proxy_settings() {
    static WindowsLanProxySettings settings;
    return settings;
}

}  // namespace velq::platform
