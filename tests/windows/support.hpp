/*
 * Gives the tests their surroundings and restores them through destructors: folders are removed,
 * helper processes ended, environment variables and registry values written back. Each guard takes
 * its old state or resource in its constructor, so it must be created before the test changes
 * anything and must outlive the code that relies on it. The environment and the registry are
 * shared beyond a single test, so guards over the same name have to end in reverse order of
 * creation. Text enters as UTF-8 and is turned into wide strings before it reaches Windows.
 */
#pragma once
// What the Windows tests share: a scratch folder with a non-ASCII name, the helper program,
// environment and registry values set for one test and put back after it.

#include <atomic>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

#include "framework/files.hpp"
#include "platform/windows/win_text.hpp"

namespace velq::wintest {

namespace fs = std::filesystem;
using platform::win::widen;

inline fs::path utf8_path(std::string_view text) { return files::path_from_utf8(text); }

// A fresh folder under the temporary folder, removed with everything in it.
class Scratch {
public:
    // The process id keeps test programs running side by side apart, and the counter separates
    // folders within one process: process 4120 gets names ending in 4120-0, then 4120-1.
    Scratch() {
        static std::atomic<int> counter{0};
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        path_ = fs::path(temp) /
                utf8_path("velq тест " + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++));
        fs::create_directories(path_);
    }
    // A copy would remove the folder while the other object still uses it.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() {
        // The error_code overload keeps a failed removal, such as of a file still in use, from
        // being reported as an exception out of a destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(std::string_view utf8) const { return path_ / utf8_path(utf8); }

private:
    fs::path path_;
};

// The helper program built beside the test program.
inline fs::path helper_path() {
    // Starting from the test program's own path makes the result independent of the current
    // directory.
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return fs::path(self).parent_path() / L"velq_windows_helper.exe";
}

// The helper program started with `args`, its standard input and output on pipes of ours.
class HelperProcess {
public:
    explicit HelperProcess(const std::vector<std::string>& args) {
        // Both ends of each pipe start out inheritable; the two ends kept here are taken out again
        // below. Otherwise the child would hold a writer to its own input and never see it end.
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE in_read, out_write;
        CreatePipe(&in_read, &in_write_, &sa, 0);
        CreatePipe(&out_read_, &out_write, &sa, 0);
        SetHandleInformation(in_write_, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(out_read_, HANDLE_FLAG_INHERIT, 0);
        std::wstring line = L"\"" + helper_path().wstring() + L"\"";
        // Quotes keep an argument with spaces whole: {"sleep", "60"} adds "sleep" "60" after the
        // quoted program path.
        for (const auto& a : args) line += L" \"" + widen(a) + L"\"";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = in_read;
        si.hStdOutput = out_write;
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        PROCESS_INFORMATION pi{};
        // CreateProcessW may write into the command line, hence the mutable buffer, and handle
        // inheritance must be on for the pipe ends to reach the child.
        if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                           &pi)) {
            process_ = pi.hProcess;
            pid_ = pi.dwProcessId;
            CloseHandle(pi.hThread);
        }
        // The child has its own copies by now. Keeping out_write open here would leave read_line()
        // waiting after the child has ended; closing it also makes read_line() return empty when
        // the start failed.
        CloseHandle(in_read);
        CloseHandle(out_write);
    }
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;
    ~HelperProcess() {
        // Closing the input first lets a helper that waits on it finish by itself; one still
        // running after five seconds is terminated.
        close_input();
        if (process_ && WaitForSingleObject(process_, 5000) != WAIT_OBJECT_0) TerminateProcess(process_, 1);
        if (process_) CloseHandle(process_);
        CloseHandle(out_read_);
    }

    bool started() const { return process_ != nullptr; }
    DWORD pid() const { return pid_; }
    // The handle stays owned by this object and is closed with it.
    HANDLE handle() const { return process_; }

    // One line of its standard output, without the line feed; empty at the end.
    std::string read_line() {
        // Reading byte by byte leaves whatever follows the line feed in the pipe for the next
        // call. The call blocks until a line or the end arrives, and an empty line looks the same
        // as the end.
        std::string line;
        char c;
        DWORD got = 0;
        while (ReadFile(out_read_, &c, 1, &got, nullptr) && got == 1 && c != '\n') line.push_back(c);
        return line;
    }
    void close_input() {
        if (in_write_) CloseHandle(in_write_);
        // Clearing the handle lets the destructor call this again after a test already has.
        in_write_ = nullptr;
    }
    // Whether it ended within `ms`.
    bool ended_within(DWORD ms) const { return WaitForSingleObject(process_, ms) == WAIT_OBJECT_0; }

