// Windows process and socket queries through PowerShell and taskkill, run without a console
// window, by their full path under the system folder and with only their output pipes
// inherited. Every run has a time limit: a hung query must not hold the core's start forever.

#include "platform/powershell_scripts.hpp"
#include "platform/system_queries.hpp"

#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <windows.h>

#include "platform/windows/win_text.hpp"

namespace velq::platform {
namespace {

constexpr DWORD kQueryTimeoutMs = 15000;

using win::widen;

std::string last_error_text() { return std::system_category().message(static_cast<int>(GetLastError())); }

void drain(HANDLE pipe, std::string* into) {
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got > 0) into->append(buf, got);
}

// The folder of the system's own programs (System32), never the program's nor the current
// folder: a powershell.exe planted there must not run in place of the system's.
std::expected<std::wstring, std::string> system_folder() {
    std::wstring dir(MAX_PATH, L'\0');
    for (;;) {
        UINT n = GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
        if (n == 0) return std::unexpected("GetSystemDirectoryW: " + last_error_text());
        if (n < dir.size()) {
            dir.resize(n);
            return dir;
        }
        dir.resize(n);
    }
}

// Closes a handle when it goes.
struct OwnedHandle {
    HANDLE h = nullptr;
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE handle) : h(handle) {}
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { reset(); }
    void reset() {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = nullptr;
    }
};

// `tool` is a path under the system folder ("taskkill.exe"). It is started by its full path as
// the application name, hidden, and inherits only the two pipe ends it writes its output to.
ToolResult run_hidden(const std::wstring& tool, const std::string& display_name, const std::vector<std::string>& args) {
    auto dir = system_folder();
    if (!dir) return std::unexpected(dir.error());
    const std::wstring application = *dir + L"\\" + tool;
    std::string line = quote_windows_arg(display_name);
    for (const auto& a : args) line += " " + quote_windows_arg(a);
    std::wstring wline = widen(line);

    // Made non-inheritable, so that no other child started meanwhile gets them; the two ends
    // the child writes to become inheritable only for its own start, whose handle list names them.
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    if (!CreatePipe(&out_read, &out_write, nullptr, 0)) return std::unexpected(last_error_text());
    OwnedHandle out_read_owner(out_read), out_write_owner(out_write);
    if (!CreatePipe(&err_read, &err_write, nullptr, 0)) return std::unexpected(last_error_text());
    OwnedHandle err_read_owner(err_read), err_write_owner(err_write);
    SetHandleInformation(out_write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    SetHandleInformation(err_write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

    // Only these handles are passed on, whatever else of this process is inheritable.
    HANDLE inherited[] = {out_write, err_write};
    SIZE_T attr_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<unsigned char> attr_buffer(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buffer.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return std::unexpected(last_error_text());
    struct AttrListOwner {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~AttrListOwner() { DeleteProcThreadAttributeList(list); }
    } attr_owner{attrs};
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                   nullptr)) {
        return std::unexpected(last_error_text());
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nullptr;
    si.StartupInfo.hStdOutput = out_write;
    si.StartupInfo.hStdError = err_write;
    si.lpAttributeList = attrs;
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessW(application.c_str(), wline.data(), nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, dir->c_str(), &si.StartupInfo,
                             &pi);
    std::string start_error = ok ? std::string() : last_error_text();
    // The child holds its own copies; ours must go so that the reads end with the child.
    out_write_owner.reset();
    err_write_owner.reset();
    if (!ok) return std::unexpected(start_error);

    ToolOutput result;
    std::thread out_reader(drain, out_read, &result.out);
    std::thread err_reader(drain, err_read, &result.err);
    if (WaitForSingleObject(pi.hProcess, kQueryTimeoutMs) == WAIT_TIMEOUT) {
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, INFINITE);
        out_reader.join();
        err_reader.join();
        result.exit_code = -1;
        result.err = "did not finish within 15 seconds";
    } else {
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        out_reader.join();
        err_reader.join();
        result.exit_code = static_cast<int>(code);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return result;
}

ToolResult run_powershell(const std::string& script) {
    return run_hidden(L"WindowsPowerShell\\v1.0\\powershell.exe", "powershell.exe",
                      {"-NoProfile", "-NonInteractive", "-Command", script});
}

class WindowsSystemQueries final : public SystemQueries {
public:
    ToolResult list_core_processes() override { return run_powershell(core_listing_script()); }

    ToolResult force_kill(std::uint32_t pid) override {
        return run_hidden(L"taskkill.exe", "taskkill.exe", {"/PID", std::to_string(pid), "/F"});
    }

    ToolResult find_socket_owners(SocketProtocol protocol, std::uint16_t port, const std::string& address) override {
        const char* cmdlet = protocol == SocketProtocol::Tcp ? "Get-NetTCPConnection -State Listen"
                                                             : "Get-NetUDPEndpoint";
        return run_powershell(socket_owner_script(cmdlet, port, address));
    }

    ToolResult stop_proxy_core(std::uint32_t pid, const std::string& expected_name) override {
        return run_powershell(identity_stop_script(pid, expected_name));
    }
};

}  // namespace

SystemQueries& system_queries() {
    static WindowsSystemQueries queries;
    return queries;
}

}  // namespace velq::platform
