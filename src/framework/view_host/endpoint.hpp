#pragma once
// One end of the view channel as the system holds it: a descriptor of a Unix socket pair on
// Linux, a handle of a duplex pipe on Windows (a pipe of one instance whose other end this
// process opened at once, so no other process can take it). Neither end is ever inherited by a
// child on its own: the launcher passes the view's end to the one child it starts for it, and
// the child finds it by the number given after kChannelArgument.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velq::view_host {

#ifdef _WIN32
using NativeHandle = void*;
#else
using NativeHandle = int;
#endif

inline constexpr std::string_view kChannelArgument = "--channel=";

// Owns one end; closes it when dropped. Move-only.
class Endpoint {
public:
    Endpoint() = default;
    explicit Endpoint(NativeHandle handle) : handle_(handle) {}
    Endpoint(Endpoint&& other) noexcept : handle_(other.release()) {}
    Endpoint& operator=(Endpoint&& other) noexcept;
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;
    ~Endpoint() { reset(); }

    bool valid() const;
    NativeHandle get() const { return handle_; }
    NativeHandle release();
    void reset();

    // The end as the launcher passes it on (the descriptor or handle value).
    std::intptr_t number() const;
    // The argument that names this end to the child: kChannelArgument and the number.
    std::string argument() const;
    // Takes over the end a parent passed down, from the text after kChannelArgument. Errors:
    // "`{text}` names no channel" (not a number), "channel {n} is not open".
    static std::expected<Endpoint, std::string> adopt(std::string_view text);

private:
    NativeHandle handle_ = invalid();
    static NativeHandle invalid();
};

struct EndpointPair {
    Endpoint program;
    Endpoint view;
};

// A connected pair, both ends private to this process. Error: the system's reason.
std::expected<EndpointPair, std::string> make_endpoint_pair();

}  // namespace velq::view_host
