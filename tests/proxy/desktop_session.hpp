#pragma once
// A desktop session of its own for the tests of the Linux proxy switch: HOME and the XDG folders
// (the administrator's XDG_CONFIG_DIRS included) under a scratch folder, nothing of the caller's
// bus, display or dconf profile; each step in a process of its own, GNOME's keys inside a private
// session bus (dbus-run-session), KDE's through the real kwriteconfig5 and kreadconfig5.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/captured_run.hpp"
#include "support/child_env.hpp"
#include "support/scratch.hpp"

namespace velq::test {

namespace fs = std::filesystem;

// A desktop session of its own: HOME and the XDG folders under a scratch folder, nothing of the
// caller's bus, display or dconf profile.
class DesktopSession : public ::testing::Test {
public:
    // What a test's model of the user acts through.
    std::string dump() { return snapshot(); }
    std::vector<std::string> kioslaverc_lines() { return kde_lines(); }
    // The user sets one key ("gnome", "http.host") or takes it out of their own layer.
    void set(const std::string& store, const std::string& key, const std::optional<std::string>& value) {
        if (store == "kde") {
            kwrite(key, value);
            return;
        }
        std::string path = "/system/proxy/" + key;
        std::replace(path.begin(), path.end(), '.', '/');
        const auto ran = value ? run({"dconf", "write", path, *value}) : run({"dconf", "reset", path});
        ASSERT_EQ(ran.status, 0) << ran.out;
    }
    // One run of the switch: 0 ok, 1 refused, 3 stopped at step `crash_at` (0: none).
    int step(std::string_view op, int crash_at) {
        if (crash_at > 0) env_["VELQ_PROXY_CRASH_AT"] = std::to_string(crash_at);
        const auto ran = probe(op);
        env_.erase("VELQ_PROXY_CRASH_AT");
        EXPECT_TRUE(ran.status == 0 || ran.status == 3) << ran.out;
        return ran.status == 0 || ran.status == 3 ? ran.status : 1;
    }
    bool has_record() const { return fs::exists(kept_file()); }
    // The session's desktop, as XDG_CURRENT_DESKTOP names it.
    void desktop(const std::string& names) {
        env_["XDG_CURRENT_DESKTOP"] = names;
        if (names == "KDE") {
            env_["KDE_SESSION_VERSION"] = "5";
        } else {
            env_.erase("KDE_SESSION_VERSION");
        }
    }
    // Nothing of the user's, the program's or the administrator's.
    void reset() {
        dconf_reset();
        fs::remove(user_kioslaverc());
        fs::remove(kept_file());
        fs::remove(dir_ / "sysconfig" / "kioslaverc");
    }

protected:
    DesktopSession() {
        for (const char* d : {"home", "config", "cache", "data-home", "data", "sysconfig"})
            fs::create_directories(dir_ / d);
        fs::create_directories(dir_ / "runtime");
        fs::permissions(dir_ / "runtime", fs::perms::owner_all);
        env_["HOME"] = (dir_ / "home").string();
        env_["XDG_CONFIG_HOME"] = (dir_ / "config").string();
        env_["XDG_CACHE_HOME"] = (dir_ / "cache").string();
        env_["XDG_DATA_HOME"] = (dir_ / "data-home").string();
        env_["XDG_RUNTIME_DIR"] = (dir_ / "runtime").string();
        env_["XDG_CURRENT_DESKTOP"] = "GNOME";
        // The administrator's folder is the test's own too: the machine's /etc/xdg stays out.
        env_["XDG_CONFIG_DIRS"] = (dir_ / "sysconfig").string();
    }

    // Runs argv with the session's environment, inside a bus of its own when `bus` is true.
    Ran run(std::vector<std::string> argv, bool bus = true) {
        if (bus) argv.insert(argv.begin(), {"dbus-run-session", "--"});
        ChildEnv env(env_, {},
                     {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "DCONF_PROFILE", "GSETTINGS_SCHEMA_DIR",
                      "GSETTINGS_BACKEND", "KDE_SESSION_VERSION", "VELQUARRINE_PROXY_STORE", "XDG_DATA_DIRS"});
        // A step that hangs is a failure of its own, not a test that never ends.
        return run_captured(std::move(argv), env.envp());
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
        write_file(dir_ / "load.ini", keyfile);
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

    void dconf_reset() { ASSERT_EQ(run({"dconf", "reset", "-f", "/system/proxy/"}).status, 0); }

    void use_kde() {
        env_["XDG_CURRENT_DESKTOP"] = "KDE";
        env_["KDE_SESSION_VERSION"] = "5";
    }
    fs::path user_kioslaverc() const { return dir_ / "config" / "kioslaverc"; }
    // The [Proxy Settings] lines of the user's own kioslaverc, sorted; none without the file.
    std::vector<std::string> kde_lines() {
        std::vector<std::string> lines;
        if (!fs::exists(user_kioslaverc())) return lines;
        std::istringstream in(read_file(user_kioslaverc()));
        bool inside = false;
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("[")) {
                inside = line == "[Proxy Settings]";
            } else if (inside && !line.empty()) {
                lines.push_back(line);
            }
        }
        std::ranges::sort(lines);
        return lines;
    }
    // What programs read (kreadconfig5: the user's file over the administrator's).
    std::string kio(const std::string& key) {
        auto ran = run({"kreadconfig5", "--file", "kioslaverc", "--group", "Proxy Settings", "--key", key}, false);
        EXPECT_EQ(ran.status, 0) << ran.out;
        while (!ran.out.empty() && ran.out.back() == '\n') ran.out.pop_back();
        return ran.out;
    }
    // Sets (or with none deletes) a key as the user's settings dialog would.
    void kwrite(const std::string& key, const std::optional<std::string>& value) {
        std::vector<std::string> argv{"kwriteconfig5",  "--file", "kioslaverc", "--group",
                                      "Proxy Settings", "--key",  key};
        if (value) {
            argv.insert(argv.end(), {"--", *value});
        } else {
            argv.push_back("--delete");
        }
        const auto ran = run(argv, false);
        ASSERT_EQ(ran.status, 0) << ran.out;
    }

    fs::path kept_file() const { return dir_ / "data" / "desktop-proxy.json"; }
    fs::path user_db() const { return dir_ / "config" / "dconf" / "user"; }

    static constexpr std::string_view kOurs =
        "[/]\nignore-hosts=['127.0.0.0/8', 'localhost', '192.168.0.0/16', '10.0.0.0/8', '*.local']\nmode='manual'\n\n"
        "[http]\nhost='127.0.0.1'\nport=4780\n\n"
        "[https]\nhost='127.0.0.1'\nport=4780\n\n"
        "[socks]\nhost='127.0.0.1'\nport=4781\n";

    ScratchDir dir_{"velq-desktop-proxy"};
    std::map<std::string, std::string> env_;
};

}  // namespace velq::test
