// Windows process and socket queries through PowerShell and taskkill, run without a console
// window. Every run has a time limit: a hung query must not hold the core's start forever.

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

ToolResult run_hidden(const std::string& program, const std::vector<std::string>& args) {
    std::string line = quote_windows_arg(program);
    for (const auto& a : args) line += " " + quote_windows_arg(a);
    std::wstring wline = widen(line);

    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    if (!CreatePipe(&out_read, &out_write, &sa, 0) || !CreatePipe(&err_read, &err_write, &sa, 0)) {
        return std::unexpected(last_error_text());
    }
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = out_write;
    si.hStdError = err_write;
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessW(nullptr, wline.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                             &pi);
    std::string start_error = ok ? std::string() : last_error_text();
    CloseHandle(out_write);
    CloseHandle(err_write);
    if (!ok) {
        CloseHandle(out_read);
        CloseHandle(err_read);
        return std::unexpected(start_error);
    }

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
    CloseHandle(out_read);
    CloseHandle(err_read);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return result;
}

ToolResult run_powershell(const std::string& script) {
    return run_hidden("powershell.exe", {"-NoProfile", "-NonInteractive", "-Command", script});
}

class WindowsSystemQueries final : public SystemQueries {
public:
    ToolResult list_core_processes() override { return run_powershell(core_listing_script()); }

    ToolResult force_kill(std::uint32_t pid) override {
        return run_hidden("taskkill.exe", {"/PID", std::to_string(pid), "/F"});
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
