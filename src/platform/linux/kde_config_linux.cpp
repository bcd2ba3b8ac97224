// KDE's configuration tools run as child processes, and its files read as KConfig reads them
// (see kde_config.hpp).

#include "platform/kde_config.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "framework/environment.hpp"
#include "framework/files.hpp"
#include "framework/text.hpp"

extern char** environ;

namespace velq::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it at the end of its scope, so the early returns of run_tool
// leave none open. It cannot be copied, since two owners would close the same number twice. After
// reset fd is -1, which poll skips and the destructor ignores.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

std::string errno_text(int code) { return std::strerror(code); }

// Whole seconds are shown as such, anything else in milliseconds: 5000 ms gives "5 s", 1500 ms
// gives "1500 ms".
std::string seconds_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

// Runs the tool found on PATH and waits for it, at most `deadline`: past it the tool is killed.
// Fails when it cannot start, ends with an error or is killed.
std::expected<std::string, std::string> run_tool(std::vector<std::string> argv, std::chrono::milliseconds deadline) {
    // The pointers lead into the strings of argv, which must stay unchanged until the child has
    // started; the null entry ends the list.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    int out_pipe[2];
    int err_pipe[2];
    // O_CLOEXEC keeps the pipe ends themselves from being inherited; the tool gets only the copies
    // that dup2 makes as 1 and 2.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(argv[0] + " cannot be run: " + errno_text(errno));
    Fd out_read(out_pipe[0]);
    Fd out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(argv[0] + " cannot be run: " + errno_text(errno));
    Fd err_read(err_pipe[0]);
    Fd err_write(err_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
    // With /dev/null as its input the tool meets the end of file at once instead of waiting on the
    // program's own input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write ends: while it holds them, the pipes do not report their
    // end and the reads below would not return 0.
    out_write.reset();
    err_write.reset();
    // posix_spawnp returns its error code instead of setting errno.
    if (spawned != 0) return std::unexpected(argv[0] + " cannot be run: " + errno_text(spawned));

    // The tool's end is watched through its pidfd, so a child of it that keeps the pipes open
    // cannot hold the call past the tool's own exit.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    std::string out;
    std::string err;
    // A fixed end on the steady clock: neither output that keeps arriving nor a changed system
    // time moves the limit.
    const auto until = Clock::now() + deadline;
    bool exited = false;
    bool timed_out = false;
    while (!exited) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        // Both pipes are watched together, since a tool that fills an unread pipe would block on
        // it. An entry whose fd is -1, for a closed pipe or a missing pidfd, is ignored by poll
        // and reports no events.
        std::array<pollfd, 3> fds{pollfd{out_read.fd, POLLIN, 0}, pollfd{err_read.fd, POLLIN, 0},
                                  pollfd{pidfd.fd, POLLIN, 0}};
        // Without a pidfd (an old kernel) the pipes' end stands for the tool's.
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR count too: a pipe whose writers are gone may report only these,
            // and it takes a read to learn of its end.
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            // At most 4096 bytes are taken from each pipe per round, so steady output on one holds
            // up neither the other nor the deadline check. At the end of file or on an error the
            // descriptor is closed and drops out of the next poll; an interrupted read is tried
            // again.
            if (n > 0) {
                (i == 0 ? out : err).append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                (i == 0 ? out_read : err_read).reset();
            }
        }
        // A pidfd becomes readable when its process ends.
        if (pidfd.fd >= 0 && (fds[2].revents & POLLIN) != 0) exited = true;
        if (pidfd.fd < 0 && out_read.fd < 0 && err_read.fd < 0) exited = true;
    }
    // The kill must come before waitpid, which would otherwise wait on a tool already past its
    // deadline. The wait is needed after a kill too, so that no zombie is left.
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // What the tool wrote last, still in the pipes.
    for (Fd* fd : {&out_read, &err_read}) {
        // A closed one has nothing left to give. An open one is made non-blocking before it is
        // read, because a child of the tool may still hold the write end and a plain read would
        // wait for it.
        if (fd->fd < 0) continue;
        ::fcntl(fd->fd, F_SETFL, O_NONBLOCK);
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(fd->fd, buffer, sizeof buffer)) > 0)
            (fd == &out_read ? out : err).append(buffer, static_cast<std::size_t>(n));
    }
    // Comes before the look at status, which after the kill would only speak of a signal and not
    // of the deadline.
    if (timed_out) {
        return std::unexpected(argv[0] + " did not finish within " + seconds_text(deadline) + " and was stopped");
    }
    std::string failure;
    if (WIFSIGNALED(status)) {
        failure = "killed by signal " + std::to_string(WTERMSIG(status));
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        failure = "exit code " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    if (!failure.empty()) {
        std::string text = argv[0] + " failed: " + failure;
        while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
        if (!err.empty()) text += ": " + err;
        return std::unexpected(text);
    }
    return out;
}

