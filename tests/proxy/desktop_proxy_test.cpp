// The Linux desktop proxy switch: the rules it decides by, and the real switch against real dconf
// on a private session bus (dbus-run-session) with HOME and the XDG folders in a scratch folder,
// so the user's own settings are never touched. Each step runs in a process of its own
// (velq_desktop_proxy_probe); the setting is read back with dconf and kreadconfig5.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proxy/linux/desktop_proxy.hpp"
#include "support/scratch.hpp"

extern char** environ;

namespace velq::proxy_linux {
namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kHttp = 4780;
constexpr std::uint16_t kSocks = 4781;

TEST(DesktopProxyRules, DesktopIsPickedFromTheSessionsNames) {
    struct Case {
        std::string_view names;
        bool schema;
        Desktop want;
    };
    const Case cases[] = {
        {"GNOME", true, Desktop::Gnome},
        {"ubuntu:GNOME", true, Desktop::Gnome},
        {"Budgie:GNOME", true, Desktop::Gnome},
        {"X-Cinnamon", true, Desktop::Gnome},
        {"Unity", true, Desktop::Gnome},
        {"GNOME", false, Desktop::Gnome},  // connect then says the schema is missing
        {"KDE", true, Desktop::Kde},
        {"KDE", false, Desktop::Kde},
        {"foo:kde", true, Desktop::Kde},
        {"XFCE", true, Desktop::Other},
        {"LXQt", true, Desktop::Other},
        {"", true, Desktop::Other},
        {"MATE", true, Desktop::Gnome},
        {"MATE", false, Desktop::Other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.names) + (c.schema ? " with schema" : " without schema"));
        EXPECT_EQ(desktop_of(c.names, c.schema), c.want);
    }
}

TEST(DesktopProxyRules, GnomeSettingIsOursOnlyWhenManualAndEveryHostIsOurs) {
    const auto reading = [](std::string mode, std::vector<GnomeProxyEntry> set) {
        GnomeProxyReading r;
        r.mode = std::move(mode);
        for (std::size_t i = 0; i < set.size(); ++i) r.entries[i] = set[i];
        return r;
    };
    const GnomeProxyEntry ours{"127.0.0.1", kHttp};
    const GnomeProxyEntry none{"", 0};
    EXPECT_TRUE(is_our_gnome_proxy(reading("manual", {ours, ours, none, {"127.0.0.1", kSocks}}), kHttp, kSocks));
    EXPECT_TRUE(is_our_gnome_proxy(reading("manual", {{"localhost", kHttp}}), kHttp, kSocks));
    EXPECT_FALSE(is_our_gnome_proxy(reading("none", {ours, ours}), kHttp, kSocks));
    EXPECT_FALSE(is_our_gnome_proxy(reading("auto", {ours}), kHttp, kSocks));
    EXPECT_FALSE(is_our_gnome_proxy(reading("manual", {}), kHttp, kSocks));  // nothing set
    EXPECT_FALSE(is_our_gnome_proxy(reading("manual", {ours, none, {"proxy.corp", 3128}}), kHttp, kSocks));
    EXPECT_FALSE(is_our_gnome_proxy(reading("manual", {{"127.0.0.1", 8080}}), kHttp, kSocks));
    EXPECT_FALSE(is_our_gnome_proxy(reading("manual", {{"127.0.0.1", 0}}), kHttp, kSocks));
}

TEST(DesktopProxyRules, KdeEntriesAreReadInBothPortForms) {
    const std::pair<std::string_view, bool> cases[] = {
        {"http://127.0.0.1 4780", true},  {"http://127.0.0.1:4780", true},   {"127.0.0.1 4780", true},
        {"socks://localhost 4781", true}, {"https://[::1]:4780", true},      {"http://127.0.0.1:4780/", true},
        {"http://127.0.0.1 8080", false}, {"http://proxy.corp 4780", false}, {"gopher://127.0.0.1 4780", false},
        {"http://127.0.0.1", false},      {"http://127.0.0.1 0", false},
    };
    for (const auto& [entry, ours] : cases) {
        SCOPED_TRACE(entry);
        EXPECT_EQ(is_our_kde_entry(entry, kHttp, kSocks), ours);
    }
    const std::vector<std::string> mixed{"http://127.0.0.1 4780", "", "", "socks://10.0.0.2 1080"};
    const std::vector<std::string> own{"http://127.0.0.1 4780", "http://127.0.0.1 4780", "", "socks://127.0.0.1 4781"};
    EXPECT_TRUE(is_our_kde_proxy("1", own, kHttp, kSocks));
    EXPECT_FALSE(is_our_kde_proxy("0", own, kHttp, kSocks));
    EXPECT_FALSE(is_our_kde_proxy("1", mixed, kHttp, kSocks));
    EXPECT_FALSE(is_our_kde_proxy("1", std::vector<std::string>(4), kHttp, kSocks));
}

