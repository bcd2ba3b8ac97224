// Where the single-instance lock and socket live, and who may talk to them: a folder only this
// user reaches, so names another user plants in the shared temporary folder neither block our
// start nor receive our launch; and a peer running as another user is told apart.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QDir>
#include <QLockFile>

#include <gtest/gtest.h>

#include "../../support/fixed_env.hpp"
#include "../../support/scratch.hpp"
#include "framework/qt/internal.hpp"
#include "framework/qt/single_instance.hpp"

namespace velq::shell {
namespace {

namespace fs = std::filesystem;
// Serves as both the user and the group id of the stranger. The tests that use it run as root, so
// a nonzero id is a different user, and chown and setuid accept a bare number without an account
// behind it.
constexpr uid_t kOtherUid = 65534;

using test::env_of;

// Reads with lstat, so a link reports its own mode and not that of its target. The failure value
// 0xffff lies above the 0777 mask and so cannot match an expected mode.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0xffff;
    return info.st_mode & 0777;
}

// The chmod is needed because create_directories leaves the mode subject to the umask. Returning
// the path lets a caller build the folder inside a larger expression.
fs::path make_dir(const fs::path& path, unsigned mode) {
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
    return path;
}

// Each row feeds its own environment to instance_dir and compares the folder chosen. The rows
// share one home, so the first that falls back creates the fallback folder, later ones find it in
// place, and the steps after the loop rely on it.
TEST(InstanceDir, TheRuntimeFolderOnlyWhenPrivateElseAPrivateFolderOfTheUsers) {
    velq::test::ScratchDir scratch("velq-instance-dir");
    const std::string id = "app.velquarrine.test";
    const fs::path run = make_dir(scratch / "run", 0700);
    const fs::path open = make_dir(scratch / "open", 0755);
    // The link leads to the 0700 folder, so if its row falls back, the reason is the link itself
    // and not the mode behind it.
    fs::create_directory_symlink(run, scratch / "link");
    const fs::path home = scratch / "home";
    const fs::path fallback = home / ".cache" / id / "run";
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        std::optional<fs::path> expected;  // nullopt: an error
    };
    // A runtime folder that is open, linked, relative or missing is passed over without an error,
    // and the search moves on to the cache folder. An error is expected when no absolute path is
    // left, as with HOME set to "home".
    const Case cases[] = {
        {"private runtime folder", {{"XDG_RUNTIME_DIR", run}, {"HOME", home}}, run},
        {"runtime folder open to others", {{"XDG_RUNTIME_DIR", open}, {"HOME", home}}, fallback},
        {"runtime folder through a link", {{"XDG_RUNTIME_DIR", scratch / "link"}, {"HOME", home}}, fallback},
        {"relative runtime folder", {{"XDG_RUNTIME_DIR", "run"}, {"HOME", home}}, fallback},
        {"missing runtime folder", {{"XDG_RUNTIME_DIR", scratch / "gone"}, {"HOME", home}}, fallback},
        {"no runtime folder", {{"HOME", home}}, fallback},
        {"cache home", {{"XDG_CACHE_HOME", scratch / "cache"}, {"HOME", home}}, scratch / "cache" / id / "run"},
        {"nothing absolute", {{"HOME", "home"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto dir = instance_dir(id, env_of(c.env));
        // The error row ends here, since the checks below dereference the result.
        if (!c.expected) {
            EXPECT_FALSE(dir.has_value());
            continue;
        }
        ASSERT_TRUE(dir.has_value()) << dir.error();
        EXPECT_EQ(*c.expected, *dir);
        // Holds for the runtime folder taken as it was and for a fallback that the call had to
        // create.
        EXPECT_EQ(0700u, mode_of(*dir));
    }

    // A fallback folder of ours that others could reach is closed again; a link is refused.
    ::chmod(fallback.c_str(), 0755);
    // The fallback was just widened to 0755. The call must succeed and bring it back to 0700,
    // where an open runtime folder is merely skipped.
    ASSERT_TRUE(instance_dir(id, env_of({{"HOME", home}})).has_value());
    EXPECT_EQ(0700u, mode_of(fallback));
    // remove deletes a folder only when it is empty, so this works because instance_dir puts
    // nothing inside. The link then takes exactly the same path.
    fs::remove(fallback);
    fs::create_directory_symlink(open, fallback);
    auto linked = instance_dir(id, env_of({{"HOME", home}}));
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ("single instance: " + fallback.string() + " is not a private folder of this user", linked.error());
}

TEST(InstanceDir, FoldersOfAnotherUserAreNeverUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
    velq::test::ScratchDir scratch("velq-instance-dir");
    const std::string id = "app.velquarrine.test";
    const fs::path theirs = make_dir(scratch / "theirs", 0700);
    // The mode stays 0700, so ownership is the one thing wrong. Root could still enter the folder,
    // which means a mere access check would not turn it down.
    ASSERT_EQ(0, ::chown(theirs.c_str(), kOtherUid, kOtherUid));
    const fs::path home = scratch / "home";
    auto dir = instance_dir(id, env_of({{"XDG_RUNTIME_DIR", theirs}, {"HOME", home}}));
    ASSERT_TRUE(dir.has_value()) << dir.error();
    EXPECT_EQ(home / ".cache" / id / "run", *dir);

    // Now the fallback itself belongs to the other user. With no runtime folder set there is
    // nothing further to try, so an error is expected.
    ASSERT_EQ(0, ::chown(dir->c_str(), kOtherUid, kOtherUid));
    EXPECT_FALSE(instance_dir(id, env_of({{"HOME", home}})).has_value());
}

// A listener on a socket path that answers every launch as a running instance would.
class PlantedListener {
public:
    // A leftover file at the path is unlinked first, as bind fails on an existing name. The zeroed
    // address and the copy limit of one byte less than the field keep the path terminated.
    explicit PlantedListener(const fs::path& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ::unlink(path.c_str());
        // Settled before the thread starts, so bound() needs no lock. If bind or listen fails,
        // accept fails at once and the thread ends.
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 4) == 0;
        thread_ = std::thread([this] {
            for (;;) {
                int client = ::accept(fd_, nullptr, nullptr);
                if (client < 0) return;
                // Counted before the read, so a client that connects and sends nothing is noticed
                // too.
                ++connections_;
                char buffer[4096];
                (void)!::read(client, buffer, sizeof buffer);
                (void)!::write(client, "1", 1);
                ::close(client);
            }
        });
    }
    // The thread leaves its loop only when accept fails. The shutdown wakes an accept that is
    // already blocked; without it the join could wait forever.
    ~PlantedListener() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        ::unlink(path_.c_str());
    }
    bool bound() const { return bound_; }
    int connections() const { return connections_.load(); }

private:
    fs::path path_;
    int fd_ = -1;
    bool bound_ = false;
    std::atomic<int> connections_{0};
    std::thread thread_;
};

TEST(InstanceGuardPlacement, NamesPlantedInTheTemporaryFolderNeitherBlockNorCapture) {
    velq::test::ScratchDir scratch("velq-instance-guard");
    // The process id keeps parallel runs apart, because these names go into the temporary folder
    // that all of them share.
    const std::string key = instance_key("test.velquarrine.guard." + std::to_string(::getpid()), current_user_name());
    // Taken first by "someone else" under the names a guard in the temporary folder would use.
    QLockFile planted_lock(QDir::temp().filePath(QString::fromStdString(key) + ".lock"));
    ASSERT_TRUE(planted_lock.tryLock(0));
    // Same name as the lock but without ".lock", so both of the guard's names are occupied in the
    // temporary folder.
    PlantedListener planted(QDir::temp().filePath(QString::fromStdString(key)).toStdString());
    ASSERT_TRUE(planted.bound());

    // HOME is absent, so there is no fallback to hide behind: the result is the private runtime
    // folder or an error.
    auto dir = instance_dir("test.velquarrine.guard", env_of({{"XDG_RUNTIME_DIR", make_dir(scratch / "run", 0700)}}));
    ASSERT_TRUE(dir.has_value()) << dir.error();
    detail::InstanceGuard guard(key, *dir);
    auto outcome = guard.acquire(InstanceMessage{{"--secret-arg"}, "/home/someone/private"});
    // Primary shows that the planted lock did not count as a running instance. Had the guard
    // looked in the temporary folder, the listener's "1" could have passed for a successful
    // handover.
    EXPECT_EQ(detail::InstanceGuard::Role::Primary, outcome.role) << outcome.error;
    EXPECT_EQ(0, planted.connections());
    // Checked while the guard is alive, since both names must exist during its hold.
    EXPECT_TRUE(fs::exists(*dir / (key + ".lock")));
    EXPECT_TRUE(fs::is_socket(*dir / key));
}

// A running instance of this release or of the one before launches carried a token: it holds
// the lock and listens where the guard looks, takes a whole message it understands with the
// answer "1", and closes on any other, as that release did.
class RunningInstance {
public:
    // Current accepts whatever decode_instance_message accepts; Older must also get through
    // older_release_takes.
    enum class Release { Older, Current };

