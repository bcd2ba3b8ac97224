#include "framework/process/launcher.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/optional.hpp>
#include <boost/type_traits.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>

#ifdef _WIN32
#include <boost/process/v2/windows/creation_flags.hpp>
#include <boost/process/v2/windows/default_launcher.hpp>
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "framework/environment.hpp"
#include "framework/files.hpp"
#include "framework/install_layout.hpp"
#include "framework/text.hpp"

namespace velq::process {
namespace asio = boost::asio;
namespace bp = boost::process::v2;
using boost::system::error_code;

// Capacity bounds memory when nobody reads; a full queue holds back the pipe readers,
// and with them the child, rather than dropping lines.
constexpr std::size_t kQueueCapacity = 1024;
// Grandchildren may keep the pipes open after the child ended; do not wait on them forever.
constexpr auto kDrainGrace = std::chrono::seconds(2);

struct EventQueue {
    using Channel = asio::experimental::concurrent_channel<void(error_code, std::optional<ChildEvent>)>;
    explicit EventQueue(asio::any_io_executor ex) : channel(ex, kQueueCapacity) {}
    Channel channel;
    bool finished = false;  // receiver side only
};

struct ChildShared {
    std::mutex mutex;
    int pid = 0;
    bool ended = false;
#ifdef _WIN32
    HANDLE handle = nullptr;
#endif
};

EventReceiver::EventReceiver(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}
EventReceiver::EventReceiver(EventReceiver&&) noexcept = default;
EventReceiver& EventReceiver::operator=(EventReceiver&&) noexcept = default;
EventReceiver::~EventReceiver() {
    // Senders then fail fast and go on draining the pipes without queueing.
    if (queue_) queue_->channel.close();
}

EventReceiver scripted_events(asio::any_io_executor executor, std::vector<ChildEvent> events) {
    auto queue = std::make_shared<EventQueue>(std::move(executor));
    for (auto& event : events) {
        if (!queue->channel.try_send(error_code{}, std::optional<ChildEvent>(std::move(event)))) break;
    }
    return EventReceiver(std::move(queue));
}

asio::awaitable<std::optional<ChildEvent>> EventReceiver::recv() {
    if (!queue_ || queue_->finished) co_return std::nullopt;
    error_code ec;
    auto event = co_await queue_->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !event || std::holds_alternative<Terminated>(*event)) queue_->finished = true;
    if (ec) co_return std::nullopt;
    co_return event;
}