struct Ran {
    int status = -1;
    std::string out;
};

// A desktop session of its own: HOME and the XDG folders under a scratch folder, nothing of the
// caller's bus, display or dconf profile.
class DesktopSession : public ::testing::Test {
protected:
    DesktopSession() {
        for (const char* d : {"home", "config", "cache", "data-home", "data"}) fs::create_directories(dir_ / d);
        fs::create_directories(dir_ / "runtime");
        fs::permissions(dir_ / "runtime", fs::perms::owner_all);
        env_["HOME"] = (dir_ / "home").string();
        env_["XDG_CONFIG_HOME"] = (dir_ / "config").string();
        env_["XDG_CACHE_HOME"] = (dir_ / "cache").string();
        env_["XDG_DATA_HOME"] = (dir_ / "data-home").string();
        env_["XDG_RUNTIME_DIR"] = (dir_ / "runtime").string();
        env_["XDG_CURRENT_DESKTOP"] = "GNOME";
    }

    // Runs argv with the session's environment, inside a bus of its own when `bus` is true.
    Ran run(std::vector<std::string> argv, bool bus = true) {
        if (bus) argv.insert(argv.begin(), {"dbus-run-session", "--"});
        std::vector<std::string> entries;
        const std::set<std::string> dropped{"DBUS_SESSION_BUS_ADDRESS",
                                            "DISPLAY",
                                            "WAYLAND_DISPLAY",
                                            "DCONF_PROFILE",
                                            "GSETTINGS_SCHEMA_DIR",
                                            "GSETTINGS_BACKEND",
                                            "KDE_SESSION_VERSION",
                                            "VELQUARRINE_PROXY_STORE",
                                            "XDG_DATA_DIRS"};
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            const std::string name = entry.substr(0, entry.find('='));
            if (dropped.contains(name) || env_.contains(name)) continue;
            entries.push_back(entry);
        }
        for (const auto& [name, value] : env_) entries.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& e : entries) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);

        int fds[2];
        if (::pipe(fds) != 0) return {};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        pid_t pid = 0;
        const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        Ran ran;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) ran.out.append(buffer, static_cast<std::size_t>(n));
        ::close(fds[0]);
        if (spawned != 0) return ran;
        int status = 0;
        ::waitpid(pid, &status, 0);
        ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return ran;
    }

    Ran probe(std::string_view op, bool bus = true) {
        return run({VELQ_DESKTOP_PROXY_PROBE, kept_file().string(), std::string(op)}, bus);
    }

    // The probe's answer line: "ok" or "error: ...".
    static std::string answer(const Ran& ran) {
        const auto at = ran.out.find("\nok\n") != std::string::npos ? ran.out.find("\nok\n") + 1
                                                                    : ran.out.find("error: ");
        if (at == std::string::npos) return "no answer in: " + ran.out;
        return ran.out.substr(at, ran.out.find('\n', at) - at);
    }

    // Writes values below the proxy schema, given in dconf's keyfile form, as a user would.
    void dconf_load(std::string_view keyfile) {
        test::write_file(dir_ / "load.ini", keyfile);
        const auto ran = run({"sh", "-c", "dconf load /system/proxy/ < \"$0\"", (dir_ / "load.ini").string()});
        ASSERT_EQ(ran.status, 0) << ran.out;
    }

    // The user database's value of the key, "" when the key has none of its own.
    std::string dconf_read(const std::string& key) {
        auto ran = run({"dconf", "read", "/system/proxy/" + key}, false);
        EXPECT_EQ(ran.status, 0) << ran.out;
        while (!ran.out.empty() && ran.out.back() == '\n') ran.out.pop_back();
        return ran.out;
    }

    // Every value of the user database below the proxy schema, in dconf's keyfile form.
    std::string snapshot() {
        auto ran = run({"dconf", "dump", "/system/proxy/"}, false);
        EXPECT_EQ(ran.status, 0) << ran.out;
        return ran.out;
    }

    fs::path kept_file() const { return dir_ / "data" / "desktop-proxy.json"; }
    fs::path user_db() const { return dir_ / "config" / "dconf" / "user"; }

    static constexpr std::string_view kOurs =
        "[/]\nignore-hosts=['127.0.0.0/8', 'localhost', '192.168.0.0/16', '10.0.0.0/8', '*.local']\nmode='manual'\n\n"
        "[http]\nhost='127.0.0.1'\nport=4780\n\n"
        "[https]\nhost='127.0.0.1'\nport=4780\n\n"
        "[socks]\nhost='127.0.0.1'\nport=4781\n";

    test::ScratchDir dir_{"velq-desktop-proxy"};
    std::map<std::string, std::string> env_;
};

