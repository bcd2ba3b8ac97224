// The desktop proxy switch against a model of the user: random settings of the user's own (GNOME:
// every mode, all four entries with FTP, use-same-proxy, the bypass list and the login; KDE:
// ProxyType 0 to 4, a PAC script, every entry with ftpProxy, ReversedException, keys absent from
// the user's file, and the administrator's defaults), then random sequences of connect, assert
// again, the user editing keys, disconnect, quit, and a crash at any step that leaves something
// behind (the switch's fault seam) followed by a start. After every disconnect, quit and start:
// the user's own layer is exactly what they had, with what they set since, and no record is
// left; while connected every key the program writes holds its value and the record exists.
//
// The bulk runs on in-memory stores that behave as GSettings and KConfig do (a KConfig write of
// the administrator's default into a key the user's file does not hold writes nothing; a
// deletion over the administrator's default leaves the key marked deleted, "key[$d]", which
// masks the default), with the real record file; a few sequences run the real switch against
// real dconf and kwriteconfig5.
// A plain run takes a fixed seed and the seeds that once found a fault; the seeds are printed,
// and VELQ_PROXY_SEED picks another ("random": a fresh one).

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "proxy/desktop_session.hpp"
#include "framework/logging.hpp"
#include "proxy/linux/desktop_proxy.hpp"
#include "support/scratch.hpp"
#include "support/seeds.hpp"

namespace velq::proxy_linux {
namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kHttp = 4780;
constexpr std::uint16_t kSocks = 4781;

// "gnome:http.host" -> "'proxy.corp'"; a key absent from the map is not in the user's layer.
using Layer = std::map<std::string, std::string>;
// A KDE key the user's file marks deleted ("key[$d]").
const std::string kMarkedDeleted = "[$d]";

std::vector<std::uint64_t> seeds_of_run() {
    // 829393269: the user deleted a key over the administrator's default (KConfig's mark).
    return test::seeds_of_run("VELQ_PROXY_SEED", 64, {829393269});
}

// ---- what the user may hold in each key

struct Choices {
    std::string key;  // "gnome:mode", "kde:ProxyType"
    std::vector<std::optional<std::string>> values;
};

const std::vector<Choices>& gnome_choices() {
    static const std::vector<Choices> choices{
        {"gnome:mode", {std::nullopt, "'none'", "'manual'", "'auto'"}},
        {"gnome:autoconfig-url", {std::nullopt, "'http://wpad/p.pac'"}},
        {"gnome:ignore-hosts", {std::nullopt, "['corp.example']", "['localhost', '*.corp']", "@as []"}},
        {"gnome:use-same-proxy", {std::nullopt, "true", "false"}},
        {"gnome:http.host", {std::nullopt, "'proxy.corp'", "'127.0.0.1'", "''"}},
        {"gnome:http.port", {std::nullopt, "3128", "4780", "8080"}},
        {"gnome:http.use-authentication", {std::nullopt, "true", "false"}},
        {"gnome:http.authentication-user", {std::nullopt, "'me'"}},
        {"gnome:http.authentication-password", {std::nullopt, "'pw'"}},
        {"gnome:https.host", {std::nullopt, "'proxy.corp'", "'secure.corp'"}},
        {"gnome:https.port", {std::nullopt, "3128", "4780"}},
        {"gnome:ftp.host", {std::nullopt, "'ftp.corp'", "'127.0.0.1'"}},
        {"gnome:ftp.port", {std::nullopt, "21", "4780"}},
        {"gnome:socks.host", {std::nullopt, "'socks.corp'", "'localhost'"}},
        {"gnome:socks.port", {std::nullopt, "1080", "4780"}},
    };
    return choices;
}

const std::vector<Choices>& kde_choices() {
    static const std::vector<Choices> choices{
        {"kde:ProxyType", {std::nullopt, "0", "1", "2", "3", "4"}},
        {"kde:Proxy Config Script", {std::nullopt, "http://wpad/p.pac"}},
        {"kde:httpProxy", {std::nullopt, "", "http://proxy.corp 3128", "http://127.0.0.1 8080"}},
        {"kde:httpsProxy", {std::nullopt, "", "http://proxy.corp 3128", "http://localhost 3128"}},
        {"kde:ftpProxy", {std::nullopt, "", "http://proxy.corp 3128", "ftp://127.0.0.1 4780"}},
        {"kde:socksProxy", {std::nullopt, "", "socks://socks.corp 1080", "socks://127.0.0.1 1080"}},
        {"kde:NoProxyFor", {std::nullopt, "", "corp.example", "localhost,*.corp"}},
        {"kde:ReversedException", {std::nullopt, "true", "false"}},
    };
    return choices;
}

// GSettings' defaults of the keys above (org.gnome.system.proxy).
const Layer& gnome_defaults() {
    static const Layer defaults{
        {"gnome:mode", "'none'"},
        {"gnome:autoconfig-url", "''"},
        {"gnome:ignore-hosts", "['localhost', '127.0.0.0/8', '::1']"},
        {"gnome:use-same-proxy", "true"},
        {"gnome:http.host", "''"},
        {"gnome:http.port", "8080"},
        {"gnome:http.use-authentication", "false"},
        {"gnome:http.authentication-user", "''"},
        {"gnome:http.authentication-password", "''"},
        {"gnome:https.host", "''"},
        {"gnome:https.port", "0"},
        {"gnome:ftp.host", "''"},
        {"gnome:ftp.port", "0"},
        {"gnome:socks.host", "''"},
        {"gnome:socks.port", "0"},
    };
    return defaults;
}

std::string store_of(const std::string& key) { return key.substr(0, key.find(':')); }
std::string name_of(const std::string& key) { return key.substr(key.find(':') + 1); }

// ---- the desktop: the user's layer and the defaults below it

struct Desktop {
    bool kde = false;  // a KDE desktop writes GNOME's keys as well
    Layer own;
    Layer admin;  // KDE: the administrator's kioslaverc

