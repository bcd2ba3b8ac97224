#pragma once
// The framing of the view channel: each message is a 4-byte little-endian length and that many
// bytes. The decoder takes bytes as they come (any split) and hands out whole frames; a length
// above the limit, or a stream that ends inside a frame, is an error that ends the channel,
// since nothing after it can be trusted to start a frame. No I/O and no threads here.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velq::view_host {

// The largest frame either side accepts: a node list of thousands is a few MiB.
inline constexpr std::size_t kMaxFrame = 16 * 1024 * 1024;
inline constexpr std::size_t kFrameHeader = 4;

enum class ChannelErrorKind {
    Closed,     // the peer closed the channel between messages
    CutShort,   // the channel ended inside a message
    TooLarge,   // a length above the limit (or garbage read as a length)
    Malformed,  // a whole frame that is no message
    Io,         // the system refused a read or a write
};

struct ChannelError {
    ChannelErrorKind kind = ChannelErrorKind::Io;
    // "the view channel was closed by its peer"
    // "the view channel ended inside a message: {got} of {want} bytes"
    // "a view channel message of {n} bytes is over the limit of {limit} bytes"
    // "a view channel message could not be read: {why}"
    // "the view channel failed: {system message}"
    std::string message;
};

ChannelError closed_error();
ChannelError io_error(std::string_view what);
ChannelError malformed_error(std::string_view why);

// The frame for `payload` (header and bytes). The caller keeps payloads within the limit.
std::string encode_frame(std::string_view payload);

class FrameDecoder {
public:
    explicit FrameDecoder(std::size_t max_frame = kMaxFrame) : max_frame_(max_frame) {}

    // Takes the next bytes of the stream.
    void feed(std::string_view bytes);
    // The next whole frame's payload, nothing while one is incomplete, or the error of a length
    // over the limit (after which the decoder answers that error for good).
    std::expected<std::optional<std::string>, ChannelError> next();
    // The stream ended: Closed between frames, CutShort inside one.
    ChannelError at_end() const;

private:
    std::size_t max_frame_;
    std::string pending_;    // bytes of the frame in progress (header included)
    std::size_t start_ = 0;  // where the frame in progress begins in pending_
    std::optional<ChannelError> failed_;
};

}  // namespace velq::view_host