TEST_F(DesktopSession, GnomeConnectSetsOursAndDisconnectGivesTheUsersOwnBack) {
    dconf_load("[/]\nmode='manual'\nignore-hosts=['corp.example']\n[http]\nhost='proxy.corp'\nport=3128\n");
    const auto before = snapshot();

    auto on = probe("enable");
    ASSERT_EQ(answer(on), "ok") << on.out;
    EXPECT_NE(on.out.find("sets-system-proxy: yes"), std::string::npos);
    EXPECT_EQ(snapshot(), kOurs);
    ASSERT_TRUE(fs::exists(kept_file()));

    // Connecting again (or after a crash) must not take ours for the user's own.
    ASSERT_EQ(answer(probe("enable")), "ok");

    ASSERT_EQ(answer(probe("disable")), "ok");
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(fs::exists(kept_file()));

    // The exit after a disconnect finds the user's own setting and leaves it.
    ASSERT_EQ(answer(probe("disable")), "ok");
    EXPECT_EQ(snapshot(), before);
}

TEST_F(DesktopSession, GnomeDefaultsComeBackAsDefaults) {
    ASSERT_EQ(answer(probe("enable")), "ok");
    EXPECT_EQ(snapshot(), kOurs);
    ASSERT_EQ(answer(probe("disable")), "ok");
    EXPECT_EQ(snapshot(), "");
}

TEST_F(DesktopSession, GnomeWithNothingKeptGoesToModeNone) {
    // A start after a crash whose kept file is gone: ours is switched off all the same.
    ASSERT_EQ(answer(probe("enable")), "ok");
    fs::remove(kept_file());
    ASSERT_EQ(answer(probe("disable")), "ok");
    EXPECT_EQ(dconf_read("mode"), "'none'");
}

TEST_F(DesktopSession, GnomeSettingChangedByTheUserIsLeftAlone) {
    const std::string_view changes[] = {
        "[http]\nhost='other.proxy'\n",
        "[/]\nmode='auto'\n",
        "[socks]\nport=1080\n",
    };
    for (const auto change : changes) {
        SCOPED_TRACE(change);
        ASSERT_EQ(answer(probe("enable")), "ok");
        dconf_load(change);
        const auto changed = snapshot();
        ASSERT_EQ(answer(probe("disable")), "ok");
        EXPECT_EQ(snapshot(), changed);
        EXPECT_FALSE(fs::exists(kept_file()));
        // Back to the user's own for the next case.
        dconf_load("[/]\nmode='none'\n");
    }
}

TEST_F(DesktopSession, GnomeLockedKeyRefusesAndWritesNothing) {
    // A profile of the test's own: the user database under a compiled one that locks a key.
    const auto keyfiles = dir_ / "locked.d";
    test::write_file(keyfiles / "00-proxy", "[system/proxy]\nmode='none'\n");
    test::write_file(keyfiles / "locks" / "proxy", "/system/proxy/http/host\n");
    ASSERT_EQ(run({"dconf", "compile", (dir_ / "locked.db").string(), keyfiles.string()}, false).status, 0);
    test::write_file(dir_ / "profile", "user-db:user\nfile-db:" + (dir_ / "locked.db").string() + "\n");
    env_["DCONF_PROFILE"] = (dir_ / "profile").string();
    dconf_load("[socks]\nhost='socks.corp'\n");
    const auto before = snapshot();

    auto on = probe("enable");
    EXPECT_EQ(on.status, 1);
    EXPECT_NE(answer(on).find("GNOME proxy settings are locked by the system administrator (not writable: http.host)"),
              std::string::npos)
        << on.out;
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(fs::exists(kept_file()));
    EXPECT_EQ(answer(probe("disable")), "ok");
    EXPECT_EQ(snapshot(), before);
}