    std::string effective(const std::string& key) const {
        if (auto it = own.find(key); it != own.end()) return it->second == kMarkedDeleted ? "" : it->second;
        if (auto it = admin.find(key); it != admin.end()) return it->second;
        if (auto it = gnome_defaults().find(key); it != gnome_defaults().end()) return it->second;
        return "";
    }

    // The program's value of each key it writes, by store.
    static std::map<std::string, std::string> ours() {
        std::map<std::string, std::string> values;
        for (auto kind : {StoreKind::Gnome, StoreKind::Kde}) {
            const auto layout = store_layout(kind, kHttp, kSocks);
            for (const auto& key : layout.written) values[std::string(layout.section) + ":" + key.name] = key.ours;
        }
        return values;
    }

    bool uses(const std::string& key) const { return kde || store_of(key) == "gnome"; }

    // A write of the user's own (dconf, kwriteconfig5) or of the program's, as the store keeps it.
    // KConfig writes nothing where the value is the default and the user's file has none, and
    // a deletion over a default marks the key deleted. The program takes a key out with none,
    // and marks it deleted again with kDeletedOwnValue.
    void write(const std::string& key, const std::optional<std::string>& value, bool by_user) {
        const bool kde_key = store_of(key) == "kde";
        if (value == kDeletedOwnValue) {
            own[key] = kMarkedDeleted;
        } else if (!value) {
            if (by_user && kde_key && admin.contains(key)) {
                own[key] = kMarkedDeleted;
            } else {
                own.erase(key);
            }
        } else if (kde_key && !own.contains(key) && admin.contains(key) && admin.at(key) == *value) {
        } else {
            own[key] = *value;
        }
    }
};

// ---- a world the sequences act on: in memory, or the real desktop tools

class World {
public:
    virtual ~World() = default;
    virtual Layer own() = 0;
    virtual const Layer& admin() const = 0;
    virtual void user_sets(const std::string& key, const std::optional<std::string>& value) = 0;
    // 0 ok, 1 refused, 3 stopped at step `crash_at` (0: no crash).
    virtual int enable(int crash_at) = 0;
    virtual int disable(int crash_at) = 0;
    // The next start runs in a session of this desktop ("GNOME", "KDE", "XFCE"); "" for the
    // world's own.
    virtual void start_in(const std::string& names) = 0;
    virtual bool record_exists() = 0;
};

class FakeStore final : public ProxyKeyStore {
public:
    FakeStore(Desktop& desktop, std::string section) : desktop_(desktop), section_(std::move(section)) {}
    Outcome open() override { return {}; }
    std::expected<std::vector<std::string>, std::string> locked_keys(std::span<const WrittenKey>) override {
        return std::vector<std::string>{};
    }
    std::expected<KeyReadings, std::string> read(std::span<const std::string> keys) override {
        KeyReadings reading;
        for (const auto& key : keys) {
            const auto full = section_ + ":" + key;
            KeyReading& r = reading[key];
            if (auto it = desktop_.own.find(full); it != desktop_.own.end()) {
                r.own = it->second == kMarkedDeleted ? kDeletedOwnValue : it->second;
            }
            r.effective = desktop_.effective(full);
        }
        return reading;
    }
    Outcome write(std::string_view key, const OwnValue& value) override {
        desktop_.write(section_ + ":" + std::string(key), value, false);
        return {};
    }
    Outcome flush() override { return {}; }

private:
    Desktop& desktop_;
    std::string section_;
};

class MemoryWorld final : public World {
public:
    MemoryWorld(Desktop desktop, fs::path record) : desktop_(std::move(desktop)), record_(std::move(record)) {
        start_in("");
    }
    void start_in(const std::string& names) override {
        DesktopProxyOptions options;
        options.desktop = names.empty() ? (desktop_.kde ? proxy_linux::Desktop::Kde : proxy_linux::Desktop::Gnome)
                                        : desktop_of(names, true);
        options.gnome_schema = true;
        options.saved_file = record_;
        options.socks_port = kSocks;
        options.open_store = [this](StoreKind kind) {
            return std::make_unique<FakeStore>(desktop_, kind == StoreKind::Kde ? "kde" : "gnome");
        };
        options.fault = [this](std::string_view) { return crash_at_ > 0 && --crash_at_ == 0; };
        switch_ = desktop_system_proxy_switch(std::move(options));
    }
    Layer own() override { return desktop_.own; }
    const Layer& admin() const override { return desktop_.admin; }
    void user_sets(const std::string& key, const std::optional<std::string>& value) override {
        desktop_.write(key, value, true);
    }
    int enable(int crash_at) override {
        return run(crash_at, [this] { return switch_->enable(kHttp); });
    }
    int disable(int crash_at) override {
        return run(crash_at, [this] { return switch_->disable_if_ours(kHttp, kSocks); });
    }
    bool record_exists() override { return fs::exists(record_); }

private:
    int run(int crash_at, const std::function<Outcome()>& op) {
        crash_at_ = crash_at;
        const auto done = op();
        const bool crashed = crash_at > 0 && crash_at_ == 0;
        crash_at_ = 0;
        if (crashed) return 3;
        return done ? 0 : 1;
    }

