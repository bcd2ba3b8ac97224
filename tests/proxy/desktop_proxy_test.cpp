// The Linux desktop proxy switch: the rules it decides by, and the real switch against real dconf
// on a private session bus (dbus-run-session) and real kwriteconfig5, with HOME and the XDG
// folders (the administrator's XDG_CONFIG_DIRS included) in a scratch folder, so the user's own
// settings are never touched. Each step runs in a process of its own (velq_desktop_proxy_probe);
// the setting is read back with dconf and kreadconfig5 or from the files themselves.

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proxy/linux/desktop_proxy.hpp"
#include "proxy/desktop_session.hpp"
#include "support/scratch.hpp"

namespace velq::proxy_linux {
namespace {

namespace fs = std::filesystem;
using test::DesktopSession;

// Checks that the switch can take over the desktop's proxy setting and hand it back exactly. The
// rule tests call the two deciding functions directly. The others load a user's setting, run a
// probe with "enable", perhaps change something or stop the probe midway, run a probe with
// "disable", and compare what is stored with what was there before. The probes are separate
// processes, so the second learns the user's values from the kept record and the settings on disk.
// Entries put in env_ reach later probes until they are erased, and tables of cases clear the
// stored settings before each row.
constexpr std::uint16_t kHttp = 4780;
constexpr std::uint16_t kSocks = 4781;

TEST(DesktopProxyRules, DesktopIsPickedFromTheSessionsNames) {
    struct Case {
        std::string_view names;
        bool schema;
        Desktop want;
    };
    // Rows that differ only in the schema flag show where it counts: MATE turns from Gnome to
    // Other without it, while GNOME and KDE keep their answer. "foo:kde" shows that a name is
    // matched in lower case too and need not come first in the colon-separated list.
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

// Browsers follow the desktop's setting only on their own list of desktops; elsewhere they read
// http_proxy and the like, whatever GSettings holds.
TEST(DesktopProxyRules, ProgramsFollowTheSettingOnlyOnTheBrowsersDesktops) {
    // This answer is separate from desktop_of: MATE with the schema counts as Gnome there, so its
    // keys are written, yet here it is false. The last row shows that finding GNOME somewhere in
    // the list is not enough, since "ubuntu:GNOME" is true and "XFCE:GNOME" is false.
    const std::pair<std::string_view, bool> cases[] = {
        {"GNOME", true},        {"ubuntu:GNOME", true},
        {"Budgie:GNOME", true}, {"X-Cinnamon", true},
        {"Unity", true},        {"Pantheon", true},
        {"Deepin", true},       {"KDE", true},
        {"MATE", false},        {"sway", false},
        {"Hyprland", false},    {"XFCE", false},
        {"LXQt", false},        {"", false},
        {"XFCE:GNOME", false},
    };
    for (const auto& [names, follows] : cases) {
        SCOPED_TRACE(names);
        EXPECT_EQ(programs_follow_setting(names), follows);
    }
}

TEST_F(DesktopSession, GnomeConnectSetsOursAndDisconnectGivesTheUsersOwnBack) {
    dconf_load("[/]\nmode='manual'\nignore-hosts=['corp.example']\n[http]\nhost='proxy.corp'\nport=3128\n");
    // Read back from dconf instead of reusing the loaded text, so both sides of the later
    // comparison have the same key order and formatting.
    const auto before = snapshot();

    auto on = probe("enable");
    ASSERT_EQ(answer(on), "ok") << on.out;
    EXPECT_NE(on.out.find("sets-system-proxy: yes"), std::string::npos);
    EXPECT_EQ(snapshot(), kOurs);
    // The record must be on disk while connected, because the disconnect below runs in a new
    // process that has no memory of the user's values. Without it the remaining steps would mean
    // nothing, hence the ASSERT.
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
    // An empty snapshot means no key is left written. Writing the default values out would look
    // the same to programs, but would pin them in the user's database and hide a default that
    // changes later.
    EXPECT_EQ(snapshot(), "");
}

TEST_F(DesktopSession, GnomeLockedKeyRefusesAndWritesNothing) {
    // A profile of the test's own: the user database under a compiled one that locks a key.
    const auto keyfiles = dir_ / "locked.d";
    // dconf compile reads the key files in this folder for values and the files in its "locks"
    // subfolder for the paths that may not be changed, one path to a line.
    test::write_file(keyfiles / "00-proxy", "[system/proxy]\nmode='none'\n");
    test::write_file(keyfiles / "locks" / "proxy", "/system/proxy/http/host\n");
    ASSERT_EQ(run({"dconf", "compile", (dir_ / "locked.db").string(), keyfiles.string()}, false).status, 0);
    // The first line of a profile names the database that takes writes, and later lines supply
    // defaults beneath it. A lock in a lower database still wins over the user's, which is how
    // http/host becomes read-only here.
    test::write_file(dir_ / "profile", "user-db:user\nfile-db:" + (dir_ / "locked.db").string() + "\n");
    env_["DCONF_PROFILE"] = (dir_ / "profile").string();
    // Loaded after the profile is set, so it passes through the same databases as the probe. The
    // SOCKS host is not locked, which leaves the user something that a partial connect could
    // overwrite.
    dconf_load("[socks]\nhost='socks.corp'\n");
    const auto before = snapshot();

    auto on = probe("enable");
    EXPECT_EQ(on.status, 1);
    EXPECT_NE(answer(on).find("GNOME proxy settings are locked by the system administrator (not writable: http.host)"),
              std::string::npos)
        << on.out;
    // Only http.host is locked and the other keys would accept a write, so an unchanged snapshot
    // shows that a single locked key stops the whole connect, with no half-written mix left
    // behind.
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(fs::exists(kept_file()));
    // A refused connect leaves no record, and the disconnect that follows it must still answer ok
    // and leave the user's SOCKS host alone.
    EXPECT_EQ(answer(probe("disable")), "ok");
    EXPECT_EQ(snapshot(), before);
}

TEST_F(DesktopSession, GnomeWithoutSchemaOrBusRefusesClearly) {
    {
        SCOPED_TRACE("no schema");
        fs::create_directories(dir_ / "no-schemas");
        // Both variables have to point at the empty folder, as GLib looks for schemas below
        // XDG_DATA_DIRS and also in GSETTINGS_SCHEMA_DIR. With one left alone, an installed schema
        // could still be found.
        env_["XDG_DATA_DIRS"] = (dir_ / "no-schemas").string();
        env_["GSETTINGS_SCHEMA_DIR"] = (dir_ / "no-schemas").string();
        auto on = probe("enable");
        EXPECT_EQ(on.status, 1) << on.out;
        EXPECT_EQ(answer(on),
                  "error: GNOME proxy settings are not available: the schema org.gnome.system.proxy is not installed "
                  "(package gsettings-desktop-schemas)");
        // Connecting without the schema is an error, but disconnecting is not: there is no record
        // and nothing to give back, so a quit on such a system stays quiet.
        EXPECT_EQ(answer(probe("disable")), "ok");
        // The schema must be visible again before the next block, which would otherwise fail for
        // the missing schema and never reach the missing bus.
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
    // Neither refusal may have created the user's dconf database, which is a stronger check than
    // comparing values: even a write that was reset afterwards would leave the file.
    EXPECT_FALSE(fs::exists(user_db()));
    EXPECT_FALSE(fs::exists(kept_file()));
}

TEST_F(DesktopSession, OtherDesktopAnswersOkAndChangesNothing) {
    env_["XDG_CURRENT_DESKTOP"] = "XFCE";
    auto on = probe("enable");
    EXPECT_EQ(answer(on), "ok") << on.out;
    // The answer is ok although nothing is set. The separate "no" is what tells the caller that
    // programs here will not follow a desktop setting.
    EXPECT_NE(on.out.find("sets-system-proxy: no"), std::string::npos);
    EXPECT_EQ(answer(probe("disable")), "ok");
    EXPECT_FALSE(fs::exists(user_db()));
    EXPECT_FALSE(fs::exists(kept_file()));
}

TEST_F(DesktopSession, KdeWritesKioslavercAndGnomeKeysAndGivesBothBack) {
    env_["XDG_CURRENT_DESKTOP"] = "KDE";
    env_["KDE_SESSION_VERSION"] = "5";
    // Reads a key the way KDE programs see it, with the user's file merged over the
    // administrator's. The tool ends its output with a newline, which is stripped so that an unset
    // key compares equal to an empty string.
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
    // KDE separates host and port with a space where a URL would have a colon, both in the user's
    // values and in the program's.
    EXPECT_EQ(kio("httpProxy"), "http://127.0.0.1 4780");
    EXPECT_EQ(kio("httpsProxy"), "http://127.0.0.1 4780");
    EXPECT_EQ(kio("socksProxy"), "socks://127.0.0.1 4781");
    EXPECT_EQ(kio("NoProxyFor"), "127.0.0.0/8,localhost,192.168.0.0/16,10.0.0.0/8,*.local");
    // On KDE the GNOME keys are written as well, so one connect changes two stores and the
    // disconnect below has to restore both.
    EXPECT_EQ(snapshot(), kOurs);

    ASSERT_EQ(answer(probe("disable")), "ok");
    EXPECT_EQ(kio("ProxyType"), "1");
    EXPECT_EQ(kio("httpProxy"), "http://proxy.corp 3128");
    // The user's file had no httpsProxy or socksProxy line, so these two must be gone, while
    // httpProxy and NoProxyFor return to their earlier values.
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
    // With sh -c the first argument after the script becomes $0, so the probe's path is $0, the
    // monitor's file $1 and the record's path $2.
    auto ran = run({"sh", "-c", script, VELQ_DESKTOP_PROXY_PROBE, monitor.string(), kept_file().string()});
    ASSERT_EQ(answer(ran), "ok") << ran.out;
    const auto seen = test::read_file(monitor);
    EXPECT_NE(seen.find("path=/KIO/Scheduler; interface=org.kde.KIO.Scheduler; member=reparseSlaveConfiguration"),
              std::string::npos)
        << seen;
}

// ---- the user's own setting comes back, key by key

// One user setting, something the user does while connected, and what must be there after the
// disconnect: exactly the user's setting with their change applied (worked out by applying both
// without the program).
struct GnomeRoundTrip {
    // Shown in the trace of a failure, since all rows of a table run through the same assertions.
    std::string_view name;
    std::string_view user;    // dconf keyfile below /system/proxy/
    std::string_view change;  // applied while connected; "" for none
    bool reassert = false;    // Keep Proxy Active connects again after the change
};

// The same for KDE: the user's own file, sorted lines of [Proxy Settings], and what programs read.
struct KdeRoundTrip {
    std::string_view name;
    std::string_view user;   // the user's kioslaverc
    std::string_view admin;  // the administrator's kioslaverc ("" for none)
    // Key and new value, written with kwrite in this order while connected. An empty optional
    // deletes the key, which is not the same as writing an empty value.
    std::vector<std::pair<std::string, std::optional<std::string>>> change;
    bool reassert = false;
};

// A user's own KDE setting with the socks entry and the bypass list set.
constexpr std::string_view kKdeCorp =
    "[Proxy Settings]\nNoProxyFor=corp.example\nProxyType=1\nhttpProxy=http://proxy.corp 3128\n"
    "socksProxy=socks://socks.corp 1080\n";

// A user's own GNOME setting with the socks and the bypass list set.
constexpr std::string_view kCorp =
    "[/]\nmode='manual'\nignore-hosts=['corp.example']\n[http]\nhost='proxy.corp'\nport=3128\n"
    "[socks]\nhost='socks.corp'\nport=1080\n";

// Runs one user setting through connect, change and disconnect, for GNOME or for KDE. The expected
// result comes from applying the setting and the change with the desktop's own tools before the
// probe ever runs, so a new row needs no expected text of its own.
class OwnSettingRoundTrip : public DesktopSession {
protected:
    // An ASSERT that fails in the overload for one case returns from that call only, so the loop
    // goes on with the remaining cases.
    void gnome(std::span<const GnomeRoundTrip> cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            gnome(c);
        }
    }
    void gnome(const GnomeRoundTrip& c) {
        dconf_reset();
        dconf_load(c.user);
        if (!c.change.empty()) dconf_load(c.change);
        const auto expected = snapshot();
        // Loading a keyfile only adds and overwrites keys, so the change must be cleared out
        // first. For example, the "automatic" change writes autoconfig-url, which kCorp lacks;
        // without this reset it would already be there at connect and count as the user's own.
        dconf_reset();
        dconf_load(c.user);

        auto on = probe("enable");
        ASSERT_EQ(answer(on), "ok") << on.out;
        // The login is not sent to the core: off while connected (its default is off).
        EXPECT_NE(dconf_read("http/use-authentication"), "true");
        if (!c.change.empty()) dconf_load(c.change);
        // The second connect meets a mix of the program's values and the user's change. It has to
        // take the changed key into the record as the user's new value and must not record the
        // rest, which are the program's own.
        if (c.reassert) {
            ASSERT_EQ(answer(probe("enable")), "ok");
        }
        auto off = probe("disable");
        EXPECT_EQ(answer(off), "ok") << off.out;
        EXPECT_EQ(snapshot(), expected);
        EXPECT_FALSE(fs::exists(kept_file()));
    }
    void kde(std::span<const KdeRoundTrip> cases) {
        use_kde();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            kde(c);
        }
    }
    void kde(const KdeRoundTrip& c) {
        // A KDE connect writes the GNOME keys too, so leftovers of an earlier case would blur the
        // comparison with gnome_before.
        dconf_reset();
        // Drops the previous row's administrator file; otherwise its defaults would still apply to
        // a row that has none. Removing a file that does not exist is no error.
        fs::remove(dir_ / "sysconfig" / "kioslaverc");
        if (!c.admin.empty()) test::write_file(dir_ / "sysconfig" / "kioslaverc", c.admin);
        test::write_file(user_kioslaverc(), c.user);
        for (const auto& [key, value] : c.change) kwrite(key, value);
        const auto expected = kde_lines();
        // Kept apart from kde_lines(), which shows the user's own lines. ProxyType is read here
        // through KDE's merge, so a value that comes from the administrator's defaults is checked
        // as well.
        const auto expected_type = kio("ProxyType");
        // Writing the whole file again undoes the kwrite calls above, deletions included, so the
        // connect starts from the user's setting without the change.
        test::write_file(user_kioslaverc(), c.user);
        const auto gnome_before = snapshot();

        auto on = probe("enable");
        ASSERT_EQ(answer(on), "ok") << on.out;
        // With ReversedException on, the bypass list turns into the list of the only addresses
        // that use the proxy. It must therefore be off while the program's own bypass list is in
        // force, whatever the user or the administrator had.
        EXPECT_EQ(kio("ReversedException"), "false");
        EXPECT_EQ(kio("httpProxy"), "http://127.0.0.1 4780");
        for (const auto& [key, value] : c.change) kwrite(key, value);
        if (c.reassert) {
            ASSERT_EQ(answer(probe("enable")), "ok");
        }
        auto off = probe("disable");
        EXPECT_EQ(answer(off), "ok") << off.out;
        EXPECT_EQ(kde_lines(), expected);
        EXPECT_EQ(kio("ProxyType"), expected_type);
        EXPECT_EQ(snapshot(), gnome_before);
        EXPECT_FALSE(fs::exists(kept_file()));
    }
};

TEST_F(OwnSettingRoundTrip, GnomeKeysTheProgramNeverWritesStayAsTheUserSetThem) {
    // None of these rows has a change, so the result must equal the setting as loaded. The login
    // row differs from the FTP ones: gnome() checks that use-authentication is not true while
    // connected, so the disconnect must turn it on again, while the user name and password simply
    // stay.
    const GnomeRoundTrip cases[] = {
        {"an FTP entry the program never writes",
         "[/]\nmode='manual'\n[http]\nhost='proxy.corp'\nport=3128\n[ftp]\nhost='ftp.corp'\nport=21\n", ""},
        {"mode none with an old FTP host", "[/]\nmode='none'\n[ftp]\nhost='ftp.corp'\nport=21\n", ""},
        {"use the same proxy for all, FTP included",
         "[/]\nmode='manual'\nuse-same-proxy=true\n[http]\nhost='p'\nport=8080\n[https]\nhost='p'\nport=8080\n"
         "[ftp]\nhost='p'\nport=8080\n[socks]\nhost='p'\nport=8080\n",
         ""},
        {"the proxy login",
         "[/]\nmode='manual'\n[http]\nhost='proxy.corp'\nport=3128\nuse-authentication=true\n"
         "authentication-user='me'\nauthentication-password='pw'\n",
         ""},
    };
    gnome(cases);
}

TEST_F(OwnSettingRoundTrip, GnomeWhatTheUserChangesWhileConnectedStaysAndTheRestComesBack) {
    const GnomeRoundTrip cases[] = {
        {"the user turns the proxy off while connected", kCorp, "[/]\nmode='none'\n"},
        {"the user turns it to automatic while connected", kCorp, "[/]\nmode='auto'\nautoconfig-url='http://wpad/x'\n"},
        {"Keep Proxy Active after the user turned it off", kCorp, "[/]\nmode='none'\n", true},
        {"a bypass list changed while connected", kCorp, "[/]\nignore-hosts=['mine.example']\n"},
        {"a bypass list changed, then asserted again", kCorp, "[/]\nignore-hosts=['mine.example']\n", true},
    };
    gnome(cases);
}

TEST_F(OwnSettingRoundTrip, GnomeHalfWrittenSettingOfACrashComesBack) {
    // The change puts the bypass list and the SOCKS entry back to the user's values after a full
    // connect, which looks like those writes never happened. Mode needs no such step, being
    // 'manual' in kCorp and in the program's setting alike.
    const GnomeRoundTrip cases[] = {
        // The state a crash leaves when only the HTTP and HTTPS keys went out.
        {"a crash between writes", kCorp,
         "[/]\nignore-hosts=['corp.example']\n[socks]\nhost='socks.corp'\nport=1080\n"},
    };
    gnome(cases);
}

TEST_F(OwnSettingRoundTrip, KdeKeysTheProgramNeverWritesAndTheAdministratorsDefaultsStay) {
    // Missing and empty lines are different states here. If the user's file has no NoProxyFor, it
    // must have none afterwards, not a copy of admin.example. If it has "NoProxyFor=", that line
    // must return, since dropping it would let admin.example through. In the PAC row ProxyType
    // goes from 2 to 1 and back, while the script's line stays in place throughout.
    const KdeRoundTrip cases[] = {
        {"an FTP entry, as the settings dialog writes it",
         "[Proxy Settings]\nProxyType=1\nftpProxy=http://proxy.corp 3128\nhttpProxy=http://proxy.corp 3128\n"
         "httpsProxy=http://proxy.corp 3128\nsocksProxy=http://proxy.corp 3128\n",
         "",
         {}},
        {"a reversed bypass list",
         "[Proxy Settings]\nProxyType=1\nReversedException=true\nhttpProxy=http://p 1\n",
         "",
         {}},
        {"the administrator's defaults stay defaults",
         "[Proxy Settings]\nProxyType=1\nhttpProxy=http://proxy.corp 3128\n",
         "[Proxy Settings]\nNoProxyFor=admin.example\nReversedException=true\nsocksProxy=socks://admin 1080\n",
         {}},
        {"an empty bypass list stays empty",
         "[Proxy Settings]\nNoProxyFor=\nProxyType=1\nhttpProxy=http://p 1\n",
         "[Proxy Settings]\nNoProxyFor=admin.example\n",
         {}},
        {"a PAC script", "[Proxy Settings]\nProxyType=2\nProxy Config Script=http://wpad/p.pac\n", "", {}},
    };
    kde(cases);
}

TEST_F(OwnSettingRoundTrip, KdeWhatTheUserChangesWhileConnectedStaysAndTheRestComesBack) {
    // As on GNOME, each key is judged by itself: with ProxyType changed to 0 the type stays 0 and
    // httpProxy still returns to proxy.corp. The crash row deletes ReversedException because
    // kKdeCorp has no such line and, with no administrator's file, a deletion leaves none.
    const KdeRoundTrip cases[] = {
        {"the user turns the proxy off while connected", kKdeCorp, "", {{"ProxyType", "0"}}},
        {"Keep Proxy Active after the user turned it off", kKdeCorp, "", {{"ProxyType", "0"}}, true},
        {"a bypass list changed while connected", kKdeCorp, "", {{"NoProxyFor", "mine.example"}}},
        {"a crash between writes",
         kKdeCorp,
         "",
         {{"socksProxy", "socks://socks.corp 1080"},
          {"NoProxyFor", "corp.example"},
          {"ReversedException", std::nullopt}}},
    };
    kde(cases);
}

// KConfig's deletion mark: a key the user deletes over an administrator's default is written
// "key[$d]", and programs read no value there (the default is masked). Whenever the user deletes
// it, the mark is theirs: a connect keeps it, and a disconnect, a quit or the start after a crash
// gives it back as a mark, never as a missing line that would bring the default back.
TEST_F(DesktopSession, KdeKeyTheUserDeletedOverTheAdministratorsDefaultStaysDeleted) {
    use_kde();
    // Each key tested below has a default here. A deletion that was lost would therefore show at
    // once, as the key would read the administrator's value instead of nothing.
    test::write_file(dir_ / "sysconfig" / "kioslaverc",
                     "[Proxy Settings]\nNoProxyFor=admin.example\nProxyType=2\nProxy Config Script=http://wpad/a.pac\n"
                     "ReversedException=true\nhttpProxy=http://admin 3128\nhttpsProxy=http://admin 3128\n"
                     "socksProxy=socks://admin 1080\n");
    // All six tested keys have a line of the user's own, with values unlike the administrator's,
    // so each can be deleted and a value that comes back wrongly shows where it came from.
    constexpr std::string_view kUser =
        "[Proxy Settings]\nNoProxyFor=corp.example\nProxyType=1\nReversedException=false\n"
        "httpProxy=http://proxy.corp 3128\nhttpsProxy=http://proxy.corp 3128\nsocksProxy=socks://socks.corp 1080\n";
    // When the user deletes the key, seen from the switch: before it has recorded anything, while
    // its own value stands in the key, or after it has given everything back.
    enum class When { before_connect, while_connected, after_disconnect };
    // How the session ends. A crash in connect leaves some keys unwritten, and a crash in the
    // give-back leaves some already restored. In both cases the next "disable" must finish the
    // work from the record.
    enum class End { disconnect, crash_in_connect, crash_in_give_back };
    const std::pair<When, std::string_view> whens[] = {{When::before_connect, "deleted before connect"},
                                                       {When::while_connected, "deleted while connected"},
                                                       {When::after_disconnect, "deleted after the give-back"}};
    const std::pair<End, std::string_view> ends[] = {{End::disconnect, "disconnect, then quit"},
                                                     {End::crash_in_connect,
                                                      "a crash halfway through connect, then a start"},
                                                     {End::crash_in_give_back,
                                                      "a crash halfway through the give-back, then a start"}};
    const std::string keys[] = {"httpProxy",  "httpsProxy",        "socksProxy",
                                "NoProxyFor", "ReversedException", "ProxyType"};
    for (std::size_t k = 0; k < std::size(keys); ++k) {
        for (std::size_t w = 0; w < std::size(whens); ++w) {
            const auto& key = keys[k];
            const auto [when, when_text] = whens[w];
            // Each ending meets every key and every moment of the deletion.
            const auto [end, end_text] = ends[(k + w) % std::size(ends)];
            SCOPED_TRACE(key + ", " + std::string(when_text) + ", " + std::string(end_text));
            dconf_reset();
            // A round that failed may have left its record behind, and the next connect would then
            // mix that round's values with this one's.
            fs::remove(kept_file());
            test::write_file(user_kioslaverc(), kUser);
            kwrite(key, std::nullopt);
            const auto expected = kde_lines();
            // Makes sure the deletion really wrote the mark in this setup. If it had only dropped
            // the line, the comparison at the end could pass without any mark being kept.
            ASSERT_NE(std::ranges::find(expected, key + "[$d]"), expected.end());
            test::write_file(user_kioslaverc(), kUser);

            if (when == When::before_connect) kwrite(key, std::nullopt);
            if (end == End::crash_in_connect) {
                // The record and the first key are written.
                ASSERT_EQ(step("enable", 3), 3);
            } else {
                // Step 0 stands for no crash, and 0 is the status of a probe that ran to its end;
                // one that stopped at the requested step exits with 3.
                ASSERT_EQ(step("enable", 0), 0);
                EXPECT_EQ(kio("httpProxy"), "http://127.0.0.1 4780");
            }
            // After a crash in connect this deletion meets a half-written file, in which some keys
            // hold the program's value and others still the user's.
            if (when == When::while_connected) kwrite(key, std::nullopt);
            if (end == End::crash_in_give_back) {
                ASSERT_EQ(step("disable", 3), 3);
            }
            // This is the plain disconnect, or, after a crash, the next start. Both are the same
            // call, and after a crash in the give-back it must accept keys that are already
            // restored.
            ASSERT_EQ(step("disable", 0), 0);
            if (when == When::after_disconnect) {
                kwrite(key, std::nullopt);
                // The quit that follows finds no record and a setting of the user's.
                ASSERT_EQ(step("disable", 0), 0);
            }
            EXPECT_EQ(kde_lines(), expected);
            // An empty reading shows that the mark still masks the administrator's default; with
            // the line merely missing, this would return that default.
            EXPECT_EQ(kio(key), "");
            EXPECT_EQ(kio("Proxy Config Script"), "http://wpad/a.pac");
            EXPECT_FALSE(fs::exists(kept_file()));
        }
    }
}

// The real tools at a few of the steps (the model test crashes at every one, in memory): a connect
// has ten (the record, then nine keys), a give-back ten (nine keys, then the record's removal).
TEST_F(DesktopSession, GnomeCrashInConnectOrGiveBackThenAStartGivesTheUsersSettingBack) {
    constexpr std::string_view kUser =
        "[/]\nmode='auto'\nautoconfig-url='http://wpad/p.pac'\n[http]\nhost='proxy.corp'\nport=3128\n"
        "use-authentication=true\n[ftp]\nhost='ftp.corp'\nport=21\n";
    dconf_load(kUser);
    const auto before = snapshot();
    // The crash comes before the numbered step takes effect. At 1 nothing is written yet, at 2
    // only the record, at 6 the record and four keys, and at 10 all but the last key. The record
    // goes first, so the program's values are never in place without the means to undo them.
    for (const int at : {1, 2, 6, 10}) {
        SCOPED_TRACE("connect crashes at step " + std::to_string(at));
        env_["VELQ_PROXY_CRASH_AT"] = std::to_string(at);
        auto on = probe("enable");
        // Erased before the next probe, which stands for the start after the crash and must run to
        // its end.
        env_.erase("VELQ_PROXY_CRASH_AT");
        ASSERT_EQ(on.status, 3) << on.out;
        auto start = probe("disable");
        EXPECT_EQ(answer(start), "ok") << start.out;
        EXPECT_EQ(snapshot(), before);
        EXPECT_FALSE(fs::exists(kept_file()));
    }
    // At 1 no key is given back yet, at 5 four are, and at 10 all nine are but the record still
    // exists. The record is removed last, so a stop at any of these points leaves enough to
    // finish, and repeating the restored keys does no harm.
    for (const int at : {1, 5, 10}) {
        SCOPED_TRACE("give-back crashes at step " + std::to_string(at));
        ASSERT_EQ(answer(probe("enable")), "ok");
        env_["VELQ_PROXY_CRASH_AT"] = std::to_string(at);
        auto off = probe("disable");
        env_.erase("VELQ_PROXY_CRASH_AT");
        ASSERT_EQ(off.status, 3) << off.out;
        EXPECT_TRUE(fs::exists(kept_file()));
        ASSERT_EQ(answer(probe("disable")), "ok");
        EXPECT_EQ(snapshot(), before);
        EXPECT_FALSE(fs::exists(kept_file()));
    }
}

TEST_F(DesktopSession, KeptRecordIsPrivateVersionedAndWrittenOnlyWhenItChanges) {
    dconf_load("[/]\nmode='manual'\n[http]\nhost='proxy.corp'\nport=3128\n");
    ASSERT_EQ(answer(probe("enable")), "ok");
    struct stat first {};
    ASSERT_EQ(::stat(kept_file().c_str(), &first), 0);
    // The mask keeps just the permission bits and drops the file type. 0600 lets the owner read
    // and write and gives nobody else access.
    EXPECT_EQ(first.st_mode & 0777, 0600u);
    const auto record = nlohmann::json::parse(test::read_file(kept_file()));
    EXPECT_EQ(record.value("version", 0), 2) << record.dump();

    // Asserted again with nothing changed: the same file, not a new one.
    ASSERT_EQ(answer(probe("enable")), "ok");
    struct stat again {};
    ASSERT_EQ(::stat(kept_file().c_str(), &again), 0);
    // Replacing a file by renaming a new one over it gives it another inode number, so an equal
    // number shows that the second connect did not put a new record in place.
    EXPECT_EQ(again.st_ino, first.st_ino);
}

TEST_F(DesktopSession, RecordThatCannotBeUnderstoodIsMovedAsideAndTheProgramsValuesStillGo) {
    // What takes the record's place: a file of these bytes, or something that is not a file a
    // record could be (reading a FIFO would block the start, a device or a huge file would take
    // memory without bound).
    enum class Kind { file, folder, fifo, link_to_device };
    struct Case {
        std::string_view name;
        Kind kind;
        std::string bytes;
    };
    // A record the program could have written, but padded past any record's size.
    const std::string padded = "{\"version\": 2, \"stores\": {\"gnome\": {\"mode\": \"'auto'\"}}" +
                               std::string(100 * 1024, ' ') + "}";
    const Case cases[] = {
        {"not JSON", Kind::file, "{\"gnome\": "},
        {"another layout", Kind::file, "{\"gnome\": {\"mode\": \"'manual'\", \"http.host\": \"'proxy.corp'\"}}"},
        {"a value of the wrong type", Kind::file,
         "{\"version\": 2, \"stores\": {\"gnome\": {\"http.host\": 5, \"mode\": \"'manual'\"}}}"},
        {"an unreadable file", Kind::folder, ""},
        {"larger than a record can be", Kind::file, padded},
        {"a FIFO", Kind::fifo, ""},
        {"a link to /dev/zero", Kind::link_to_device, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dconf_reset();
        dconf_load("[/]\nmode='manual'\n[http]\nhost='proxy.corp'\nport=3128\n");
        ASSERT_EQ(answer(probe("enable")), "ok");
        fs::remove_all(kept_file());
        switch (c.kind) {
            case Kind::file: test::write_file(kept_file(), c.bytes); break;
            // The folder gets something inside it, so it cannot be removed like an empty one and
            // has to be moved aside whole.
            case Kind::folder: fs::create_directories(kept_file() / "inside"); break;
            case Kind::fifo: ASSERT_EQ(::mkfifo(kept_file().c_str(), 0600), 0); break;
            case Kind::link_to_device: fs::create_symlink("/dev/zero", kept_file()); break;
        }

        auto start = probe("disable");
        EXPECT_EQ(answer(start), "ok") << start.out;
        EXPECT_NE(start.out.find("told: The desktop proxy setting Velquarrine kept for you could not be understood"),
                  std::string::npos)
            << start.out;
        // Its bytes are kept beside it, and nothing of the program's is left.
        const auto aside = fs::path(kept_file().string() + ".unreadable-1");
        switch (c.kind) {
            case Kind::file: EXPECT_EQ(test::read_file(aside), c.bytes); break;
            case Kind::folder: EXPECT_TRUE(fs::is_directory(aside / "inside")); break;
            // symlink_status looks at the entry without opening it. Reading the FIFO here would
            // block the test, as nothing writes to it.
            case Kind::fifo: EXPECT_TRUE(fs::is_fifo(fs::symlink_status(aside))); break;
            case Kind::link_to_device: EXPECT_EQ(fs::read_symlink(aside), "/dev/zero"); break;
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(kept_file())));
        // Mode is written out as 'none', while the host and port below are reset and read as
        // empty. The user's own mode was 'manual', but it was known only from the lost record.
        EXPECT_EQ(dconf_read("mode"), "'none'");
        // With the user's values lost with the record, the program's are reset to the defaults.
        EXPECT_EQ(dconf_read("http/host"), "");
        EXPECT_EQ(dconf_read("http/port"), "");
        // Told once: the next start finds nothing to move.
        auto next = probe("disable");
        EXPECT_EQ(next.out.find("told:"), std::string::npos) << next.out;
        fs::remove_all(aside);
    }
}

// How a user's desktop meets the switch beyond one session: a record written in one desktop and
// given back in another, a kioslaverc kept among dotfiles, a setting of the user's own that looks
// like the program's, desktop tools that hang, a change made while the give-back runs, an
// administrator's lock on KDE's group, and the bytes of kioslaverc the program does not change.
// Each row sets up its own session and says what the user must find.
TEST_F(DesktopSession, UsersSettingHoldsAcrossDesktopsDotfilesAndSlowTools) {
    struct Row {
        std::string_view name;
        // Runs inside the row's own call, so an ASSERT that fails ends that row alone and the rows
        // after it still run.
        std::function<void()> run;
    };
    // Switches the session back to GNOME partway through a row, after use_kde(), to play the user
    // logging in to another desktop with the same files.
    const auto gnome_session = [this] {
        env_["XDG_CURRENT_DESKTOP"] = "GNOME";
        env_.erase("KDE_SESSION_VERSION");
    };
    const auto told = [](const test::Ran& ran) { return ran.out.find("told: ") != std::string::npos; };
    // The give-back, with the user running `change` between its reading and its writing.
    const auto disable_while_user_runs = [this](std::string change) {
        env_["VELQ_PROXY_USER_AT"] = "1";
        env_["VELQ_PROXY_USER_CHANGE"] = std::move(change);
        auto off = probe("disable");
        env_.erase("VELQ_PROXY_USER_AT");
        env_.erase("VELQ_PROXY_USER_CHANGE");
        return off;
    };
    const Row rows[] = {
        {"a crash in a Plasma session, then a start in a GNOME session",
         [&, this] {
             use_kde();
             test::write_file(user_kioslaverc(), kKdeCorp);
             dconf_load(kCorp);
             const auto kde_before = kde_lines();
             const auto gnome_before = snapshot();
             // This connect writes kioslaverc and the GNOME keys and records both. The start below
             // names GNOME only, so it has to go by the stores in the record and not by the
             // present desktop to repair kioslaverc.
             ASSERT_EQ(answer(probe("enable")), "ok");
             gnome_session();
             auto start = probe("disable");
             EXPECT_EQ(answer(start), "ok") << start.out;
             EXPECT_EQ(kde_lines(), kde_before);
             EXPECT_EQ(kio("httpProxy"), "http://proxy.corp 3128");
             EXPECT_EQ(snapshot(), gnome_before);
             EXPECT_FALSE(fs::exists(kept_file()));
         }},
        {"a crash in a Plasma session, then a start with no desktop named",
         [&, this] {
             use_kde();
             test::write_file(user_kioslaverc(), kKdeCorp);
             const auto kde_before = kde_lines();
             ASSERT_EQ(answer(probe("enable")), "ok");
             env_["XDG_CURRENT_DESKTOP"] = "";
             env_.erase("KDE_SESSION_VERSION");
             EXPECT_EQ(answer(probe("disable")), "ok");
             EXPECT_EQ(kde_lines(), kde_before);
             EXPECT_EQ(snapshot(), "");
             EXPECT_FALSE(fs::exists(kept_file()));
         }},
        {"a GNOME session whose schema is gone keeps the GNOME part of the record for later",
         [&, this] {
             use_kde();
             test::write_file(user_kioslaverc(), kKdeCorp);
             const auto kde_before = kde_lines();
             ASSERT_EQ(answer(probe("enable")), "ok");
             gnome_session();
             fs::create_directories(dir_ / "no-schemas");
             env_["XDG_DATA_DIRS"] = (dir_ / "no-schemas").string();
             env_["GSETTINGS_SCHEMA_DIR"] = (dir_ / "no-schemas").string();
             EXPECT_EQ(answer(probe("disable")), "ok");
             env_.erase("XDG_DATA_DIRS");
             env_.erase("GSETTINGS_SCHEMA_DIR");
             EXPECT_EQ(kde_lines(), kde_before);
             // The record shrinks by what has been given back: "kde" is gone because kioslaverc
             // could be restored, and "gnome" stays because its keys could not be reached. The
             // next "disable", with the schema visible again, completes it and removes the file.
             const auto record = nlohmann::json::parse(test::read_file(kept_file()));
             EXPECT_TRUE(record["stores"].contains("gnome")) << record.dump();
             EXPECT_FALSE(record["stores"].contains("kde")) << record.dump();
             EXPECT_EQ(answer(probe("disable")), "ok");
             EXPECT_EQ(snapshot(), "");
             EXPECT_FALSE(fs::exists(kept_file()));
         }},
        {"a kioslaverc that is a link into the user's dotfiles",
         [&, this] {
             use_kde();
             const auto dotfile = dir_ / "home" / "dotfiles" / "kioslaverc";
             test::write_file(dotfile, kKdeCorp);
             // Mode 0644, set explicitly so the test does not depend on the umask. It is compared
             // again at the end, since replacing the file with a newly created one could change
             // it.
             fs::permissions(dotfile, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                          fs::perms::others_read);
             fs::create_symlink(dotfile, user_kioslaverc());
             ASSERT_EQ(answer(probe("enable")), "ok");
             // Renaming a new file over the link's own path would replace the link with a plain
             // file and leave the dotfile out of date, so writes have to land in the file it
             // points to.
             EXPECT_TRUE(fs::is_symlink(user_kioslaverc()));
             EXPECT_EQ(kio("httpProxy"), "http://127.0.0.1 4780");
             ASSERT_EQ(answer(probe("disable")), "ok");
             EXPECT_TRUE(fs::is_symlink(user_kioslaverc()));
             EXPECT_EQ(test::read_file(dotfile), kKdeCorp);
             EXPECT_EQ(fs::status(dotfile).permissions() & fs::perms::all,
                       fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
         }},
        {"no record, and a GNOME setting of the user's own on 127.0.0.1:4780",
         [&, this] {
             // HTTP and HTTPS equal the program's values, but the SOCKS port is 1080 where the
             // program writes 4781, and there is no bypass list. With no record to say whose
             // setting this is, it stays as it is and the user is told.
             dconf_load(
                 "[/]\nmode='manual'\n[http]\nhost='127.0.0.1'\nport=4780\n[https]\nhost='127.0.0.1'\nport=4780\n"
                 "[socks]\nhost='127.0.0.1'\nport=1080\n");
             const auto before = snapshot();
             auto start = probe("disable");
             EXPECT_EQ(answer(start), "ok") << start.out;
             EXPECT_EQ(snapshot(), before);
             EXPECT_NE(start.out.find(
                           "told: Your GNOME proxy setting points at Velquarrine's own address (mode=\"manual\", "
                           "http=\"127.0.0.1:4780\""),
                       std::string::npos)
                 << start.out;
         }},
        {"no record, and a KDE setting of the user's own on 127.0.0.1:4780",
         [&, this] {
             use_kde();
             constexpr std::string_view kMine =
                 "[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 4780\nhttpsProxy=http://127.0.0.1 4780\n";
             test::write_file(user_kioslaverc(), kMine);
             auto start = probe("disable");
             EXPECT_EQ(answer(start), "ok") << start.out;
             EXPECT_EQ(test::read_file(user_kioslaverc()), kMine);
             EXPECT_TRUE(told(start)) << start.out;
         }},
        {"KDE's tools hang: connect and give-back do not need them",
         [&, this] {
             use_kde();
             const auto bin = dir_ / "bin";
             for (const char* tool : {"kwriteconfig5", "kreadconfig5"}) {
                 test::write_file(bin / tool, "#!/bin/sh\nexec sleep 600\n");
                 fs::permissions(bin / tool, fs::perms::owner_all);
             }
             // The value is saved so that it can be put back; when the fixture has set no PATH of
             // its own, it comes from the test process.
             const auto path = env_.contains("PATH") ? env_["PATH"] : std::string(std::getenv("PATH"));
             env_["PATH"] = bin.string() + ":" + path;
             test::write_file(user_kioslaverc(), kKdeCorp);
             auto on = probe("enable");
             EXPECT_EQ(answer(on), "ok") << on.out;
             auto off = probe("disable");
             EXPECT_EQ(answer(off), "ok") << off.out;
             env_["PATH"] = path;
             // Compared as raw bytes, which needs neither of the tools and also shows that the
             // file's layout survived.
             EXPECT_EQ(test::read_file(user_kioslaverc()), kKdeCorp);
         }},
        {"the user turns GNOME's proxy off while the give-back runs",
         [&, this] {
             dconf_load("[/]\nmode='auto'\nautoconfig-url='http://wpad/p.pac'\n[http]\nhost='proxy.corp'\nport=3128\n");
             ASSERT_EQ(answer(probe("enable")), "ok");
             // The record says 'auto', the connect wrote 'manual', and the user writes 'none'
             // after the give-back has read the keys. Writing back on the strength of that earlier
             // reading would turn 'none' into 'auto', so the newer value has to win, while the
             // untouched host still returns.
             auto off = disable_while_user_runs("dconf write /system/proxy/mode \"'none'\"");
             EXPECT_EQ(answer(off), "ok") << off.out;
             EXPECT_EQ(dconf_read("mode"), "'none'");
             EXPECT_EQ(dconf_read("http/host"), "'proxy.corp'");
             EXPECT_FALSE(fs::exists(kept_file()));
         }},
        {"the user turns KDE's proxy off while the give-back runs",
         [&, this] {
             use_kde();
             test::write_file(user_kioslaverc(),
                              "[Proxy Settings]\nProxyType=2\nProxy Config Script=http://wpad/p.pac\n"
                              "httpProxy=http://proxy.corp 3128\n");
             ASSERT_EQ(answer(probe("enable")), "ok");
             auto off = disable_while_user_runs(
                 "kwriteconfig5 --file kioslaverc --group 'Proxy Settings' --key ProxyType 0");
             EXPECT_EQ(answer(off), "ok") << off.out;
             // Type 2 was the user's, 1 the program's, and 0 is what the user chose during the
             // give-back; the last choice stands.
             EXPECT_EQ(kio("ProxyType"), "0");
             EXPECT_EQ(kio("httpProxy"), "http://proxy.corp 3128");
             EXPECT_FALSE(fs::exists(kept_file()));
         }},
        {"an administrator's immutable KDE group",
         [&, this] {
             use_kde();
             // The [$i] mark after the group's name makes the whole group immutable in KConfig, so
             // user values in it are ignored. That is why the refusal names all six keys.
             test::write_file(dir_ / "sysconfig" / "kioslaverc", "[Proxy Settings][$i]\nProxyType=0\n");
             test::write_file(user_kioslaverc(), kKdeCorp);
             auto on = probe("enable");
             EXPECT_EQ(on.status, 1) << on.out;
             EXPECT_NE(answer(on).find("error: KDE proxy settings are locked by the system administrator (not "
                                       "writable: httpProxy, httpsProxy, socksProxy, NoProxyFor, ReversedException, "
                                       "ProxyType)"),
                       std::string::npos)
                 << on.out;
             EXPECT_EQ(test::read_file(user_kioslaverc()), kKdeCorp);
             // The GNOME keys were free to write, so an empty snapshot shows that KDE's lock is
             // found before either store is touched.
             EXPECT_EQ(snapshot(), "");
             EXPECT_FALSE(fs::exists(kept_file()));
         }},
        {"the bytes of kioslaverc the program does not change stay as they were",
         [&, this] {
             use_kde();
             // Holds what a parse and rewrite of the file could lose: a comment line, another
             // group, escaped spaces at the edges and inside a value, and the order of the keys.
             // Comparing the bytes after a full round trip shows that only the program's own lines
             // were edited.
             constexpr std::string_view kMine =
                 "# mine\n[General]\nPadded=\\sleft and right\\s\nInner=a\\sb\n\n[Proxy Settings]\n"
                 "Proxy Config Script=http://wpad/my\\sp.pac\nProxyType=1\nhttpProxy=http://proxy.corp 3128\n";
             test::write_file(user_kioslaverc(), kMine);
             ASSERT_EQ(answer(probe("enable")), "ok");
             ASSERT_EQ(answer(probe("disable")), "ok");
             EXPECT_EQ(test::read_file(user_kioslaverc()), kMine);
         }},
        {"a user without a kioslaverc has none again",
         [&, this] {
             use_kde();
             ASSERT_EQ(answer(probe("enable")), "ok");
             EXPECT_EQ(kio("ProxyType"), "1");
             ASSERT_EQ(answer(probe("disable")), "ok");
             // The connect had to create the file to set ProxyType. Leaving an empty one behind
             // would not restore the user's state, so the give-back removes it.
             EXPECT_FALSE(fs::exists(user_kioslaverc())) << test::read_file(user_kioslaverc());
         }},
        {"MATE, sway and Hyprland: the GNOME keys are written, and connect says programs may not follow",
         [&, this] {
             for (const char* names : {"MATE", "sway", "Hyprland"}) {
                 SCOPED_TRACE(names);
                 env_["XDG_CURRENT_DESKTOP"] = names;
                 auto on = probe("enable");
                 EXPECT_EQ(answer(on), "ok") << on.out;
                 EXPECT_NE(on.out.find("sets-system-proxy: no"), std::string::npos) << on.out;
                 ASSERT_EQ(answer(probe("disable")), "ok");
             }
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Rows change these variables and do not all put them back; the last one, for example,
        // ends with Hyprland. Each row therefore starts as a GNOME session with cleared settings,
        // whatever ran before it.
        env_["XDG_CURRENT_DESKTOP"] = "GNOME";
        env_.erase("KDE_SESSION_VERSION");
        reset();
        row.run();
    }
}

}  // namespace
}  // namespace velq::proxy_linux