// KConfig's escapes in a value: \s \t \n \r \\ and \xNN; "\;" and "\," stay as they are (list
// separators), as does any other.
std::string unescape(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash that ends the value has nothing to escape and is kept.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        const char c = value[++i];
        switch (c) {
            case 's': out += ' '; break;
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            case 'x':
                // i stands on the x, so the digits are at i + 1 and i + 2: \x41 gives "A". Without
                // two hex digits the case falls through and the text stays as written.
                if (i + 2 < value.size() && std::isxdigit(static_cast<unsigned char>(value[i + 1])) &&
                    std::isxdigit(static_cast<unsigned char>(value[i + 2]))) {
                    out += static_cast<char>(std::stoi(std::string(value.substr(i + 1, 2)), nullptr, 16));
                    i += 2;
                    break;
                }
                [[fallthrough]];
            default: out += '\\'; out += c;
        }
    }
    return out;
}

// A value as KConfig writes it: a space that starts or ends it as \s, line breaks, tabs,
// backslashes and other control characters escaped.
std::string escaped(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        switch (c) {
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            // read_group_lines trims a value before it unescapes it, so a bare space at either end
            // would be lost: " a b " is written as "\sa b\s".
            case ' ': out += i == 0 || i + 1 == value.size() ? "\\s" : " "; continue;
            default: break;
        }
        // Two digits each time, as unescape expects: byte 0x1B becomes \x1b. Bytes from 0x80 up
        // pass unchanged, so UTF-8 text stays readable.
        if (c < 0x20 || c == 0x7F) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// What read_group_lines gathers from one file. A key is in values or in deleted, not in both, and
// expanded names only keys that have a value. Values are unescaped but not yet expanded, which
// lets kde_read_group give the user's text as written and expand only what goes into merged.
struct GroupLines {
    std::map<std::string, std::string, std::less<>> values;
    std::set<std::string, std::less<>> deleted;
    std::set<std::string, std::less<>> expanded;
    std::set<std::string, std::less<>> immutable;
    bool group_immutable = false;
};

// A value marked "[$e]" as KConfig expands it: $NAME and ${NAME} from the environment ("" when
// unset), "$$" a dollar sign. Nothing is run.
std::string expanded(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '$' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        if (value[i + 1] == '$') {
            out += '$';
            ++i;
            continue;
        }
        std::size_t begin = i + 1;
        std::size_t end = begin;
        std::size_t next = 0;
        if (value[begin] == '{') {
            end = value.find('}', begin);
            // A brace that is not closed makes no name: the dollar sign is kept and the scan goes
            // on right after it.
            if (end == std::string_view::npos) {
                out += value[i];
                continue;
            }
            ++begin;
            next = end + 1;
        } else {
            // The name is the longest run of letters, digits and underscores: in "$HOME/x" it
            // stops at the slash. An empty run, as in "$-", keeps the dollar sign.
            while (end < value.size() &&
                   (std::isalnum(static_cast<unsigned char>(value[end])) != 0 || value[end] == '_')) {
                ++end;
            }
            if (end == begin) {
                out += value[i];
                continue;
            }
            next = end;
        }
        out += env::variable(std::string(value.substr(begin, end - begin))).value_or("");
        // next is the first character after the name or its closing brace; the loop's own ++i
        // lands on it.
        i = next - 1;
    }
    return out;
}

// A key line's name and its markers: "name[$d]", "name[$i]", "name[$e]", or several in one
// bracket ("name[$ie]"). A key of one language ("key[de]") is not the key itself: none.
struct KeyName {
    std::string_view name;
    std::string_view markers;
};
// The name is what stands before the first bracket: "Proxy[$e]" gives "Proxy" with the markers
// "[$e]", and "Proxy[de]" gives none. Both parts are views into the caller's text and live no
// longer than it.
std::optional<KeyName> key_name(std::string_view key) {
    key = velq::text::trim(key);
    const auto open = key.find('[');
    if (open == std::string_view::npos) return KeyName{key, {}};
    const std::string_view options = key.substr(open);
    if (options.find('$') == std::string_view::npos) return std::nullopt;
    return KeyName{velq::text::trim(key.substr(0, open)), options};
}