Child::Child(std::shared_ptr<ChildShared> shared) : shared_(std::move(shared)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

int Child::pid() const { return shared_ ? shared_->pid : 0; }

namespace {

std::expected<void, std::string> kill_shared(ChildShared& shared) {
    std::lock_guard lock(shared.mutex);
    if (shared.ended) return {};
#ifdef _WIN32
    if (!TerminateProcess(shared.handle, 1)) {
        return std::unexpected(std::system_category().message(static_cast<int>(GetLastError())));
    }
#else
    if (::kill(shared.pid, SIGKILL) != 0 && errno != ESRCH) {
        return std::unexpected(std::string(std::strerror(errno)));
    }
#endif
    return {};
}

}  // namespace

std::expected<void, std::string> Child::kill() && {
    auto shared = std::move(shared_);
    if (!shared) return std::unexpected(std::string("no child process"));
    return kill_shared(*shared);
}

std::expected<void, std::string> Child::try_kill() {
    if (!shared_) return std::unexpected(std::string("no child process"));
    auto result = kill_shared(*shared_);
    if (result) shared_.reset();
    return result;
}

namespace {

bool runnable(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
#ifdef _WIN32
    return true;
#else
    return ::access(path.c_str(), X_OK) == 0;
#endif
}

}  // namespace

std::expected<std::filesystem::path, SidecarLookupError> find_sidecar_in(const SidecarSearch& search,
                                                                         std::string_view name) {
    std::string file(name);
#ifdef _WIN32
    file += ".exe";
#endif
    const bool override_set = search.override_dir && !search.override_dir->empty();
    SidecarMissing missing;
    missing.file_name = file;
    missing.expected = override_set ? files::path_from_utf8(*search.override_dir) / file
                                    : search.program.parent_path() / "binaries" / file;
    std::error_code ec;
    // The core is not part of the installed package: an installed program takes the one the
    // user put in the folders kept for it or on PATH, before anything beside itself. Only
    // absolute folders count, so the current folder never does.
    if (override_set || !install::install_prefix(search.program)) {
        if (std::filesystem::is_regular_file(missing.expected, ec)) return missing.expected;
        return std::unexpected(
            SidecarLookupError{"executable not found: " + files::path_to_utf8(missing.expected), std::move(missing)});
    }
#ifndef _WIN32
    missing.local_files.push_back(search.local_folder / file);
    if (search.home && files::path_from_utf8(*search.home).is_absolute()) {
        missing.local_files.push_back(files::path_from_utf8(*search.home) / kUserCoreFolder / file);
    }
    for (const auto& local : missing.local_files) {
        if (runnable(local)) return local;
    }
    constexpr char kSeparator = ':';
#else
    constexpr char kSeparator = ';';
#endif
    missing.searched_path = true;
    const std::string path_variable = search.path_variable.value_or("");
    std::string_view rest = path_variable;
    while (true) {
        const auto end = rest.find(kSeparator);
        const auto entry = files::path_from_utf8(rest.substr(0, end));
        if (entry.is_absolute()) {
            if (runnable(entry / file)) return entry / file;
            missing.path_folders.push_back(entry);
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    if (std::filesystem::is_regular_file(missing.expected, ec)) return missing.expected;
    // In the order looked at.
    std::string message = "executable not found: ";
    for (const auto& local : missing.local_files) message += files::path_to_utf8(local) + ", ";
    message += file + " on PATH, nor " + files::path_to_utf8(missing.expected);
    return std::unexpected(SidecarLookupError{std::move(message), std::move(missing)});
}

std::expected<std::filesystem::path, SidecarLookupError> find_sidecar(std::string_view name) {
    SidecarSearch search{.program = {},
                         .override_dir = env::variable(kSidecarDirVariable),
                         .path_variable = env::variable("PATH"),
                         .home = env::variable("HOME")};
    if (!search.override_dir || search.override_dir->empty()) {
#ifdef _WIN32
        wchar_t buf[32768];
        DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
        if (n == 0) return std::unexpected(SidecarLookupError{"cannot resolve the program's path", std::nullopt});
        search.program = std::filesystem::path(std::wstring(buf, n));
#else
        std::error_code ec;
        search.program = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return std::unexpected(SidecarLookupError{ec.message(), std::nullopt});
#endif
    }
    return find_sidecar_in(search, name);
}

namespace {

// A child gets its three standard streams and nothing else of this process: no file, pipe or
// socket that happens to be open when it starts (the program's own, or those Qt and the web
// view open without close-on-exec or as inheritable), so that it cannot keep them alive, hold
// a file against its replacement, or reach the web view's IPC.
struct OnlyStandardStreams {
#ifdef _WIN32
    // Windows: the handle list of the start-up attributes names the three handles the stdio
    // initialiser (which runs first) put into the start-up information.
    std::vector<unsigned char> buffer;
    LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
    HANDLE handles[4] = {};
    // The one more handle the child gets, made inheritable for the start only.
    HANDLE keep = nullptr;
    std::vector<wchar_t> environment;  // a whole block, or empty for this process's

    template <typename Launcher>
    error_code on_setup(Launcher& launcher, const bp::filesystem::path&, std::wstring&) {
        const STARTUPINFOW& si = launcher.startup_info.StartupInfo;
        std::size_t count = 0;
        for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError, keep}) {
            if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
            if (std::find(handles, handles + count, h) == handles + count) handles[count++] = h;
        }
        if (keep && !SetHandleInformation(keep, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
            return error_code(static_cast<int>(GetLastError()), boost::system::system_category());
        }
        launcher.inherit_handles = true;
        if (!environment.empty()) {
            launcher.creation_flags |= CREATE_UNICODE_ENVIRONMENT;
            launcher.environment = environment.data();
        }
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        buffer.resize(size);
        list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            list = nullptr;
            return error_code(static_cast<int>(GetLastError()), boost::system::system_category());
        }
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                       nullptr, nullptr)) {
            return error_code(static_cast<int>(GetLastError()), boost::system::system_category());
        }
        launcher.startup_info.lpAttributeList = list;
        return {};
    }
    ~OnlyStandardStreams() {
        if (list) DeleteProcThreadAttributeList(list);
        if (keep) SetHandleInformation(keep, HANDLE_FLAG_INHERIT, 0);
    }
#else
    // Linux: in the child, before it runs the program, every descriptor above the standard
    // streams is marked close-on-exec (so the launcher's own pipe still reports a failed exec).
    // The one more descriptor the child keeps, or -1.
    int keep = -1;
    std::vector<std::string> environment;  // "NAME=value", or empty for this process's
    std::vector<const char*> environment_pointers;

    template <typename Launcher>
    error_code on_setup(Launcher& launcher, const bp::filesystem::path&, const char* const*&) {
        if (!environment.empty()) {
            environment_pointers.clear();
            for (const auto& entry : environment) environment_pointers.push_back(entry.c_str());
            environment_pointers.push_back(nullptr);
            launcher.env = environment_pointers.data();
        }
        return {};
    }

    template <typename Launcher>
    error_code on_exec_setup(Launcher&, const bp::filesystem::path&, const char* const*&) {
        if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            rlimit limit{};
            const int last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                                 ? static_cast<int>(limit.rlim_cur)
                                 : 65536;
            for (int fd = 3; fd < last; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        if (keep >= 0 && ::fcntl(keep, F_SETFD, 0) != 0) return error_code(errno, boost::system::system_category());
        return {};
    }
#endif
};

#ifdef _WIN32
// The command line as the C runtime of the child reads it back, from UTF-8 arguments.
std::wstring windows_command_line(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::string line = text::quote_windows_arg(files::path_to_utf8(program));
    for (const auto& arg : args) line += " " + text::quote_windows_arg(arg);
    return files::path_from_utf8(line).wstring();
}
#endif

using Queue = std::shared_ptr<EventQueue>;

// Events are built as named locals before sending: GCC 12 mishandles temporaries that are
// created inside co_await argument lists.
asio::awaitable<void> send(Queue q, std::optional<ChildEvent> event) {
    error_code ec;
    co_await q->channel.async_send(error_code{}, std::move(event), asio::redirect_error(asio::use_awaitable, ec));
}

std::optional<ChildEvent> line_event(bool is_stdout, std::string line) {
    if (is_stdout) return ChildEvent{StdoutLine{std::move(line)}};
    return ChildEvent{StderrLine{std::move(line)}};
}

// Reads lines until end of stream. Returns when the pipe is closed on the other side
// or reading fails; a failure becomes a StreamError event.
asio::awaitable<void> read_lines(Queue q, std::shared_ptr<asio::readable_pipe> pipe, bool is_stdout,
                                 std::shared_ptr<std::atomic<int>> open_readers,
                                 std::shared_ptr<asio::steady_timer> drained) {
    asio::streambuf buf;
    for (;;) {
        error_code ec;
        std::size_t n = co_await asio::async_read_until(*pipe, buf, '\n',
                                                        asio::redirect_error(asio::use_awaitable, ec));
        if (n > 0) {
            auto event = line_event(is_stdout,
                                    std::string(asio::buffers_begin(buf.data()),
                                                asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n - 1)));
            buf.consume(n);
            co_await send(q, std::move(event));
            continue;
        }
        if (ec) {
            if (buf.size() > 0) {  // a last line without a line feed
                auto event = line_event(is_stdout,
                                        std::string(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data())));
                buf.consume(buf.size());
                co_await send(q, std::move(event));
            }
            if (ec != asio::error::eof && ec != asio::error::operation_aborted && ec != asio::error::broken_pipe) {
                std::optional<ChildEvent> event = StreamError{(is_stdout ? "stdout: " : "stderr: ") + ec.message()};
                co_await send(q, std::move(event));
            }
            break;
        }
    }
    if (--*open_readers == 0) drained->cancel();
}