TEST_F(DesktopSession, GnomeWithoutSchemaOrBusRefusesClearly) {
    {
        SCOPED_TRACE("no schema");
        fs::create_directories(dir_ / "no-schemas");
        env_["XDG_DATA_DIRS"] = (dir_ / "no-schemas").string();
        env_["GSETTINGS_SCHEMA_DIR"] = (dir_ / "no-schemas").string();
        auto on = probe("enable");
        EXPECT_EQ(on.status, 1) << on.out;
        EXPECT_EQ(answer(on),
                  "error: GNOME proxy settings are not available: the schema org.gnome.system.proxy is not installed "
                  "(package gsettings-desktop-schemas)");
        EXPECT_EQ(answer(probe("disable")), "ok");
        env_.erase("XDG_DATA_DIRS");
        env_.erase("GSETTINGS_SCHEMA_DIR");
    }
    {
        SCOPED_TRACE("no session bus");
        auto on = probe("enable", false);
        EXPECT_EQ(on.status, 1) << on.out;
        EXPECT_NE(answer(on).find("error: GNOME proxy settings are not available: no session D-Bus: "),
                  std::string::npos)
            << on.out;
        EXPECT_EQ(answer(probe("disable", false)), "ok");
    }
    EXPECT_FALSE(fs::exists(user_db()));
    EXPECT_FALSE(fs::exists(kept_file()));
}

TEST_F(DesktopSession, OtherDesktopAnswersOkAndChangesNothing) {
    env_["XDG_CURRENT_DESKTOP"] = "XFCE";
    auto on = probe("enable");
    EXPECT_EQ(answer(on), "ok") << on.out;
    EXPECT_NE(on.out.find("sets-system-proxy: no"), std::string::npos);
    EXPECT_EQ(answer(probe("disable")), "ok");
    EXPECT_FALSE(fs::exists(user_db()));
    EXPECT_FALSE(fs::exists(kept_file()));
}

TEST_F(DesktopSession, KdeWritesKioslavercAndGnomeKeysAndGivesBothBack) {
    env_["XDG_CURRENT_DESKTOP"] = "KDE";
    env_["KDE_SESSION_VERSION"] = "5";
    const auto kio = [this](const std::string& key) {
        auto ran = run({"kreadconfig5", "--file", "kioslaverc", "--group", "Proxy Settings", "--key", key}, false);
        EXPECT_EQ(ran.status, 0) << ran.out;
        while (!ran.out.empty() && ran.out.back() == '\n') ran.out.pop_back();
        return ran.out;
    };
    test::write_file(dir_ / "config" / "kioslaverc",
                     "[Proxy Settings]\nProxyType=1\nhttpProxy=http://proxy.corp 3128\nNoProxyFor=corp.example\n");

    auto on = probe("enable");
    ASSERT_EQ(answer(on), "ok") << on.out;
    EXPECT_EQ(kio("ProxyType"), "1");
    EXPECT_EQ(kio("httpProxy"), "http://127.0.0.1 4780");
    EXPECT_EQ(kio("httpsProxy"), "http://127.0.0.1 4780");
    EXPECT_EQ(kio("socksProxy"), "socks://127.0.0.1 4781");
    EXPECT_EQ(kio("NoProxyFor"), "127.0.0.0/8,localhost,192.168.0.0/16,10.0.0.0/8,*.local");
    EXPECT_EQ(snapshot(), kOurs);

    ASSERT_EQ(answer(probe("disable")), "ok");
    EXPECT_EQ(kio("ProxyType"), "1");
    EXPECT_EQ(kio("httpProxy"), "http://proxy.corp 3128");
    EXPECT_EQ(kio("httpsProxy"), "");
    EXPECT_EQ(kio("socksProxy"), "");
    EXPECT_EQ(kio("NoProxyFor"), "corp.example");
    EXPECT_EQ(snapshot(), "");
    EXPECT_FALSE(fs::exists(kept_file()));
}

TEST_F(DesktopSession, KdeTellsKioToReadTheSettingAgain) {
    env_["XDG_CURRENT_DESKTOP"] = "KDE";
    env_["KDE_SESSION_VERSION"] = "5";
    // A monitor on the same bus, ready before the switch runs; it waits for the signal, a minute
    // at most, to end a hang.
    const std::string script = R"(
dbus-monitor --session "type=signal,interface=org.kde.KIO.Scheduler" >"$1" 2>&1 & monitor=$!
for i in $(seq 1200); do grep -q NameLost "$1" && break; sleep 0.05; done
"$0" "$2" enable
for i in $(seq 1200); do grep -q reparseSlaveConfiguration "$1" && break; sleep 0.05; done
kill $monitor
)";
    const auto monitor = dir_ / "monitor.txt";
    auto ran = run({"sh", "-c", script, VELQ_DESKTOP_PROXY_PROBE, monitor.string(), kept_file().string()});
    ASSERT_EQ(answer(ran), "ok") << ran.out;
    const auto seen = test::read_file(monitor);
    EXPECT_NE(seen.find("path=/KIO/Scheduler; interface=org.kde.KIO.Scheduler; member=reparseSlaveConfiguration"),
              std::string::npos)
        << seen;
}

}  // namespace
}  // namespace velq::proxy_linux
