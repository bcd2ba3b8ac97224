// config.yaml holds the controller secret and the nodes' credentials, the settings file the
// account's choices, the subscription list the addresses with their tokens, the cookie file the
// sign-in: every writer of any of them leaves a file that only its user can read, whatever stood
// there before, and every folder made for them is the user's alone.

#include <functional>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "../support/test_http_server.hpp"
#include "api_client/api_client.hpp"
#include "commands/profiles.hpp"
#include "commands/settings.hpp"
#include "commands/subscriptions.hpp"
#include "config/settings.hpp"
#include "framework/runtime/runtime.hpp"
#include "records/bootstrap.hpp"
#include "subscription/core_config.hpp"
#include "subscription/download.hpp"
#include "subscription/rollback.hpp"
#include "subscription/update_guards.hpp"
#include "support.hpp"

namespace velq::subscription {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

constexpr std::string_view kSubscription =
    "proxies:\n  - {name: a, type: ss, server: 127.0.0.1, port: 1, password: node-pass}\n";

// The mask keeps the set-id and sticky bits too, so the comparisons below are exact. A missing
// path has unknown permissions and matches neither 0600 nor 0700.
fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

// A umask that leaves new files and folders readable by everyone, as many systems have, so a
// writer that relies on it shows.
class OpenUmask {
public:
    // With 022 a file asked for as 0666 becomes 0644 and a folder asked for as 0777 becomes 0755.
    // The umask belongs to the whole process, so the old one is kept and put back.
    OpenUmask() : before_(::umask(022)) {}
    ~OpenUmask() { ::umask(before_); }
    // A copy would put the old umask back a second time, possibly while the original is still
    // meant to be in force.
    OpenUmask(const OpenUmask&) = delete;
    OpenUmask& operator=(const OpenUmask&) = delete;

private:
    mode_t before_;
};

// A subscription address on loopback and the runtime that downloads from it.
class Downloads {
public:
    // Runs the download to its end on the calling thread and folds a client that cannot be built
    // and a failed download into false, so the call fits the tables of writers below.
    bool into(const fs::path& target) {
        auto client = build_subscription_client("test-agent/1");
        if (!client) return false;
        return runtime_.block_on(download_subscription_file(*client, server_.base_url() + "/sub", "s3cret", target))
            .has_value();
    }

private:
    rt::Runtime runtime_;
    velq::test::TestHttpServer server_{
        [](const velq::test::SeenRequest&) { return velq::test::Reply::text(200, std::string(kSubscription)); }};
};

// Every row prepares its target, runs one writer and compares the mode exactly. Several rows share
// a path, so each row sets the state of its file anew instead of relying on the order.
TEST(SecretFiles, EveryWriterLeavesMode0600) {
    OpenUmask umask;
    ScratchDir dir;
    Downloads downloads;
    const fs::path config = dir.path() / "clash-configs" / "config.yaml";
    const fs::path settings = config::settings_json_path(dir.path());
    const fs::path list = commands::subscriptions_path(dir.path());
    const fs::path cookies = dir.path() / "mirvek-configs" / "cookies.json";
    // The suffix is appended to a copy of the path, without a separator, so the kept copy lies
    // beside the settings file and `settings` itself is unchanged.
    const fs::path kept_settings = fs::path(settings) += ".broken";
    struct Case {
        const char* writer;
        fs::path file;
        std::optional<std::string> before;  // none: the writer creates the file
        std::function<bool()> write;
    };
    // The lambdas refer to the locals above, which outlive the table. In the DNS row an error and
    // an answer of false both count as failure, so the row cannot pass on a call that reports no
    // change.
    const std::vector<Case> cases = {
        {"direct-only configuration", config, "port: 4780\nproxies: []\nsecret: old\n",
         [&] { return write_direct_config(config, "s3cret").has_value(); }},
        {"cached subscription DNS", config, "port: 4780\nproxies: []\nsecret: old\n",
         [&] { return ensure_cached_subscription_dns(config).value_or(false); }},
        {"restored configuration", config, "port: 4780\nproxies: []\nsecret: old\n",
         [&] {
             // The snapshot is built by hand with contents but no modification time; it carries no
             // permissions either, so the 0600 has to come from the restore.
             PreviousConfig previous{config, std::string("secret: s3cret\n"), std::nullopt};
             return restore_previous_config(previous).has_value();
         }},
        {"downloaded subscription", config, "port: 4780\nproxies: []\nsecret: old\n",
         [&] { return downloads.into(config); }},
        {"init_app's configuration", config, std::nullopt,
         [&] { return commands::prepare_data_folder(dir.path(), config, "s3cret").has_value(); }},
        {"settings", settings, "{}",
         [&] {
             return config::save_settings_json(dir.path(), nlohmann::json{{"proxyMode", "smart"}}).has_value();
         }},
        {"subscription update time", settings, "{}",
         [&] { return save_subscription_update_time(settings).has_value(); }},
        {"restored settings", settings, "{}",
         [&] {
             PreviousConfig previous{settings, std::string("{}"), std::nullopt};
             return restore_previous_config(previous).has_value();
         }},
        {"kept copy of an unreadable settings file", kept_settings, "{\"old\": true}",
         [&] {
             // The content is valid JSON but not an object, so the writer has to set it aside
             // before it stores the key. The file checked is that copy, which replaces an older
             // one open to everyone.
             testing::write_file(settings, "[\"not an object\"]");
             return commands::write_settings_key(dir.path(), "proxyMode", "smart").has_value();
         }},
        {"subscription list", list, "{\"subscriptions\": []}",
         [&] { return commands::add_subscription(dir.path(), "https://sub.example/a?token=t0k").has_value(); }},
        {"cookie file", cookies, "[]\n",
         [&] {
             auto api = api_client::build_api_client(cookies, api_client::ServiceSettings{});
             return api_client::write_cookie_file(api, cookies).has_value();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.writer);
        if (c.before) {
            // What stood there before was readable by everyone.
            testing::write_file(c.file, *c.before);
            // Under this umask a plain write would leave 0644; 0777 is wider still and shows a
            // writer that keeps the mode of the file it overwrites.
            fs::permissions(c.file, fs::perms::all);
        } else {
            // Earlier rows left a file at this path, and its mode would hide what the writer gives
            // a new one. Removing a file that is not there is no error.
            fs::remove(c.file);
        }
        // A failed writer ends the whole test here, since the mode of a file it did not write
        // would mean nothing.
        ASSERT_TRUE(c.write());
        ASSERT_TRUE(fs::exists(c.file));
        EXPECT_EQ(mode_of(c.file), fs::perms::owner_read | fs::perms::owner_write);
    }
}

// Each writer that makes the folders of a secret makes them 0700.
TEST(SecretFiles, EveryFolderMadeForThemIs0700) {
    OpenUmask umask;
    ScratchDir scratch;
    Downloads downloads;
    // One level below the scratch folder, which already exists, so that the data folder is itself
    // made by the writers and can be removed between rows.
    const fs::path data = scratch.path() / "data";
    const fs::path clash = data / "clash-configs";
    const fs::path mirvek = data / "mirvek-configs";
    struct Case {
        const char* writer;
        std::vector<fs::path> folders;  // made from nothing, outermost first
        std::function<bool()> write;
    };
    // ensure_data_dirs answers something that is true on failure, unlike the other writers, hence
    // the negation. Each row lists the parents as well, because a recursive creation that relies
    // on the umask would leave them at 0755.
    const std::vector<Case> cases = {
        {"data folders", {data, clash, mirvek}, [&] { return !ensure_data_dirs(data); }},
        {"init_app",
         {data, clash, mirvek},
         [&] { return commands::prepare_data_folder(data, clash / "config.yaml", "s").has_value(); }},
        {"direct-only configuration",
         {data, clash},
         [&] { return write_direct_config(clash / "config.yaml", "s").has_value(); }},
        {"downloaded subscription", {data, clash}, [&] { return downloads.into(clash / "config.login.yaml"); }},
        {"settings",
         {data, mirvek},
         [&] { return config::save_settings_json(data, nlohmann::json::object()).has_value(); }},
        {"subscription update time",
         {data, mirvek},
         [&] { return save_subscription_update_time(config::settings_json_path(data)).has_value(); }},
        {"subscription list",
         {data, mirvek},
         [&] { return commands::add_subscription(data, "https://sub.example/a").has_value(); }},
        {"start-up configuration snapshot",
         {data, mirvek},
         [&] { return records::save_bootstrap_snapshot(mirvek / "panel-config.json", {}).has_value(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.writer);
        // Without this the folders of the row before would still stand, and their modes would be
        // checked in place of this writer's.
        fs::remove_all(data);
        EXPECT_TRUE(c.write());
        for (const fs::path& folder : c.folders) {
            EXPECT_EQ(mode_of(folder), fs::perms::owner_all) << folder;
        }
    }
}

}  // namespace
}  // namespace velq::subscription
