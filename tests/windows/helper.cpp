// The child the Windows tests start. Its role comes from its first argument:
//   lines <code> <args...>  prints "one", "two" and each argument as "arg:<text>" to standard
//                           output, "bad" to standard error, then "tail" without a line feed,
//                           and exits with <code>
//   sleep <seconds>         prints "up", then sleeps
//   hold <tcp|udp> <v4|v6> <port>  binds 127.0.0.1 or ::1 with the default options, prints
//                           "ready", and holds the port until standard input ends
// Copied as powershell.exe it stands in for PowerShell: it prints its fourth argument (the
// script) to standard output byte for byte and its first three joined by "|" to standard
// error; VELQ_STANDIN_POWERSHELL=hang makes it sleep a minute first.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include <fcntl.h>
#include <io.h>

namespace {

std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

void put(FILE* stream, const std::string& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}

int powershell(const std::vector<std::wstring>& args) {
    wchar_t mode[16] = L"";
    GetEnvironmentVariableW(L"VELQ_STANDIN_POWERSHELL", mode, 16);
    if (std::wcscmp(mode, L"hang") == 0) Sleep(60000);
    std::string head;
    for (std::size_t i = 1; i < args.size() && i < 4; ++i) head += (i > 1 ? "|" : "") + utf8(args[i]);
    put(stderr, head);
    if (args.size() > 4) put(stdout, utf8(args[4]));
    return args.size() == 5 ? 0 : 2;
}

int hold(const std::vector<std::wstring>& args) {
    if (args.size() < 5) return 2;
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    const bool tcp = args[2] == L"tcp", v6 = args[3] == L"v6";
    const auto port = static_cast<u_short>(std::wcstoul(args[4].c_str(), nullptr, 10));
    SOCKET s = socket(v6 ? AF_INET6 : AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    sockaddr_storage storage{};
    int len = 0;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    if (bind(s, reinterpret_cast<sockaddr*>(&storage), len) != 0 || (tcp && listen(s, 1) != 0)) {
        put(stdout, "bind failed\n");
        return 1;
    }
    put(stdout, "ready\n");
    char c;
    while (std::fread(&c, 1, 1, stdin) == 1) {
    }
    closesocket(s);
    return 0;
}

}  // namespace

int main() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::wstring> args(argv, argv + count);
    LocalFree(argv);

    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const wchar_t* name = std::wcsrchr(self, L'\\');
    if (name && _wcsicmp(name + 1, L"powershell.exe") == 0) return powershell(args);

    if (args.size() < 2) return 2;
    if (args[1] == L"lines" && args.size() >= 3) {
        put(stdout, "one\ntwo\n");
        for (std::size_t i = 3; i < args.size(); ++i) put(stdout, "arg:" + utf8(args[i]) + "\n");
        put(stderr, "bad\n");
        put(stdout, "tail");
        return static_cast<int>(std::wcstol(args[2].c_str(), nullptr, 10));
    }
    if (args[1] == L"sleep" && args.size() >= 3) {
        put(stdout, "up\n");
        Sleep(static_cast<DWORD>(std::wcstoul(args[2].c_str(), nullptr, 10)) * 1000);
        return 0;
    }
    if (args[1] == L"hold") return hold(args);
    return 2;
}
