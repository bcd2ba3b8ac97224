#pragma once
// The update-flow fixture: the core-supervision fixture with the stand-in core installed as
// "mihomo" (for validation and starts), a scripted account, and a loopback server that
// serves the subscription document.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "../clash/standin.hpp"
#include "../support/core_fixture.hpp"
#include "../support/test_http_server.hpp"
#include "auth/state/auth_state.hpp"
#include "records/account.hpp"
#include "subscription_update/update_flow.hpp"
#include "lib/contexts/contexts.hpp"

namespace velq::subscription_update::testing {

using clash::testing::read_file;
using clash::testing::ScopedEnv;
using clash::testing::write_file;

// A subscription of `count` plain HTTP nodes on loopback and one select group over them.
inline std::string subscription_yaml(int count = 2, std::string_view prefix = "node") {
    std::string out = "proxies:\n";
    for (int i = 1; i <= count; ++i) {
        out += fmt::format("  - {{name: {}-{}, type: http, server: 127.0.0.1, port: {}}}\n", prefix, i, 10000 + i);
    }
    out += "proxy-groups:\n  - name: Proxy\n    type: select\n    proxies:\n";
    for (int i = 1; i <= count; ++i) out += fmt::format("      - {}-{}\n", prefix, i);
    out += "rules:\n  - MATCH,Proxy\n";
    return out;
}

// A configuration with nodes as a working config.yaml looks (the program's ports).
inline std::string working_config(std::string_view secret) {
    return fmt::format(
        "port: 4780\nsocks-port: 4781\nexternal-controller: 127.0.0.1:4788\nsecret: \"{}\"\nmode: rule\n"
        "proxies:\n  - {{name: old-1, type: http, server: 127.0.0.1, port: 9}}\n"
        "proxy-groups:\n  - {{name: Proxy, type: select, proxies: [old-1]}}\nrules:\n  - MATCH,Proxy\n",
        secret);
}

// The account as the flow sees it: signed in or not, and the record the service answers.
struct ScriptedAccount final : UpdateAccount {
    mutable std::mutex mutex;
    bool is_signed_in = true;
    std::expected<records::UserInfo, std::string> reply = records::UserInfo{};
    std::optional<records::UserInfo> stored;
    int fetches = 0;

    bool signed_in() const override {
        std::lock_guard lock(mutex);
        return is_signed_in;
    }
    std::uint64_t session() const override { return 0; }
    bool run_if_current(std::uint64_t, const std::function<void()>& act) const override {
        std::lock_guard lock(mutex);
        if (!is_signed_in) return false;
        act();
        return true;
    }
    boost::asio::awaitable<std::expected<AccountRead, std::string>> refresh_user() override {
        std::lock_guard lock(mutex);
        ++fetches;
        if (!reply) co_return std::unexpected(reply.error());
        stored = *reply;
        co_return AccountRead{*reply, true};
    }
};

class UpdateFixture : public clash::testing::CoreFixture {
public:
    static constexpr const char* kSecret = "upd-secret-5k3";

    UpdateFixture()
        : CoreFixture(clash::testing::fake_proxy(), kSecret, clash::testing::Sidecar::Standin),
          server_([this](const velq::test::SeenRequest& request) {
              std::lock_guard lock(reply_mutex_);
              return request.target == "/sub" ? reply_ : velq::test::Reply::text(404, "missing");
          }) {
        set_document(subscription_yaml());
        {
            std::lock_guard lock(account_->mutex);
            auto user = records::UserInfo{};
            user.pc_sub = sub_url();
            user.class_expire = "2999-01-01 00:00:00";
            account_->reply = user;
        }
        // The command reaches the account through the seam the setup installs.
        if (auto installed = lib::install_account(app(),
                                                  {.state = std::make_shared<auth::AuthState>(), .update = account_});
            !installed) {
            throw std::logic_error(installed.error());
        }
        // The listener owns its count: it may run until the base fixture stops the event thread.
        app().listen("subscription-updated", [count = subscription_updates_](const shell::Event&) { ++*count; });
    }

    // "subscription-updated" events so far.
    int subscription_updates() {
        events();  // lets queued listeners run
        return subscription_updates_->load();
    }

    ScriptedAccount& account() { return *account_; }
    void set_user(records::UserInfo user) {
        std::lock_guard lock(account_->mutex);
        account_->reply = std::move(user);
    }
    records::UserInfo user_with(std::string pc_sub, std::string class_expire = "2999-01-01 00:00:00") {
        records::UserInfo user;
        user.pc_sub = std::move(pc_sub);
        user.class_expire = std::move(class_expire);
        return user;
    }

    std::string sub_url() const { return server_.base_url() + "/sub"; }
    void set_reply(velq::test::Reply reply) {
        std::lock_guard lock(reply_mutex_);
        reply_ = std::move(reply);
    }
    void set_document(std::string yaml) { set_reply(velq::test::Reply::text(200, std::move(yaml))); }
    std::size_t downloads() const { return server_.requests().size(); }

    std::expected<bool, std::string> update(UpdateTrigger trigger, std::optional<std::string> url = std::nullopt) {
        return run(update_subscription_flow(lib::core_context(app()), account_, std::move(url), trigger));
    }

    std::filesystem::path config_path() { return state().config_path; }
    // A working configuration as the config file, last written `age` ago; answers its time.
    std::filesystem::file_time_type write_working_config(std::chrono::minutes age = std::chrono::minutes(90)) {
        write_file(config_path(), working_config(kSecret));
        const auto mtime = std::filesystem::file_time_type::clock::now() - age;
        std::filesystem::last_write_time(config_path(), mtime);
        return mtime;
    }
    std::filesystem::path update_path() { return config_path().parent_path() / "config.update.yaml"; }
    std::filesystem::path settings_path() { return dir().path() / "mirvek-configs" / "configs.json"; }

private:
    std::shared_ptr<std::atomic<int>> subscription_updates_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<ScriptedAccount> account_ = std::make_shared<ScriptedAccount>();
    std::mutex reply_mutex_;
    velq::test::Reply reply_;
    velq::test::TestHttpServer server_;
};

}  // namespace velq::subscription_update::testing
