#pragma once
// Single-instance guard: the first launch of an application (per user) owns a lock and a local
// socket in a folder only that user can reach; a later launch hands its arguments and working
// directory over and ends. Each side checks that the other runs as the same user.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/qt/paths.hpp"

namespace velq::shell {

struct InstanceMessage {
    std::vector<std::string> args;  // the second launch's arguments, program name excluded
    std::string cwd;
    // The launcher's token for raising our window (XDG_ACTIVATION_TOKEN on Wayland,
    // DESKTOP_STARTUP_ID on X11); empty when it gave none.
    std::string activation_token;

    bool operator==(const InstanceMessage&) const = default;
};

// Largest message accepted; a launch with more argument bytes is refused rather than cut.
inline constexpr std::size_t kMaxInstanceMessage = 1 << 20;

// Framed form: "VQSI", a 4-byte big-endian body length, then the body: argument count, each
// argument, the working directory and the activation token as 4-byte big-endian length + raw
// bytes. A body that ends after the working directory has no token: an older release's launch,
// or one without a token (encoded so, as older releases take only that form).
std::expected<std::string, std::string> encode_instance_message(const InstanceMessage& message);

// Reads one framed message from the start of `buffer`. nullopt: more bytes are needed.
// An error means the peer is not a launch of this application; the connection is dropped.
std::expected<std::optional<InstanceMessage>, std::string> decode_instance_message(std::string_view buffer);

// Name of the lock and of the local socket for this application and user: only
// [A-Za-z0-9._-] characters, with a hash of the raw inputs so that distinct pairs stay apart.
std::string instance_key(std::string_view identifier, std::string_view user);

// The token a launcher handed this process for raising its window: XDG_ACTIVATION_TOKEN, else
// DESKTOP_STARTUP_ID; empty when neither is set. Read before the toolkit starts, which takes
// the X11 one out of the environment.
std::string launch_activation_token(const EnvLookup& env);

// The current user's name (login name or numeric id) for instance_key.
std::string current_user_name();

// Folder of the lock and the socket, which only this user can reach, so no other user can
// take the names first (and so block our start, or receive our launch's arguments and
// working folder). Linux: $XDG_RUNTIME_DIR when it is an absolute folder of this user's with
// no access for group or others; else `<$XDG_CACHE_HOME or $HOME/.cache>/<identifier>/run`,
// made 0700 (an existing one of this user's is brought back to 0700). A fallback folder that
// is a link or belongs to someone else is an error: "single instance: {path} is not a private
// folder of this user". Windows: the user's own temporary folder.
std::expected<std::filesystem::path, std::string> instance_dir(std::string_view identifier, const EnvLookup& env);

// Whether the peer of a connected local socket runs as this process's user (Linux: its
// credentials; elsewhere the named pipe's own access rules decide, so true).
bool peer_is_this_user(std::intptr_t socket_descriptor);

}  // namespace velq::shell