    Desktop desktop_;
    fs::path record_;
    int crash_at_ = 0;
    std::shared_ptr<proxy::SystemProxySwitch> switch_;
};

// ---- the sequences

bool looks_like_the_programs(const Desktop& desktop);

class Sequence {
public:
    // `aside` draws what later steps added (the desktop a start runs in), so a seed's sequence
    // of the other steps stays the one it was.
    Sequence(World& world, bool kde, std::mt19937_64& random, std::mt19937_64& aside)
        : world_(world), kde_(kde), random_(random), aside_(aside) {}

    // Runs `steps` random steps and a last disconnect; false after the first broken invariant.
    void run(int steps) {
        expected_ = world_.own();
        for (int i = 0; i < steps && !::testing::Test::HasFailure(); ++i) step();
        if (connected_) disconnect("the last disconnect");
    }

    std::string trace() const { return trace_; }

private:
    int pick(int n) { return static_cast<int>(random_() % static_cast<std::uint64_t>(n)); }

    void step() {
        const int what = pick(100);
        if (what < 30) {
            user_edits();
        } else if (what < 55) {
            connect();
        } else if (what < 70) {
            disconnect(connected_ ? "disconnect" : "quit while disconnected");
        } else if (what < 78) {
            disconnect("quit");
        } else {
            crash();
        }
    }

    void note(const std::string& text) { trace_ += text + "\n"; }

