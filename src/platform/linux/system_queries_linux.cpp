// Linux stand-in for the Windows process and socket queries: the same answers, read from
// /proc and carried out with signals.

#include "platform/system_queries.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include <arpa/inet.h>
#include <nlohmann/json.hpp>

#include "framework/text.hpp"

namespace velq::platform {
namespace {

namespace fs = std::filesystem;

// Reads to the end of the stream, because files in /proc report a size of 0.
std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A snapshot: processes may end before their entry is read, so users of the list must cope with
// failing reads.
std::vector<std::uint32_t> all_pids() {
    std::vector<std::uint32_t> pids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        // Only names made of digits are processes; "self" and "sys" are passed over, and stoul
        // gets nothing it would throw on.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        pids.push_back(static_cast<std::uint32_t>(std::stoul(name)));
    }
    return pids;
}

// Short process name, as a process listing shows it.
std::optional<std::string> process_name(std::uint32_t pid) {
    // The kernel cuts this name to 15 characters, so longer program names appear shortened.
    auto comm = read_file(fs::path("/proc") / std::to_string(pid) / "comm");
    if (!comm) return std::nullopt;
    if (!comm->empty() && comm->back() == '\n') comm->pop_back();
    return comm;
}

struct Stat {
    std::uint32_t ppid = 0;
    // In clock ticks since boot, so it can be compared between processes but is not a wall-clock
    // time.
    unsigned long long start_time = 0;
};

std::optional<Stat> process_stat(std::uint32_t pid) {
    auto text = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    if (!text) return std::nullopt;
    // The name field may hold blanks and parentheses; fields resume after the last ')'.
    auto close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Skips the parenthesis and the blank, so the first field read is number 3. For "42 (my (app))
    // S 7 ..." that is the state S, and field 4 gives the parent 7.
    std::istringstream rest(text->substr(close + 2));
    std::string field;
    Stat st;
    for (int index = 3; rest >> field; ++index) {
        if (index == 4) st.ppid = static_cast<std::uint32_t>(std::stoul(field));
        if (index == 22) {
            st.start_time = std::stoull(field);
            return st;
        }
    }
    // Text that ends before field 22 gives none, so a result has both members filled.
    return std::nullopt;
}

// The command line as Windows would report it: arguments joined by blanks, those holding a
// blank or tab in double quotes.
std::optional<std::string> command_line(std::uint32_t pid) {
    auto raw = read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
    // Kernel threads and zombies have an empty command line and yield none.
    if (!raw || raw->empty()) return std::nullopt;
    std::string out;
    std::size_t start = 0;
    // The arguments are separated by zero bytes: mihomo, -d and /my dir become mihomo -d "/my
    // dir". The zero after the last argument adds no empty one, as start then equals the size.
    while (start < raw->size()) {
        auto end = raw->find('\0', start);
        if (end == std::string::npos) end = raw->size();
        std::string arg = raw->substr(start, end - start);
        if (!out.empty()) out.push_back(' ');
        if (arg.find_first_of(" \t") != std::string::npos) out += "\"" + arg + "\"";
        else out += arg;
        start = end + 1;
    }
    return out;
}

bool is_core_process(std::uint32_t pid) {
    std::error_code ec;
    auto exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
    // A readable link settles the matter by the program's file name. The short name is used only
    // when the link cannot be read, for example for another user's process.
    if (!ec) return exe.filename() == "mihomo";
    auto name = process_name(pid);
    return name && *name == "mihomo";
}

struct SocketEntry {
    std::string address;  // standard text form
    std::uint16_t port;
    unsigned long inode;
};

// The kernel prints each 32-bit word of the address as a number in the machine's own byte order,
// so storing the parsed number restores the original bytes. On a little-endian machine 0100007F
// becomes the bytes 7F 00 00 01, which is 127.0.0.1. IPv6 has four such words, converted one at a
// time.
std::string hex_to_address(const std::string& hex) {
    char text[INET6_ADDRSTRLEN] = {};
    if (hex.size() == 8) {
        in_addr a{};
        a.s_addr = static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
        inet_ntop(AF_INET, &a, text, sizeof text);
    } else {
        in6_addr a{};
        for (int word = 0; word < 4; ++word) {
            auto v = static_cast<std::uint32_t>(
                std::stoul(hex.substr(static_cast<std::size_t>(word) * 8, 8), nullptr, 16));
            std::memcpy(reinterpret_cast<char*>(&a) + word * 4, &v, 4);
        }
        inet_ntop(AF_INET6, &a, text, sizeof text);
    }
    return text;
}

// Reads the IPv4 table and then the IPv6 one. A table that cannot be opened, as on a system
// without IPv6, adds no rows.
std::vector<SocketEntry> read_sockets(SocketProtocol protocol) {
    std::vector<SocketEntry> sockets;
    const char* files[2] = {protocol == SocketProtocol::Tcp ? "/proc/net/tcp" : "/proc/net/udp",
                            protocol == SocketProtocol::Tcp ? "/proc/net/tcp6" : "/proc/net/udp6"};
    for (const char* file : files) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream row(line);
            std::string slot, local, remote, state, queues, timer, retr, uid, timeout;
            unsigned long inode = 0;
            if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode))
                continue;
            // UDP has no listening state, so its rows are all kept.
            if (protocol == SocketProtocol::Tcp && state != "0A") continue;  // listening only
            auto colon = local.find(':');
            if (colon == std::string::npos) continue;
            sockets.push_back({hex_to_address(local.substr(0, colon)),
                               static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)), inode});
        }
    }
    return sockets;
}