// The lines of `group` in one file: none when the file does not exist.
std::expected<GroupLines, std::string> read_group_lines(const fs::path& path, std::string_view group) {
    GroupLines lines;
    std::error_code ec;
    if (!fs::exists(path, ec)) return lines;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot read " + path.string() + ": " + errno_text(errno));
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        std::string_view text = velq::text::trim(line);
        if (text.empty() || text.front() == '#') continue;
        // A line that opens with a bracket but holds an equals sign is taken as a key line, not as
        // a header.
        if (text.front() == '[' && text.find('=') == std::string_view::npos) {
            const auto close = text.find(']');
            // Nothing but [$i] may follow the name: for group A, "[A]" and "[A][$i]" match, while
            // the nested "[A][B]" does not. If the header comes again later in the file, its lines
            // add to those already read.
            inside = close != std::string_view::npos && text.substr(1, close - 1) == group &&
                     (close + 1 == text.size() || text.substr(close + 1) == "[$i]");
            if (inside && text.ends_with("[$i]")) lines.group_immutable = true;
            continue;
        }
        if (!inside) continue;
        const auto eq = text.find('=');
        const auto key = key_name(text.substr(0, eq));
        if (!key || key->name.empty()) continue;
        // Copied, because the view leads into the line buffer that the next getline overwrites.
        const std::string name(key->name);
        const bool marked_deleted = key->markers.find('d') != std::string_view::npos;
        // Comes before the deletion branch leaves the loop body, so "key[$di]" both deletes the
        // key and locks it that way.
        if (key->markers.find('i') != std::string_view::npos) lines.immutable.insert(name);
        // "key[$d]" has no value; a line that is neither it nor "key=value" is not KConfig's.
        if (marked_deleted) {
            lines.values.erase(name);
            lines.expanded.erase(name);
            lines.deleted.insert(name);
            continue;
        }
        if (eq == std::string_view::npos) continue;
        // The last line for a key decides: a value after a deletion brings the key back, and a
        // plain line after one marked for expansion ends the expansion.
        lines.deleted.erase(name);
        // Trimmed first and unescaped after, so that spaces written as \s at the ends survive.
        lines.values[name] = unescape(velq::text::trim(text.substr(eq + 1)));
        if (key->markers.find('e') != std::string_view::npos) {
            lines.expanded.insert(name);
        } else {
            lines.expanded.erase(name);
        }
    }
    // getline stops on a read error as it does at the end of the file; without this check a
    // half-read file would pass for a whole one.
    if (in.bad()) return std::unexpected("cannot read " + path.string());
    return lines;
}

// The user's own file, the one a link there leads to.
fs::path own_file_target(std::string_view file) {
    const fs::path path = kde_user_config_dir() / file;
    std::error_code ec;
    // Replacing the link itself would leave a plain file in its place, so edits work on the path
    // behind it.
    if (!fs::is_symlink(path, ec)) return path;
    auto target = fs::canonical(path, ec);
    if (ec) {
        // A dangling link: its target is where the file goes.
        target = fs::read_symlink(path, ec);
        if (ec) return path;
        // A relative link counts from the folder that holds it, not from the working directory.
        if (target.is_relative()) target = path.parent_path() / target;
    }
    return target;
}

// Takes out the header of `group` when no line of it is left (blank lines of it too).
void drop_empty_group(std::string& text, std::string_view group) {
    // Walks the text line by line, with header holding the offset where the group's header begins.
    // At the next header, or at the end of the text, the stretch from there is erased if only
    // blank lines followed. A comment line counts as content and keeps the header. The walk ends
    // with the first erasure, since its offsets and views no longer fit the changed text.
    std::size_t at = 0;
    std::optional<std::size_t> header;
    bool empty = true;
    const auto drop = [&](std::size_t end) {
        if (header && empty) {
            text.erase(*header, end - *header);
            return true;
        }
        return false;
    };
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        const std::size_t next = end == std::string::npos ? text.size() : end + 1;
        const std::string_view line = velq::text::trim(std::string_view(text).substr(at, next - at));
        if (!line.empty() && line.front() == '[' && line.find('=') == std::string_view::npos) {
            if (drop(at)) return;
            const auto close = line.find(']');
            header.reset();
            if (close != std::string_view::npos && line.substr(1, close - 1) == group) header = at;
            empty = true;
        } else if (!line.empty()) {
            empty = false;
        }
        at = next;
    }
    drop(text.size());
}