asio::awaitable<void> wait_exit(Queue q, std::shared_ptr<ChildShared> shared, bp::process proc,
                                std::shared_ptr<asio::readable_pipe> out, std::shared_ptr<asio::readable_pipe> err,
                                std::shared_ptr<std::atomic<int>> open_readers,
                                std::shared_ptr<asio::steady_timer> drained) {
    error_code ec;
    co_await proc.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    Terminated term;
    {
        std::lock_guard lock(shared->mutex);
        shared->ended = true;
    }
    if (!ec) {
#ifdef _WIN32
        term.code = static_cast<int>(proc.native_exit_code());
#else
        int status = proc.native_exit_code();
        if (WIFEXITED(status)) term.code = WEXITSTATUS(status);
        else if (WIFSIGNALED(status)) term.signal = WTERMSIG(status);
#endif
    }
    // Let the readers deliver what the child wrote before it ended.
    if (open_readers->load() > 0) {
        drained->expires_after(kDrainGrace);
        error_code timer_ec;
        co_await drained->async_wait(asio::redirect_error(asio::use_awaitable, timer_ec));
        if (!timer_ec) {  // grace elapsed: stop reading
            error_code ignored;
            out->close(ignored);
            err->close(ignored);
        }
    }
    std::optional<ChildEvent> last;
    if (ec) {
        std::optional<ChildEvent> error = StreamError{"wait: " + ec.message()};
        co_await send(q, std::move(error));
    } else {
        last = term;
    }
    co_await send(q, std::move(last));
}

