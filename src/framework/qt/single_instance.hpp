#pragma once
// Single-instance guard: the first launch of an application (per user) owns a lock and a local
// socket; a later launch hands its arguments and working directory over and ends.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velq::shell {

struct InstanceMessage {
    std::vector<std::string> args;  // the second launch's arguments, program name excluded
    std::string cwd;

    bool operator==(const InstanceMessage&) const = default;
};

// Largest message accepted; a launch with more argument bytes is refused rather than cut.
inline constexpr std::size_t kMaxInstanceMessage = 1 << 20;

// Framed form: "VQSI", a 4-byte big-endian body length, then the body: argument count, each
// argument and the working directory as 4-byte big-endian length + raw bytes.
std::expected<std::string, std::string> encode_instance_message(const InstanceMessage& message);

// Reads one framed message from the start of `buffer`. nullopt: more bytes are needed.
// An error means the peer is not a launch of this application; the connection is dropped.
std::expected<std::optional<InstanceMessage>, std::string> decode_instance_message(std::string_view buffer);

// Name of the lock and of the local socket for this application and user: only
// [A-Za-z0-9._-] characters, with a hash of the raw inputs so that distinct pairs stay apart.
std::string instance_key(std::string_view identifier, std::string_view user);

// The current user's name (login name or numeric id) for instance_key.
std::string current_user_name();

}  // namespace velq::shell
