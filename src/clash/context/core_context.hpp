#pragma once
// What the core, connection and subscription flows work on, handed in by the program's top
// (lib::core_context) instead of being looked up: the application handle for events and the
// runtime, the core's supervision record, the paths, the controller secret, the ports, the
// few shared flags those flows read or write, and the seams through which they reach the
// account, the connection, the saved mode, the tray and the system-proxy switch without
// including those modules.
//
// The seams are built once at setup (lib::install_seams) and every one must be there: a
// context without them is a programming error and its calls throw std::logic_error rather
// than quietly doing nothing.
//
// The pointed-to pieces live in the application state for the whole run; each carries its
// own mutex (lock order: config/app_state/app_state.hpp), held for one read or one write and never
// together with the CoreState mutex. The ports never change after start, so a copy is as good
// as the original. Not an aggregate on purpose: GCC 12 destroys an
// aggregate temporary written inside a co_await expression twice. Build one as a named local
// and pass it by value.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "clash/addresses/core_addresses.hpp"
#include "clash/state/core_state.hpp"
#include "framework/qt/app.hpp"
#include "framework/runtime/guarded.hpp"
#include "subscription/update_guards.hpp"

namespace velq::rt {
class Runtime;
}
namespace velq::proxy {
class SystemProxySwitch;
}

namespace velq::clash {

using FlowOutcome = std::expected<void, std::string>;

class CoreContext;

// The layers above the core as the core's flows reach them.
class CoreSeams {
public:
    virtual ~CoreSeams() = default;
    // Why the signed-in account has no usable subscription, computed under the account's user
    // lock; none without a signed-in account.
    virtual std::optional<std::string> subscription_reason(const CoreContext& ctx) const = 0;
    // Connects as the connect command does (sign-in's auto-connect). The caller holds
    // lifecycle_lock.
    virtual boost::asio::awaitable<FlowOutcome> connect(CoreContext ctx) const = 0;
    // Takes the connection down: system proxy off, tray refreshed, "connection-changed" false.
    // The caller holds lifecycle_lock.
    virtual boost::asio::awaitable<FlowOutcome> disconnect(CoreContext ctx) const = 0;
    // Applies the saved proxy mode again on a ready core (tray marks follow). The caller holds
    // lifecycle_lock.
    virtual boost::asio::awaitable<FlowOutcome> reapply_saved_mode(CoreContext ctx) const = 0;
};

// The tray as the flows show their results in it. Callable from any thread; never blocks.
class TrayView {
public:
    virtual ~TrayView() = default;
    // The connection state: icon, connect/disconnect label, whether the node list is usable.
    virtual void show_connection(const shell::Application& app) const = 0;
    // A mode change ("smart", "global", "advanced"): the mode marks and the node list.
    virtual void show_mode(const shell::Application& app, std::string_view mode_name) const = 0;
};

class CoreContext {
public:
    CoreContext() = default;

    shell::Application app{nullptr};
    // The application's runtime: detached tasks (the core's reader) run on it.
    rt::Runtime* runtime = nullptr;
    CoreState* core_state = nullptr;
    std::filesystem::path data_dir;
    // data_dir / "clash-configs" / "config.yaml"
    std::filesystem::path config_path;
    // The controller secret; never changed after start.
    rt::Guarded<std::string>* secret = nullptr;
    std::uint16_t http_port = kCoreHttpPort;
    std::uint16_t socks_port = kCoreSocksPort;
    rt::Guarded<bool>* system_proxy_enabled = nullptr;
    rt::Guarded<bool>* pending_auto_connect = nullptr;
    rt::Guarded<std::optional<std::string>>* subscription_notice = nullptr;
    subscription::SubscriptionDownloadStamp* last_subscription_download = nullptr;
    std::shared_ptr<const CoreSeams> seams;
    std::shared_ptr<const TrayView> tray;
    std::shared_ptr<proxy::SystemProxySwitch> system_proxy;

    CoreState& core() const { return *core_state; }

    // The seams' calls with this context; each throws std::logic_error when its seam is
    // missing. Await them before the context goes.
    std::optional<std::string> subscription_reason() const;
    boost::asio::awaitable<FlowOutcome> connect() const;
    boost::asio::awaitable<FlowOutcome> disconnect() const;
    boost::asio::awaitable<FlowOutcome> reapply_saved_mode() const;
    void show_connection_in_tray() const;
    // The switch itself, for a job on the blocking pool to own.
    std::shared_ptr<proxy::SystemProxySwitch> proxy_switch() const;
    // Sets or clears the notice when the context carries one.
    void set_subscription_notice(std::optional<std::string> notice) const;
};

}  // namespace velq::clash