// Looks through the open descriptors of each process for a link to this socket and returns the
// first holder, even if several processes share it. Folders that may not be read are passed over,
// so none can also mean a lack of rights.
std::optional<std::uint32_t> socket_owner(unsigned long inode) {
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    for (auto pid : all_pids()) {
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
            std::error_code link_ec;
            // A descriptor closed meanwhile yields an empty path, which does not match.
            if (fs::read_symlink(fd.path(), link_ec).string() == wanted) return pid;
        }
    }
    return std::nullopt;
}

bool names_proxy_core(const std::string& name) {
    // Six characters cover the longer prefix, so "Clash-Meta" is compared as "clash-" and matches.
    const std::string lower = text::ascii_lower(std::string_view(name).substr(0, 6));
    return lower.starts_with("clash") || lower.starts_with("mihomo");
}

class LinuxSystemQueries final : public SystemQueries {
public:
    ToolResult list_core_processes() override {
        auto rows = nlohmann::json::array();
        for (auto pid : all_pids()) {
            if (!is_core_process(pid)) continue;
            auto st = process_stat(pid);
            if (!st) continue;  // gone meanwhile
            bool parent_alive = false;
            // Orphans are handed to process 1, so that parent does not count as alive.
            if (st->ppid > 1) {
                auto parent = process_stat(st->ppid);
                // A parent cannot be younger than its child. If the child started at tick 500 and
                // the process with the parent's number at 900, the number was reused and the real
                // parent is gone.
                parent_alive = parent && parent->start_time <= st->start_time;
            }
            // An unreadable command line becomes null; the process is still listed.
            auto cmd = command_line(pid);
            rows.push_back({{"pid", pid},
                            {"command", cmd ? nlohmann::json(*cmd) : nlohmann::json(nullptr)},
                            {"parentAlive", parent_alive}});
        }
        return ToolOutput{0, rows.dump(), ""};
    }

    ToolResult force_kill(std::uint32_t pid) override {
        if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
            return ToolOutput{1, "", std::string("ERROR: ") + std::strerror(errno) + "\n"};
        }
        return ToolOutput{0, "SUCCESS\n", ""};
    }

    // Gives one row per matching socket, so a process listening on both IPv4 and IPv6 appears
    // twice. The address is compared as text and must be in the standard short form.
    ToolResult find_socket_owners(SocketProtocol protocol, std::uint16_t port, const std::string& address) override {
        const bool wildcard_listener = address == "0.0.0.0" || address == "::";
        auto rows = nlohmann::json::array();
        for (const auto& s : read_sockets(protocol)) {
            if (s.port != port) continue;
            if (!(wildcard_listener || s.address == address || s.address == "0.0.0.0" || s.address == "::")) continue;
            auto pid = socket_owner(s.inode);
            if (!pid) continue;  // the socket is not ours to see, or closed meanwhile
            auto name = process_name(*pid);
            rows.push_back({{"pid", *pid}, {"name", name ? *name : std::string("Unknown process")}});
        }
        return ToolOutput{0, rows.dump(), ""};
    }

    // A process that is already gone counts as success, since nothing is left to stop.
    ToolResult stop_proxy_core(std::uint32_t pid, const std::string& expected_name) override {
        auto name = process_name(pid);
        if (!name) return ToolOutput{0, "", ""};
        // Process numbers are reused, so the name is checked again right before the kill. It must
        // equal the expected one, including case, and also be that of a proxy core; a matching
        // name alone is not enough.
        if (*name != expected_name || !names_proxy_core(*name)) {
            return ToolOutput{1, "", "Process identity changed; it was not stopped\n"};
        }
        // ESRCH means the process ended after the name check, which is the wanted outcome.
        if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0 && errno != ESRCH) {
            return ToolOutput{1, "", std::string(std::strerror(errno)) + "\n"};
        }
        return ToolOutput{0, "", ""};
    }
};

}  // namespace

SystemQueries& system_queries() {
    static LinuxSystemQueries queries;
    return queries;
}

}  // namespace velq::platform
