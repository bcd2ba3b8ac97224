/*
 * Makes the two connected ends of a view channel and lets one be passed to a child by number. The
 * parent uses make_endpoint_pair() and argument(); the child gives the text after the prefix to
 * adopt(), which checks it and takes over the end. Moving or releasing an end leaves the invalid
 * value behind, so reset() on the old owner closes nothing.
 */
#include "framework/view_host/endpoint.hpp"

#include <atomic>
#include <charconv>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace velq::view_host {

#ifdef _WIN32
NativeHandle Endpoint::invalid() { return INVALID_HANDLE_VALUE; }
// Both values count as no handle, since Win32 calls report failure with one or the other.
bool Endpoint::valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
void Endpoint::reset() {
    if (valid()) CloseHandle(handle_);
    handle_ = invalid();
}
std::intptr_t Endpoint::number() const { return reinterpret_cast<std::intptr_t>(handle_); }
#else
NativeHandle Endpoint::invalid() { return -1; }
bool Endpoint::valid() const { return handle_ >= 0; }
void Endpoint::reset() {
    if (valid()) ::close(handle_);
    handle_ = invalid();
}
std::intptr_t Endpoint::number() const { return handle_; }
#endif

Endpoint& Endpoint::operator=(Endpoint&& other) noexcept {
    if (this != &other) {
        // Closes the end held so far before taking the other's; the self check keeps an end from
        // being closed by its own assignment.
        reset();
        handle_ = other.release();
    }
    return *this;
}

NativeHandle Endpoint::release() {
    NativeHandle h = handle_;
    handle_ = invalid();
    return h;
}

// Descriptor 7 gives `--channel=7`; this object still owns the end afterwards.
std::string Endpoint::argument() const { return std::string(kChannelArgument) + std::to_string(number()); }

std::expected<Endpoint, std::string> Endpoint::adopt(std::string_view text) {
    long long n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole text must be a number above zero: `7` passes, while `7x`, an empty text, `0` and a
    // number too large for long long are refused.
    if (ec != std::errc() || end != text.data() + text.size() || n <= 0) {
        return std::unexpected("`" + std::string(text) + "` names no channel");
    }
#ifdef _WIN32
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(n));
    DWORD flags = 0;
    if (!GetHandleInformation(h, &flags)) return std::unexpected("channel " + std::string(text) + " is not open");
    // Not passed on to whatever this process starts in turn.
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    return Endpoint(h);
#else
    // Beyond the range of int the cast below would change the number and could name another
    // descriptor.
    if (n > 0x7fffffff) return std::unexpected("`" + std::string(text) + "` names no channel");
    const int fd = static_cast<int>(n);
    if (::fcntl(fd, F_GETFD) < 0) return std::unexpected("channel " + std::string(text) + " is not open");
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return Endpoint(fd);
#endif
}

std::expected<EndpointPair, std::string> make_endpoint_pair() {
#ifdef _WIN32
    static std::atomic<unsigned> counter{0};
    const std::wstring name = L"\\\\.\\pipe\\velquarrine-view-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(++counter) + L"-" + std::to_wstring(GetTickCount64());
    // One instance, created first by this process: once this process has connected to it,
    // nobody else can.
    HANDLE server = CreateNamedPipeW(name.c_str(),
                                     PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                     64 * 1024, 64 * 1024, 0, nullptr);
    if (server == INVALID_HANDLE_VALUE) return std::unexpected(std::system_category().message(GetLastError()));
    // Owned from here on, so the early return below closes the server end.
    Endpoint program(server);
    HANDLE client = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    if (client == INVALID_HANDLE_VALUE) return std::unexpected(std::system_category().message(GetLastError()));
    Endpoint view(client);
    return EndpointPair{std::move(program), std::move(view)};
#else
    int fds[2];
    // SOCK_CLOEXEC marks both ends at creation, leaving no moment in which a child started by
    // another thread could inherit them across exec.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return std::unexpected(std::system_category().message(errno));
    }
    return EndpointPair{Endpoint(fds[0]), Endpoint(fds[1])};
#endif
}

}  // namespace velq::view_host
