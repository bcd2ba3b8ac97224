/*
 * Turns payloads into length-prefixed frames and cuts a byte stream back into payloads. Feed the
 * bytes, then call next() until it gives nothing; at_end() is for after that, since it would count
 * a whole frame left in the buffer as cut short. A length over the limit is final: the decoder
 * drops what it holds and ignores further bytes.
 */
#include "framework/view_host/frame.hpp"

#include <fmt/format.h>

namespace velq::view_host {

ChannelError closed_error() { return {ChannelErrorKind::Closed, "the view channel was closed by its peer"}; }

ChannelError io_error(std::string_view what) {
    return {ChannelErrorKind::Io, fmt::format("the view channel failed: {}", what)};
}

ChannelError malformed_error(std::string_view why) {
    return {ChannelErrorKind::Malformed, fmt::format("a view channel message could not be read: {}", why)};
}

std::string encode_frame(std::string_view payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string out;
    out.reserve(kFrameHeader + payload.size());
    // Lowest byte first: a payload of 300 bytes (0x12c) gets the header 2c 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
    out.append(payload);
    return out;
}

namespace {

std::uint32_t read_length(std::string_view header) {
    std::uint32_t n = 0;
    // Goes from the last byte to the first; the unsigned cast keeps a byte of 0x80 or more from
    // sign-extending into the higher bits.
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(header[static_cast<std::size_t>(i)]);
    return n;
}

}  // namespace

void FrameDecoder::feed(std::string_view bytes) {
    if (failed_) return;
    // Drop what earlier frames used before the buffer grows again.
    if (start_ > 0 && start_ >= pending_.size() / 2) {
        pending_.erase(0, start_);
        start_ = 0;
    }
    pending_.append(bytes);
}

std::expected<std::optional<std::string>, ChannelError> FrameDecoder::next() {
    if (failed_) return std::unexpected(*failed_);
    const std::string_view rest = std::string_view(pending_).substr(start_);
    if (rest.size() < kFrameHeader) return std::nullopt;
    const std::uint32_t length = read_length(rest.substr(0, kFrameHeader));
    // Checked before the payload has arrived, so a huge length is refused without buffering
    // towards it.
    if (length > max_frame_) {
        failed_ = ChannelError{ChannelErrorKind::TooLarge,
                               fmt::format("a view channel message of {} bytes is over the limit of {} bytes", length,
                                           max_frame_)};
        pending_.clear();
        start_ = 0;
        return std::unexpected(*failed_);
    }
    if (rest.size() - kFrameHeader < length) return std::nullopt;
    std::string payload(rest.substr(kFrameHeader, length));
    start_ += kFrameHeader + length;
    if (start_ == pending_.size()) {
        pending_.clear();
        start_ = 0;
    }
    return payload;
}

ChannelError FrameDecoder::at_end() const {
    if (failed_) return *failed_;
    const std::string_view rest = std::string_view(pending_).substr(start_);
    if (rest.empty()) return closed_error();
    // With 6 bytes held of a frame whose length is 10, the error says 6 of 14; with 2 bytes it
    // says 2 of 4, as the length is not known yet.
    const std::size_t want = rest.size() < kFrameHeader ? kFrameHeader : kFrameHeader + read_length(rest.substr(0, 4));
    return {ChannelErrorKind::CutShort,
            fmt::format("the view channel ended inside a message: {} of {} bytes", rest.size(), want)};
}

}  // namespace velq::view_host
