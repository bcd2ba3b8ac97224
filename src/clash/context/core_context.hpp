#pragma once
// What the core, connection and subscription flows work on, handed in by the program's top
// (lib::core_context) instead of being looked up: the application handle for events and the
// runtime, the core's supervision record, the paths, the controller secret, the ports and the
// few shared flags those flows read or write, and the hooks through which they reach the
// account and the connection without including those modules.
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
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "clash/addresses/core_addresses.hpp"
#include "clash/state/core_state.hpp"
#include "framework/qt/app.hpp"
#include "framework/runtime/guarded.hpp"
#include "subscription/update_guards.hpp"

namespace velq::rt {
class Runtime;
}

namespace velq::clash {

using FlowOutcome = std::expected<void, std::string>;

// Supplied by lib; an empty member does nothing (the reason is none, the others succeed).
struct CoreHooks {
    // Why the signed-in account has no usable subscription, computed under the account's user
    // lock; none without a signed-in account.
    std::function<std::optional<std::string>()> subscription_reason;
    // Takes the connection down: system proxy off, tray refreshed, "connection-changed" false.
    // The caller holds lifecycle_lock.
    std::function<boost::asio::awaitable<FlowOutcome>()> disconnect;
    // Applies the saved proxy mode again on a ready core (tray marks follow). The caller holds
    // lifecycle_lock.
    std::function<boost::asio::awaitable<FlowOutcome>()> reapply_saved_mode;
    // Blocking: switches the LAN proxy off when it points at one of the two ports.
    std::function<FlowOutcome(std::uint16_t http_port, std::uint16_t socks_port)> disable_lan_system_proxy_if_ours;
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
    CoreHooks hooks;

    CoreState& core() const { return *core_state; }

    // The hooks, each a success without one. Await them before the context goes.
    boost::asio::awaitable<FlowOutcome> disconnect() const;
    boost::asio::awaitable<FlowOutcome> reapply_saved_mode() const;
    // Sets or clears the notice when the context carries one.
    void set_subscription_notice(std::optional<std::string> notice) const;
};

}  // namespace velq::clash