// Replaces the lines of `key` in `group` of the user's file with `replacement` (none: takes them
// out), every other byte as it was. A key the group lacks goes after the group's last line; a
// group the file lacks, at the end.
std::expected<void, std::string> edit_own_key(std::string_view file, std::string_view group, std::string_view key,
                                              const std::optional<std::string>& replacement) {
    const fs::path path = own_file_target(file);
    std::error_code ec;
    const bool exists = fs::exists(path, ec);
    if (!exists && !replacement) return {};
    std::string bytes;
    if (exists) {
        auto read = files::read_bytes(path);
        if (!read) return std::unexpected("cannot read " + path.string() + ": " + read.error().message());
        bytes = std::move(*read);
    }
    // The new text is built here line by line and written only if changed is set in the end, so
    // writing the same value twice leaves the file alone the second time.
    std::string kept;
    bool inside = false;
    bool changed = false;
    bool placed = false;
    // Where the group's last line ends in `kept`, to add the key there.
    std::optional<std::size_t> group_end;
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        // The line keeps its line feed, so copying it gives back the same bytes even when the
        // file's last line has none.
        const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
        rest.remove_prefix(line.size());
        const std::string_view text = velq::text::trim(line);
        if (!text.empty() && text.front() == '[' && text.find('=') == std::string_view::npos) {
            const auto close = text.find(']');
            inside = close != std::string_view::npos && text.substr(1, close - 1) == group;
        } else if (inside && !text.empty() && text.front() != '#') {
            const auto name = key_name(text.substr(0, text.find('=')));
            if (name && name->name == key) {
                // The first line of the key takes the replacement and later ones are dropped; left
                // in, the last of them would win when the file is read.
                if (replacement && !placed) {
                    const std::string line_text = *replacement + "\n";
                    changed = changed || line_text != line;
                    kept += line_text;
                    placed = true;
                    group_end = kept.size();
                } else {
                    changed = true;
                }
                continue;
            }
        }
        kept += line;
        // Blank lines do not move the mark, so a new key goes right after the group's last line
        // with text, before the gap to the next group.
        if (inside && !text.empty()) group_end = kept.size();
    }
    if (replacement && !placed) {
        changed = true;
        if (group_end) {
            std::string added = *replacement + "\n";
            // The file's last line may lack its line feed, and the new key would then be glued to
            // it.
            if (kept[*group_end - 1] != '\n') added.insert(0, "\n");
            kept.insert(*group_end, added);
        } else {
            // Ends an unfinished last line, then leaves a blank line before the new header. An
            // empty file gets neither and starts with the header.
            if (!kept.empty() && kept.back() != '\n') kept += '\n';
            if (!kept.empty()) kept += '\n';
            kept += "[" + std::string(group) + "]\n" + *replacement + "\n";
        }
    }
    if (!changed) return {};
    if (!replacement) {
        drop_empty_group(kept, group);
        // Nothing else was in the file: it goes, as it was before the program wrote to it.
        if (velq::text::trim(kept).empty()) {
            // path is already the link's target, so a link stays behind, dangling, and
            // own_file_target still finds where the file goes at the next write.
            fs::remove(path, ec);
            if (ec) return std::unexpected("cannot remove " + path.string() + ": " + ec.message());
            return {};
        }
    }
    // Taken before the file is replaced and set again afterwards, since the new file does not
    // inherit the old one's mode. A file that did not exist is created for its owner only.
    std::optional<fs::perms> mode;
    if (exists) {
        if (const auto status = fs::status(path, ec); !ec) mode = status.permissions();
    }
    auto replaced = files::replace_file(path, kept, "velq-tmp", std::nullopt,
                                        mode ? files::FileMode::standard : files::FileMode::owner_only);
    if (!replaced) return std::unexpected("cannot write " + path.string() + ": " + replaced.error().code.message());
    if (mode) fs::permissions(path, *mode, fs::perm_options::replace, ec);
    return {};
}

}  // namespace

KdeConfigTools kde_config_tools(std::optional<std::string_view> session_version) {
    if (session_version && *session_version == "6") return {"kwriteconfig6", "kreadconfig6"};
    return {"kwriteconfig5", "kreadconfig5"};
}

std::expected<std::string, std::string> kde_read_config(const KdeConfigTools& tools, std::string_view file,
                                                        std::string_view group, std::string_view key) {
    auto out = run_tool({tools.read, "--file", std::string(file), "--group", std::string(group), "--key",
                         std::string(key)},
                        tools.deadline);
    if (!out) return out;
    // The tool ends the value with one line feed.
    if (!out->empty() && out->back() == '\n') out->pop_back();
    return out;
}