private:
    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
    HANDLE in_write_ = nullptr;
    HANDLE out_read_ = nullptr;
};

// An environment variable of the process set for one scope (nullopt removes it).
class ScopedEnv {
public:
    ScopedEnv(std::wstring name, const std::optional<std::wstring>& value) : name_(std::move(name)) {
        wchar_t buffer[32768];
        DWORD n = GetEnvironmentVariableW(name_.c_str(), buffer, 32768);
        // A length of zero alone does not count as absent; the error code must say so too. An
        // empty old_ means the variable is removed again at the end.
        if (n > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND) old_ = std::wstring(buffer, n);
        SetEnvironmentVariableW(name_.c_str(), value ? value->c_str() : nullptr);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() { SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }

private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};

// Registry values under one key, read and written as the tests need them.
struct RegValue {
    // The type tells which of the two fields holds the data. A default RegValue has empty text and
    // 0, which tests use through value_or for a missing value.
    DWORD type = REG_NONE;
    std::wstring text;  // REG_SZ, REG_EXPAND_SZ
    DWORD dword = 0;    // REG_DWORD
};

// Asks for the size first, then for the data. RRF_NOEXPAND keeps references such as %USERPROFILE%
// unexpanded, so a restored value has its original text.
inline std::optional<RegValue> read_reg(HKEY root, const std::wstring& key, const std::wstring& name) {
    DWORD type = 0, size = 0;
    if (RegGetValueW(root, key.c_str(), name.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    // The size is in bytes: a DWORD's 4 bytes give 2 + 1 = 3 wide characters, the extra one being
    // a terminator.
    std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
    if (RegGetValueW(root, key.c_str(), name.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type, buffer.data(), &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    RegValue value{type, {}, 0};
    if (type == REG_DWORD) {
        std::memcpy(&value.dword, buffer.data(), sizeof(DWORD));
    } else {
        value.text.assign(buffer.c_str());
    }
    return value;
}

inline void write_reg_dword(HKEY root, const std::wstring& key, const std::wstring& name, DWORD value) {
    RegSetKeyValueW(root, key.c_str(), name.c_str(), REG_DWORD, &value, sizeof value);
}

inline void write_reg_text(HKEY root, const std::wstring& key, const std::wstring& name, const std::wstring& value,
                           DWORD type = REG_SZ) {
    RegSetKeyValueW(root, key.c_str(), name.c_str(), type, value.c_str(),
                    static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

inline void delete_reg(HKEY root, const std::wstring& key, const std::wstring& name) {
    RegDeleteKeyValueW(root, key.c_str(), name.c_str());
}

// A registry value put back (or removed) when the scope ends.
class ScopedRegValue {
public:
    ScopedRegValue(HKEY root, std::wstring key, std::wstring name)
        : root_(root), key_(std::move(key)), name_(std::move(name)), old_(read_reg(root_, key_, name_)) {}
    ScopedRegValue(const ScopedRegValue&) = delete;
    ScopedRegValue& operator=(const ScopedRegValue&) = delete;
    ~ScopedRegValue() {
        if (!old_) {
            delete_reg(root_, key_, name_);
        } else if (old_->type == REG_DWORD) {
            write_reg_dword(root_, key_, name_, old_->dword);
        } else {
            // Passing the old type keeps a REG_EXPAND_SZ value from coming back as plain REG_SZ.
            write_reg_text(root_, key_, name_, old_->text, old_->type);
        }
    }

private:
    HKEY root_;
    std::wstring key_;
    std::wstring name_;
    // Must stay declared last: it is initialized by read_reg from the three members above, after
    // the constructor's arguments have been moved into them.
    std::optional<RegValue> old_;
};

}  // namespace velq::wintest