#ifdef _WIN32
// This process's environment block with `overrides` set, names compared without case.
std::vector<wchar_t> environment_block(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::wstring> entries;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) entries.emplace_back(p);
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : overrides) {
        const std::wstring wide_name = files::path_from_utf8(name).wstring();
        std::erase_if(entries, [&](const std::wstring& entry) {
            const auto eq = entry.find(L'=', 1);
            return eq == wide_name.size() &&
                   CompareStringOrdinal(entry.c_str(), static_cast<int>(eq), wide_name.c_str(), static_cast<int>(eq),
                                        TRUE) == CSTR_EQUAL;
        });
        entries.push_back(wide_name + L"=" + files::path_from_utf8(value).wstring());
    }
    std::vector<wchar_t> out;
    for (const auto& entry : entries) out.insert(out.end(), entry.c_str(), entry.c_str() + entry.size() + 1);
    out.push_back(L'\0');
    return out;
}
#else
// This process's environment with `overrides` set.
std::vector<std::string> environment_entries(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::string> entries;
    for (char** p = ::environ; p && *p; ++p) entries.emplace_back(*p);
    for (const auto& [name, value] : overrides) {
        std::erase_if(entries, [&](const std::string& entry) {
            return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
        });
        entries.push_back(name + "=" + value);
    }
    return entries;
}
#endif

}  // namespace

std::expected<Spawned, std::string> spawn(asio::any_io_executor executor, const std::filesystem::path& program,
                                          const std::vector<std::string>& args) {
    return spawn(std::move(executor), program, args, SpawnOptions{});
}

std::expected<Spawned, std::string> spawn(asio::any_io_executor executor, const std::filesystem::path& program,
                                          const std::vector<std::string>& args, const SpawnOptions& options) {
    OnlyStandardStreams streams;
#ifdef _WIN32
    if (options.inherit) streams.keep = reinterpret_cast<HANDLE>(*options.inherit);
    if (!options.environment.empty()) streams.environment = environment_block(options.environment);
#else
    if (options.inherit) streams.keep = static_cast<int>(*options.inherit);
    if (!options.environment.empty()) streams.environment = environment_entries(options.environment);
#endif
    // One strand per child: the waiter may close the pipes the readers use.
    asio::any_io_executor strand = asio::make_strand(executor);
    auto out = std::make_shared<asio::readable_pipe>(strand);
    auto err = std::make_shared<asio::readable_pipe>(strand);
    std::optional<bp::process> started;
    try {
#ifdef _WIN32
        // The whole command line is built here: Boost's own quoting leaves quotes and trailing
        // backslashes as they are and fails on an empty argument.
        const std::wstring line = windows_command_line(program, args);
        started.emplace(bp::windows::default_launcher()(strand, bp::filesystem::path(program.wstring()), line.c_str(),
                                                        bp::process_stdio{nullptr, *out, *err},
                                                        bp::windows::process_creation_flags<CREATE_NO_WINDOW>(),
                                                        streams));
#else
        started.emplace(strand, bp::filesystem::path(program.string()), args, bp::process_stdio{nullptr, *out, *err},
                        streams);
#endif
    } catch (const boost::system::system_error& e) {
        return std::unexpected(std::string(e.code().message()));
    }
    auto shared = std::make_shared<ChildShared>();
    shared->pid = static_cast<int>(started->id());
#ifdef _WIN32
    shared->handle = started->native_handle();
#endif
    auto queue = std::make_shared<EventQueue>(strand);
    auto open_readers = std::make_shared<std::atomic<int>>(2);
    auto drained = std::make_shared<asio::steady_timer>(strand);
    drained->expires_at(asio::steady_timer::time_point::max());

    asio::co_spawn(strand, read_lines(queue, out, true, open_readers, drained), asio::detached);
    asio::co_spawn(strand, read_lines(queue, err, false, open_readers, drained), asio::detached);
    asio::co_spawn(strand, wait_exit(queue, shared, std::move(*started), out, err, open_readers, drained),
                   asio::detached);
    return Spawned{Child(shared), EventReceiver(queue)};
}

}  // namespace velq::process