    void user_edits() {
        const auto& choices = pick(2) == 0 || !kde_ ? gnome_choices() : kde_choices();
        const auto& key = choices[static_cast<std::size_t>(pick(static_cast<int>(choices.size())))];
        const auto& value = key.values[static_cast<std::size_t>(pick(static_cast<int>(key.values.size())))];
        // While connected, a value the program itself writes there is no change anyone could see.
        if (connected_) {
            const auto ours = Desktop::ours();
            if (auto it = ours.find(key.key); it != ours.end()) {
                Desktop probe{kde_, world_.own(), world_.admin()};
                probe.write(key.key, value, true);
                if (probe.effective(key.key) == it->second) return;
            }
        }
        // Nor may the user's own setting become one that points at the core as the program's does.
        Desktop theirs{kde_, expected_, world_.admin()};
        theirs.write(key.key, value, true);
        if (looks_like_the_programs(theirs)) return;
        note("user sets " + key.key + " = " + value.value_or("(none)"));
        world_.user_sets(key.key, value);
        const auto now = world_.own();
        if (auto it = now.find(key.key); it != now.end()) {
            expected_[key.key] = it->second;
        } else {
            expected_.erase(key.key);
        }
    }

    void connect() {
        note(connected_ ? "assert again" : "connect");
        ASSERT_EQ(world_.enable(0), 0) << trace_;
        connected_ = true;
        expect_connected();
    }

    void disconnect(const std::string& what) {
        note(what);
        ASSERT_EQ(world_.disable(0), 0) << trace_;
        connected_ = false;
        expect_given_back(what);
    }

    void crash() {
        const bool in_enable = !connected_ || pick(2) == 0;
        const int at = 1 + pick(16);
        note(std::string("crash in ") + (in_enable ? "connect" : "disconnect") + " at step " + std::to_string(at));
        const int ran = in_enable ? world_.enable(at) : world_.disable(at);
        if (ran == 0) {
            // Fewer steps than `at`: it simply ran.
            connected_ = in_enable;
            if (connected_) expect_connected();
            if (!connected_) expect_given_back("a disconnect with no crash");
            return;
        }
        ASSERT_EQ(ran, 3) << trace_;
        // The start after it may crash in its own clean-up too.
        if (pick(3) == 0) {
            const int again = 1 + pick(8);
            note("the start crashes at step " + std::to_string(again));
            ASSERT_NE(world_.disable(again), 1) << trace_;
        }
        // The desktop may change between the crash and the start: a Plasma session, then a
        // GNOME one, or a session of no desktop the switch writes to.
        static const std::string kStarts[] = {"", "", "GNOME", "KDE", "XFCE"};
        const auto& names = kStarts[aside_() % std::size(kStarts)];
        note("start" + (names.empty() ? std::string() : " in a " + names + " session"));
        world_.start_in(names);
        const int started = world_.disable(0);
        world_.start_in("");
        ASSERT_EQ(started, 0) << trace_;
        connected_ = false;
        expect_given_back("the start after a crash");
    }

    void expect_connected() {
        Desktop now{kde_, world_.own(), world_.admin()};
        for (const auto& [key, ours] : Desktop::ours()) {
            if (!now.uses(key)) continue;
            EXPECT_EQ(now.effective(key), ours) << key << " while connected\n" << trace_;
        }
        EXPECT_TRUE(world_.record_exists()) << trace_;
    }

    void expect_given_back(const std::string& what) {
        const auto now = world_.own();
        for (const auto& [key, value] : expected_) {
            auto it = now.find(key);
            EXPECT_TRUE(it != now.end() && it->second == value)
                << "after " << what << ": " << key << " is " << (it == now.end() ? "(none)" : it->second)
                << ", the user's is " << value << "\n"
                << trace_;
        }
        for (const auto& [key, value] : now) {
            EXPECT_TRUE(expected_.contains(key))
                << "after " << what << ": " << key << " is " << value << ", the user's has none\n"
                << trace_;
        }
        EXPECT_FALSE(world_.record_exists()) << "after " << what << "\n" << trace_;
    }

