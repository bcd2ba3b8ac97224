/*
 * Looks up one environment variable, keeping an unset one apart from an empty one.
 */
#include "framework/environment.hpp"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>

#include "framework/files.hpp"
#endif

namespace velq::env {

std::optional<std::string> variable(std::string_view name) {
#ifdef _WIN32
    const std::wstring wide_name = files::path_from_utf8(name).wstring();
    std::wstring value(256, L'\0');
    for (;;) {
        // A result of 0 can also mean an empty value, so a stale error code must not pass for "not
        // found".
        SetLastError(ERROR_SUCCESS);
        const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        // On success n leaves out the NUL: 255 characters fit the first buffer, while 256 answer
        // 257 and go round again.
        if (n < value.size()) {
            value.resize(n);
            return files::path_to_utf8(value);
        }
        value.resize(n);  // the size it needs, its terminating NUL included
    }
#else
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
#endif
}

}  // namespace velq::env