std::expected<void, std::string> kde_write_config(const KdeConfigTools& tools, std::string_view file,
                                                  std::string_view group, std::string_view key,
                                                  const std::optional<std::string>& value) {
    // Each part is an argument of its own and no shell is involved, so a group name with spaces
    // needs no quoting.
    std::vector<std::string> argv{tools.write,        "--file", std::string(file), "--group",
                                  std::string(group), "--key",  std::string(key)};
    if (value) {
        // A value that starts with "-" is still the value.
        argv.push_back("--");
        argv.push_back(*value);
    } else {
        argv.push_back("--delete");
    }
    auto ran = run_tool(std::move(argv), tools.deadline);
    if (!ran) return std::unexpected(ran.error());
    return {};
}

std::expected<void, std::string> kde_remove_own_key(std::string_view file, std::string_view group,
                                                    std::string_view key) {
    return edit_own_key(file, group, key, std::nullopt);
}

std::expected<void, std::string> kde_write_own_key(std::string_view file, std::string_view group, std::string_view key,
                                                   std::string_view value) {
    // Only the value is escaped; key goes in as given and must hold no line break, bracket or
    // equals sign, or it would not be read back as the same key.
    return edit_own_key(file, group, key, std::string(key) + "=" + escaped(value));
}

std::expected<void, std::string> kde_mark_own_key_deleted(std::string_view file, std::string_view group,
                                                          std::string_view key) {
    // There is no equals sign: read_group_lines knows the deletion by its marker alone.
    return edit_own_key(file, group, key, std::string(key) + "[$d]");
}

fs::path kde_user_config_dir() {
    // An empty XDG_CONFIG_HOME counts as unset.
    if (auto dir = env::variable("XDG_CONFIG_HOME"); dir && !dir->empty()) return *dir;
    return fs::path(env::variable("HOME").value_or("")) / ".config";
}

std::expected<KdeGroupReading, std::string> kde_read_group(std::string_view file, std::string_view group) {
    std::vector<fs::path> system_dirs;
    const std::string dirs = env::variable("XDG_CONFIG_DIRS").value_or("");
    std::string_view rest = dirs;
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        // Empty entries are skipped: "/a::/b" gives two folders, and a list of colons alone falls
        // back to /etc/xdg.
        if (auto dir = rest.substr(0, colon); !dir.empty()) system_dirs.emplace_back(dir);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    if (system_dirs.empty()) system_dirs.emplace_back("/etc/xdg");

    KdeGroupReading reading;
    // The first folder of the list weighs most: read last, over the others.
    const auto apply = [&reading](const GroupLines& lines) {
        // locked holds the locks of the files applied before this one; their keys are neither
        // erased nor changed here. For the others, a deletion takes away what weaker files had
        // set.
        for (const auto& key : lines.deleted) {
            if (!reading.locked.contains(key)) reading.merged.erase(key);
        }
        for (const auto& [key, value] : lines.values) {
            if (reading.locked.contains(key)) continue;
            reading.merged[key] = lines.expanded.contains(key) ? expanded(value) : value;
        }
    };
    // With "/a:/b", /b is applied first and /a over it. A lock in /b still holds against /a,
    // because it is in force from the moment it is read.
    for (auto it = system_dirs.rbegin(); it != system_dirs.rend(); ++it) {
        auto lines = read_group_lines(*it / file, group);
        if (!lines) return std::unexpected(lines.error());
        // Once the group is locked the stronger files change nothing, but they have still been
        // read, so a read error in one is reported.
        if (reading.group_locked) continue;
        apply(*lines);
        // The locks are added after apply; the other way round, the file's own values for the keys
        // it locks would be refused.
        reading.locked.insert(lines->immutable.begin(), lines->immutable.end());
        // Reached only while the group is unlocked, so the assignment cannot undo a lock.
        reading.group_locked = lines->group_immutable;
    }
    auto own = read_group_lines(kde_user_config_dir() / file, group);
    if (!own) return std::unexpected(own.error());
    // own and deleted are filled even where a lock keeps the user's lines out of merged. Immutable
    // marks in the user's file are not added to locked, which speaks of the administrator's files
    // alone.
    reading.own = own->values;
    reading.deleted = own->deleted;
    if (!reading.group_locked) apply(*own);
    return reading;
}

}  // namespace velq::platform
