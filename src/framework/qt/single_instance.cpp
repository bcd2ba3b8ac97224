/*
 * Supplies the parts a single-instance guard is built from: the message a later launch sends, the
 * name and folder under which the first one is found, and the check of the peer's user. Encoding
 * and decoding mirror each other through the same big-endian helpers, so a change to the body's
 * layout must be made in both. The folder check relies on file ownership and mode bits, and on
 * Linux the peer check uses socket credentials. Nothing here keeps state between calls.
 */
#include "framework/qt/single_instance.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>

#include <system_error>

#ifndef _WIN32
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "framework/files.hpp"

namespace velq::shell {
namespace {

constexpr std::string_view kMagic = "VQSI";

// Each cast keeps the low 8 bits, so 0x00000102 is written as 00 00 01 02 whatever the machine's
// byte order.
void put_u32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

// The caller must supply at least 4 bytes. Going through unsigned char stops a byte of 0x80 or
// more from being sign-extended into the higher ones.
std::uint32_t get_u32(std::string_view in) {
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

void put_text(std::string& out, std::string_view text) {
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

// Consumes a message body from the front. It holds a view, so the buffer must outlive it, while
// the strings it returns are copies.
class Reader {
public:
    explicit Reader(std::string_view body) : rest_(body) {}

    std::expected<std::uint32_t, std::string> u32() {
        if (rest_.size() < 4) return std::unexpected(std::string("truncated instance message"));
        auto v = get_u32(rest_);
        rest_.remove_prefix(4);
        return v;
    }

    std::expected<std::string, std::string> text() {
        auto n = u32();
        if (!n) return std::unexpected(n.error());
        // The length comes from the peer and is compared with what is left before any bytes are
        // taken.
        if (*n > rest_.size()) return std::unexpected(std::string("truncated instance message"));
        std::string value(rest_.substr(0, *n));
        rest_.remove_prefix(*n);
        return value;
    }

    bool done() const { return rest_.empty(); }
    std::size_t remaining() const { return rest_.size(); }

private:
    std::string_view rest_;
};

bool key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

}  // namespace

std::expected<std::string, std::string> encode_instance_message(const InstanceMessage& message) {
    std::string body;
    put_u32(body, static_cast<std::uint32_t>(message.args.size()));
    // The 12 is three 4-byte fields: the argument count and the length prefixes of the folder and
    // the token. Summing first refuses an oversized launch before its texts are copied.
    std::size_t total = 12 + message.cwd.size() + message.activation_token.size();
    for (const auto& arg : message.args) total += 4 + arg.size();
    if (total > kMaxInstanceMessage) {
        return std::unexpected(std::string("arguments too large to hand to the running instance"));
    }
    for (const auto& arg : message.args) put_text(body, arg);
    put_text(body, message.cwd);
    // Without a token the body is the older form, which every running release takes.
    if (!message.activation_token.empty()) put_text(body, message.activation_token);
    if (body.size() > kMaxInstanceMessage) {
        return std::unexpected(std::string("arguments too large to hand to the running instance"));
    }
    std::string framed(kMagic);
    put_u32(framed, static_cast<std::uint32_t>(body.size()));
    framed += body;
    return framed;
}

std::expected<std::optional<InstanceMessage>, std::string> decode_instance_message(std::string_view buffer) {
    // Compares as much of the magic as has arrived, so a wrong peer is refused from its first
    // differing byte, while "VQ" alone still counts as incomplete.
    std::size_t have_magic = std::min(buffer.size(), kMagic.size());
    if (buffer.substr(0, have_magic) != kMagic.substr(0, have_magic)) {
        return std::unexpected(std::string("not an instance message"));
    }
    if (buffer.size() < 8) return std::optional<InstanceMessage>();
    std::uint32_t length = get_u32(buffer.substr(4));
    // Checked before waiting for the body, so a huge announced length ends in an error and not in
    // endless buffering.
    if (length > kMaxInstanceMessage) return std::unexpected(std::string("instance message too large"));
    // One argument "a" with folder "/" and no token makes a body of 4 + 5 + 5 = 14 bytes, so 22
    // are needed in all. Bytes past the frame are not looked at.
    if (buffer.size() < 8 + static_cast<std::size_t>(length)) return std::optional<InstanceMessage>();

    Reader reader(buffer.substr(8, length));
    auto count = reader.u32();
    if (!count) return std::unexpected(count.error());
    // Each argument takes at least its 4-byte length.
    if (*count > reader.remaining() / 4) return std::unexpected(std::string("truncated instance message"));
    InstanceMessage message;
    message.args.reserve(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto arg = reader.text();
        if (!arg) return std::unexpected(arg.error());
        message.args.push_back(std::move(*arg));
    }
    auto cwd = reader.text();
    if (!cwd) return std::unexpected(cwd.error());
    message.cwd = std::move(*cwd);
    // Whether a token follows is told only by bytes being left over; anything after the token is
    // an error.
    if (!reader.done()) {
        auto token = reader.text();
        if (!token) return std::unexpected(token.error());
        message.activation_token = std::move(*token);
    }
    if (!reader.done()) return std::unexpected(std::string("trailing bytes in instance message"));
    return std::optional<InstanceMessage>(std::move(message));
}

std::string instance_key(std::string_view identifier, std::string_view user) {
    // FNV-1a over both inputs, separated so that ("ab","c") and ("a","bc") differ.
    std::uint64_t hash = 14695981039346656037ull;
    auto mix = [&](std::string_view part) {
        for (unsigned char c : part) {
            hash ^= c;
            hash *= 1099511628211ull;
        }
        // Marks the end of a part with 0xff, a byte that does not occur in valid UTF-8 text.
        hash ^= 0xff;
        hash *= 1099511628211ull;
    };
    mix(identifier);
    mix(user);

    // Replaces byte by byte, so "my app" becomes "my_app" and a two-byte UTF-8 letter becomes
    // "__". Different names can meet here; the hash suffix tells them apart.
    auto clean = [](std::string_view part, std::size_t limit) {
        std::string out;
        for (char c : part.substr(0, limit)) out.push_back(key_char(c) ? c : '_');
        return out;
    };
    static constexpr char kHex[] = "0123456789abcdef";
    std::string suffix;
    // Shifts 60 down to 32 give the top 32 bits as 8 hex digits. With the cuts at 48 and 32 the
    // key is at most 90 characters, which matters because socket paths have a short limit.
    for (int shift = 60; shift >= 32; shift -= 4) suffix.push_back(kHex[(hash >> shift) & 0xf]);
    return clean(identifier, 48) + "-" + clean(user, 32) + "-" + suffix;
}

std::string launch_activation_token(const EnvLookup& env) {
    for (std::string_view name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        // An empty value counts as unset, so the second name is still tried.
        if (auto value = env(name); value && !value->empty()) return *value;
    }
    return {};
}

std::string current_user_name() {
#ifdef _WIN32
    if (const char* name = std::getenv("USERNAME"); name != nullptr && *name) return name;
    return "user";
#else
    uid_t uid = getuid();
    // A user id may have no account entry, in which case its number serves as the name. The entry
    // lies in storage that getpwuid reuses, so the name is copied on return.
    if (passwd* entry = getpwuid(uid); entry != nullptr && entry->pw_name != nullptr) {
        return entry->pw_name;
    }
    return std::to_string(uid);
#endif
}

namespace {

#ifndef _WIN32
namespace fs = std::filesystem;

enum class Privacy { Private, Missing, Foreign, Open };

// A folder (not a link) of this user's, and whether others can reach it.
Privacy privacy_of(const fs::path& dir) {
    // lstat looks at the link itself, so a link to a folder is Foreign even if its target is ours.
    // Any failure of the call reads as Missing.
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) return Privacy::Missing;
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return Privacy::Foreign;
    // The mask 077 covers group and others: 0700 gives 0, hence Private, while 0750 leaves 050,
    // hence Open.
    return (info.st_mode & 077) == 0 ? Privacy::Private : Privacy::Open;
}

std::optional<fs::path> absolute_value(const EnvLookup& env, std::string_view name) {
    auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    fs::path path = files::path_from_utf8(*value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}
#endif

}  // namespace

std::expected<std::filesystem::path, std::string> instance_dir(std::string_view identifier, const EnvLookup& env) {
#ifdef _WIN32
    (void)identifier;
    (void)env;
    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected("single instance: no temporary folder: " + ec.message());
    return temp;
#else
    // A runtime folder that fails the test is passed over and left unchanged; its mode is not
    // repaired as the fallback's is.
    if (auto runtime = absolute_value(env, "XDG_RUNTIME_DIR"); runtime && privacy_of(*runtime) == Privacy::Private) {
        return *runtime;
    }
    std::optional<fs::path> cache = absolute_value(env, "XDG_CACHE_HOME");
    if (!cache) {
        auto home = absolute_value(env, "HOME");
        if (!home)
            return std::unexpected(std::string("single instance: neither XDG_RUNTIME_DIR nor an absolute HOME is set"));
        cache = *home / ".cache";
    }
    const fs::path dir = *cache / files::path_from_utf8(identifier) / "run";
    if (std::error_code failed = files::create_private_dirs(dir)) {
        return std::unexpected("single instance: cannot create " + dir.string() + ": " + failed.message());
    }
    // Creating the folder is not proof enough, as it may have existed before with another owner or
    // mode, so it is examined again.
    switch (privacy_of(dir)) {
        case Privacy::Private: return dir;
        case Privacy::Open:
            // Checked once more after chmod, so the path is returned only if it is still our own
            // folder and now closed to others.
            if (::chmod(dir.c_str(), 0700) == 0 && privacy_of(dir) == Privacy::Private) return dir;
            break;
        case Privacy::Missing:
        case Privacy::Foreign: break;
    }
    return std::unexpected("single instance: " + dir.string() + " is not a private folder of this user");
#endif
}

bool peer_is_this_user(std::intptr_t socket_descriptor) {
#ifdef __linux__
    struct ucred peer {};
    socklen_t size = sizeof peer;
    // If the credentials cannot be read, the peer counts as a stranger. The effective user id is
    // compared, as in the folder check.
    if (::getsockopt(static_cast<int>(socket_descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
    return peer.uid == ::geteuid();
#else
    (void)socket_descriptor;
    return true;
#endif
}

}  // namespace velq::shell