    World& world_;
    bool kde_;
    std::mt19937_64& random_;
    std::mt19937_64& aside_;
    Layer expected_;
    bool connected_ = false;
    std::string trace_;
};

// The mode and a whole entry already point at the core: with no record, that is what an earlier
// run left behind, and the clean-up switches it off. A user's own setting never looks so here.
bool looks_like_the_programs(const Desktop& desktop) {
    for (auto kind : {StoreKind::Gnome, StoreKind::Kde}) {
        const auto layout = store_layout(kind, kHttp, kSocks);
        const auto ours = Desktop::ours();
        const auto holds = [&](const std::string& name) {
            const auto key = std::string(layout.section) + ":" + name;
            return desktop.effective(key) == ours.at(key);
        };
        if (!holds(layout.mode_key)) continue;
        for (const auto& entry : layout.entry_keys) {
            std::istringstream names(entry);
            bool all = true;
            for (std::string name; names >> name;) all = all && holds(name);
            if (all) return true;
        }
    }
    return false;
}

// A random setting of the user's own, and for KDE the administrator's defaults below it.
Desktop random_desktop(bool kde, std::mt19937_64& random) {
    Desktop desktop;
    desktop.kde = kde;
    const auto fill = [&random](Layer& layer, const std::vector<Choices>& choices) {
        for (const auto& c : choices) {
            const auto& value = c.values[random() % c.values.size()];
            if (value) layer[c.key] = *value;
        }
    };
    fill(desktop.own, gnome_choices());
    if (kde) {
        fill(desktop.own, kde_choices());
        if (random() % 2 == 0) fill(desktop.admin, kde_choices());
        // KConfig keeps no line that only repeats the administrator's default.
        for (const auto& [key, value] : desktop.admin) {
            if (auto it = desktop.own.find(key); it != desktop.own.end() && it->second == value) desktop.own.erase(it);
        }
    }
    if (looks_like_the_programs(desktop)) return random_desktop(kde, random);
    return desktop;
}

class DesktopProxyModel : public ::testing::TestWithParam<bool> {};

TEST_P(DesktopProxyModel, UsersOwnSettingSurvivesEverySequenceInMemory) {
    const bool kde = GetParam();
    // Thousands of steps: only warnings and errors are worth a line.
    log::get(kLogTarget)->set_level(spdlog::level::warn);
    // The record is a real file; on a memory-backed folder its fsyncs cost nothing.
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    const fs::path dir = base / ("velq-proxy-model-" + std::to_string(::getpid()) + (kde ? "-kde" : "-gnome"));
    for (const auto seed : seeds_of_run()) {
        std::mt19937_64 random(seed);
        std::mt19937_64 aside(seed ^ 0x5eed);
        fs::remove_all(dir);
        constexpr int kSequences = 600;
        for (int i = 0; i < kSequences && !HasFailure(); ++i) {
            SCOPED_TRACE("sequence " + std::to_string(i) + " of seed " + std::to_string(seed) +
                         " (VELQ_PROXY_SEED=" + std::to_string(seed) + " repeats it)");
            MemoryWorld world(random_desktop(kde, random), dir / "desktop-proxy.json");
            Sequence sequence(world, kde, random, aside);
            sequence.run(12);
            fs::remove_all(dir);
        }
    }
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopProxyModel, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Kde" : "Gnome"; });

// A quit that meets a connect: the connect ends before its next write, and the give-back that
// follows it leaves the user's own layer exactly as it was, on either desktop.
TEST_P(DesktopProxyModel, ConnectStoppedByTheQuitEndsBeforeItsNextWriteAndIsGivenBack) {
    const bool kde = GetParam();
    test::ScratchDir dir("velq-proxy-stop");
    Desktop desktop{kde, {{"gnome:mode", "'auto'"}, {"gnome:autoconfig-url", "'http://wpad/p.pac'"}}, {}};
    if (kde) desktop.own["kde:ProxyType"] = "2";
    const Layer before = desktop.own;
    for (const int writes_before_quit : {0, 1, 3}) {
        SCOPED_TRACE(std::to_string(writes_before_quit) + " writes before the quit");
        desktop.own = before;
        bool quitting = writes_before_quit == 0;
        int writes = 0;
        DesktopProxyOptions options;
        options.desktop = kde ? proxy_linux::Desktop::Kde : proxy_linux::Desktop::Gnome;
        options.gnome_schema = true;
        options.saved_file = dir.path() / "desktop-proxy.json";
        options.socks_port = kSocks;
        options.open_store = [&desktop](StoreKind kind) {
            return std::make_unique<FakeStore>(desktop, kind == StoreKind::Kde ? "kde" : "gnome");
        };
        // Each write of the connect is a step; the quit comes after the given number of them.
        options.fault = [&](std::string_view step) {
            if (step.starts_with("write") && ++writes == writes_before_quit) quitting = true;
            return false;
        };
        options.stopping = [&quitting] { return quitting; };
        auto proxy = desktop_system_proxy_switch(std::move(options));
        const auto enabled = proxy->enable(kHttp);
        ASSERT_FALSE(enabled);
        EXPECT_EQ(enabled.error(), kStoppedText);
        EXPECT_EQ(writes, writes_before_quit);
        ASSERT_TRUE(proxy->disable_if_ours(kHttp, kSocks));
        EXPECT_EQ(desktop.own, before);
        EXPECT_FALSE(fs::exists(dir.path() / "desktop-proxy.json"));
    }
}

// ---- a few sequences against real dconf and kwriteconfig5

class RealWorld final : public World {
public:
    RealWorld(test::DesktopSession& session, bool kde, Layer admin) : session_(session), kde_(kde), admin_(admin) {}

    Layer own() override {
        Layer layer;
        // dconf's keyfile form: "[http]" then "host='proxy.corp'".
        std::istringstream dump(session_.dump());
        std::string child;
        for (std::string line; std::getline(dump, line);) {
            if (line.empty()) continue;
            if (line.front() == '[') {
                child = line == "[/]" ? "" : line.substr(1, line.size() - 2) + ".";
                continue;
            }
            const auto eq = line.find('=');
            layer["gnome:" + child + line.substr(0, eq)] = line.substr(eq + 1);
        }
        if (kde_) {
            for (const auto& line : session_.kioslaverc_lines()) {
                const auto eq = line.find('=');
                if (eq == std::string::npos && line.ends_with(kMarkedDeleted)) {
                    layer["kde:" + line.substr(0, line.size() - kMarkedDeleted.size())] = kMarkedDeleted;
                    continue;
                }
                layer["kde:" + line.substr(0, eq)] = line.substr(eq + 1);
            }
        }
        return layer;
    }
    const Layer& admin() const override { return admin_; }
    void user_sets(const std::string& key, const std::optional<std::string>& value) override {
        session_.set(store_of(key), name_of(key), value);
    }
    int enable(int crash_at) override { return session_.step("enable", crash_at); }
    int disable(int crash_at) override { return session_.step("disable", crash_at); }
    void start_in(const std::string& names) override {
        session_.desktop(names.empty() ? (kde_ ? "KDE" : "GNOME") : names);
    }
    bool record_exists() override { return session_.has_record(); }

private:
    test::DesktopSession& session_;
    bool kde_;
    Layer admin_;
};

class DesktopProxyRealModel : public test::DesktopSession, public ::testing::WithParamInterface<bool> {};

TEST_P(DesktopProxyRealModel, UsersOwnSettingSurvivesSequencesOnRealTools) {
    const bool kde = GetParam();
    if (kde) {
        env_["XDG_CURRENT_DESKTOP"] = "KDE";
        env_["KDE_SESSION_VERSION"] = "5";
    }
    // One sequence a seed: each step is a process on the real tools, and the in-memory model
    // above covers the many sequences; another seed gives another sequence here.
    for (const auto seed : seeds_of_run()) {
        if (HasFailure()) break;
        std::mt19937_64 random(seed);
        std::mt19937_64 aside(seed ^ 0x5eed);
        SCOPED_TRACE("real sequence of seed " + std::to_string(seed) + " (VELQ_PROXY_SEED=" + std::to_string(seed) +
                     " repeats it)");
        const auto desktop = random_desktop(kde, random);
        reset();
        std::string admin = "[Proxy Settings]\n";
        for (const auto& [key, value] : desktop.admin) admin += name_of(key) + "=" + value + "\n";
        test::write_file(dir_ / "sysconfig" / "kioslaverc", admin);
        // Half the runs keep kioslaverc among the user's dotfiles, linked into the settings folder.
        const bool linked = aside() % 2 == 0;
        const auto dotfile = dir_ / "home" / "dotfiles" / "kioslaverc";
        if (linked) {
            test::write_file(dotfile, "");
            fs::create_symlink(dotfile, user_kioslaverc());
        }
        for (const auto& [key, value] : desktop.own) set(store_of(key), name_of(key), value);
        RealWorld world(*this, kde, desktop.admin);
        Sequence sequence(world, kde, random, aside);
        sequence.run(8);
        if (linked) {
            EXPECT_TRUE(fs::is_symlink(user_kioslaverc())) << sequence.trace();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopProxyRealModel, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Kde" : "Gnome"; });

}  // namespace
}  // namespace velq::proxy_linux