    RunningInstance(const fs::path& dir, const std::string& key, Release release) : release_(release) {
        lock_fd_ = ::open((dir / (key + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // An flock belongs to the opened file, not the process, so a second open conflicts with it
        // even from this same process. That lets the fixture stand in for another program. LOCK_NB
        // turns a taken lock into a false ready() instead of a hang.
        locked_ = lock_fd_ >= 0 && ::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0;
        path_ = dir / key;
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 4) == 0;
        thread_ = std::thread([this] { serve(); });
    }
    // The lock's descriptor is closed last, which drops the hold after the thread has ended and
    // the socket name is gone.
    ~RunningInstance() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        ::unlink(path_.c_str());
        if (lock_fd_ >= 0) ::close(lock_fd_);
    }
    bool ready() const { return locked_ && bound_; }
    int connections() const { return connections_.load(); }
    // Returns a copy made under the mutex, because the serving thread may still be appending.
    std::vector<InstanceMessage> taken() {
        std::lock_guard lock(mutex_);
        return taken_;
    }

private:
    // The older release's reading: the count, the arguments and the working folder, then the end.
    static bool older_release_takes(std::string_view body) {
        // Takes a big-endian number off the front of body: bytes 00 00 01 02 give 258. With fewer
        // than four bytes left it fails and leaves body untouched.
        auto u32 = [&](std::uint32_t& v) {
            if (body.size() < 4) return false;
            // The casts to unsigned char stop bytes of 0x80 and above from being sign-extended
            // into the higher bits.
            v = (std::uint32_t(static_cast<unsigned char>(body[0])) << 24) |
                (std::uint32_t(static_cast<unsigned char>(body[1])) << 16) |
                (std::uint32_t(static_cast<unsigned char>(body[2])) << 8) | static_cast<unsigned char>(body[3]);
            body.remove_prefix(4);
            return true;
        };
        std::uint32_t count = 0;
        if (!u32(count)) return false;
        // Runs count + 1 times, the extra round being the working folder, so a count of 0 still
        // needs one string. For "--from-launcher" and "/home/u" the body is 4 + (4 + 15) + (4 + 7)
        // = 34 bytes. A huge count ends as soon as the bytes run out.
        for (std::uint32_t i = 0; i <= count; ++i) {
            std::uint32_t n = 0;
            // The length is checked before remove_prefix, which must not be asked to drop more
            // than is there.
            if (!u32(n) || n > body.size()) return false;
            body.remove_prefix(n);
        }
        // Bytes after the working folder mean refusal, and this is what turns away a launch that
        // carries a token.
        return body.empty();
    }

    void serve() {
        for (;;) {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            ++connections_;
            std::string got;
            char buffer[4096];
            // A stream may deliver a message in pieces, so reading goes on until the 8-byte header
            // and the body are in. Header bytes 4 to 7 hold the body length: for 34 they are 00 00
            // 00 22 and the loop stops at 42 bytes. The size test comes first so that those bytes
            // are not read before they arrive.
            while (got.size() < 8 || got.size() < 8 + ((std::uint32_t(static_cast<unsigned char>(got[4])) << 24) |
                                                       (std::uint32_t(static_cast<unsigned char>(got[5])) << 16) |
                                                       (std::uint32_t(static_cast<unsigned char>(got[6])) << 8) |
                                                       static_cast<unsigned char>(got[7]))) {
                const ssize_t n = ::read(client, buffer, sizeof buffer);
                // A client that closes early or a failed read leaves a partial message, which goes
                // to the decoder as it is.
                if (n <= 0) break;
                got.append(buffer, static_cast<std::size_t>(n));
            }
            auto decoded = decode_instance_message(got);
            // Both layers of the result must hold a value. The older reading is tried only after
            // that, on the body past the 8-byte header.
            const bool takes = decoded && decoded->has_value() &&
                               (release_ == Release::Current || older_release_takes(std::string_view(got).substr(8)));
            if (takes) {
                {
                    // Stored before the answer is written, so once a client has seen "1" its
                    // message already shows up in taken().
                    std::lock_guard lock(mutex_);
                    taken_.push_back(**decoded);
                }
                (void)!::write(client, "1", 1);
            }
            ::close(client);
        }
    }

    Release release_;
    fs::path path_;
    int lock_fd_ = -1;
    int fd_ = -1;
    bool locked_ = false;
    bool bound_ = false;
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::vector<InstanceMessage> taken_;
    std::thread thread_;
};

// A user who upgrades while the older release runs still gets a window from a new launch: a
// launch with a token that release refuses is handed over again without it.
TEST(InstanceGuardHandOver, ALaunchReachesARunningInstanceOfEitherRelease) {
    using Release = RunningInstance::Release;
    struct Case {
        const char* what;
        Release release;
        std::string token;
        std::string token_taken;
        // How often the guard is expected to connect: 2 when the first message is refused and sent
        // again without the token, 1 when the first is taken.
        int connections;
    };
    const std::vector<Case> cases = {
        {"older release, launch with a token", Release::Older, "sway-token-1", "", 2},
        {"older release, launch without a token", Release::Older, "", "", 1},
        {"current release, launch with a token", Release::Current, "sway-token-1", "sway-token-1", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh folder per row keeps one row's lock and socket out of the next, so the key can
        // stay the same.
        velq::test::ScratchDir scratch("velq-instance-release");
        const fs::path dir = make_dir(scratch.path() / "run", 0700);
        const std::string key = instance_key("test.velquarrine.release", current_user_name());
        RunningInstance running(dir, key, c.release);
        ASSERT_TRUE(running.ready());
        detail::InstanceGuard guard(key, dir);
        auto outcome = guard.acquire(InstanceMessage{{"--from-launcher"}, "/home/u", c.token});
        EXPECT_EQ(detail::InstanceGuard::Role::Handed, outcome.role) << outcome.error;
        // Exactly one message may be recorded. A refused first attempt leaves no entry, and the
        // retry differs from it in the empty token alone.
        EXPECT_EQ(running.taken(), (std::vector<InstanceMessage>{{{"--from-launcher"}, "/home/u", c.token_taken}}));
        EXPECT_EQ(running.connections(), c.connections);
    }
}

// One holder at a time, across processes; a holder that dies without letting go (killed) leaves
// its file behind but not its hold, and the file is the user's alone.
TEST(InstanceLock, OneHolderAtATimeAndNoneAfterItsProcessDies) {
    velq::test::ScratchDir scratch("velq-instance-lock");
    const fs::path path = scratch / "app.lock";
    {
        // Both locks sit in one process, so this also requires that a second object is refused
        // there, which a lock owned by the process as a whole would allow. The scope ends their
        // hold before the fork.
        detail::InstanceLock first(path);
        ASSERT_TRUE(first.try_lock());
        detail::InstanceLock second(path);
        EXPECT_FALSE(second.try_lock());
    }
    struct stat st {};
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(0600U, st.st_mode & 0777);

    // Carries one byte from the child once it has tried the lock, so the parent does not try
    // before the child has.
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    const pid_t child = ::fork();
    if (child == 0) {
        // Created after the fork, so the hold is the child's own and the parent inherits no share
        // in it.
        detail::InstanceLock held(path);
        const char ok = held.try_lock() ? '1' : '0';
        (void)!::write(ready[1], &ok, 1);
        ::pause();
        ::_exit(0);
    }
    // The child is killed before any assertion, so a failure cannot leave it waiting.
    char ok = 0;
    const bool told = ::read(ready[0], &ok, 1) == 1;
    detail::InstanceLock later(path);
    // Kept in a variable because the assertion has to wait until the child is gone.
    const bool taken_while_held = later.try_lock();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_TRUE(told);
    ASSERT_EQ('1', ok);
    EXPECT_FALSE(taken_while_held);
    EXPECT_TRUE(fs::exists(path));
    // The same object that was refused must succeed now. waitpid has returned by this point, so
    // the kernel has closed the dead child's files and dropped its hold, though the file remains.
    EXPECT_TRUE(later.try_lock());
}

TEST(InstancePeer, APeerOfAnotherUserIsToldApart) {
    int pair[2];
    // Both ends come from this process, so the peer is certainly the same user and this half needs
    // no root.
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    EXPECT_TRUE(peer_is_this_user(pair[0]));
    ::close(pair[0]);
    ::close(pair[1]);

    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    // Connecting needs search permission on the folder and write permission on the socket, hence
    // 0777 on both for the other user.
    velq::test::ScratchDir scratch("velq-instance-peer");
    ::chmod(scratch.path().c_str(), 0777);
    const fs::path path = scratch / "sock";
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ::chmod(path.c_str(), 0777);
    ASSERT_EQ(0, ::listen(listener, 1));
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, since after setuid the process no longer has the right to change
        // it. Exit codes 2 and 3 tell a failed switch of user from a failed connect.
        if (::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0) ::_exit(2);
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
        // The read blocks until the parent closes its end, so the child is still alive and
        // connected while its identity is checked.
        char byte;
        (void)!::read(s, &byte, 1);
        ::_exit(0);
    }
    pollfd waiting{listener, POLLIN, 0};
    // Waits at most ten seconds, so a child that could not connect fails the test instead of
    // leaving accept blocked.
    ASSERT_EQ(1, ::poll(&waiting, 1, 10000));
    int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    EXPECT_FALSE(peer_is_this_user(accepted));
    ::close(accepted);
    ::close(listener);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Confirms that the child really switched user and connected; otherwise the refusal above
    // would prove nothing.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace velq::shell
