#pragma once
// The page's direct access to the running core: read its configuration, proxies and version,
// switch LAN access, close every connection, ask whether it is ready.
//
// Runs inside runtime tasks; apart from stop_clash no lock is taken and nothing is written to
// the settings file, so these may overlap a start, a stop or a reload and then see whatever
// the controller answers (or a send failure). Every request uses a fresh client that never
// goes through a proxy.
// Failures are the controller client's texts unchanged, or:
//   set_allow_lan:          "PATCH /configs allow-lan: {}", "PATCH /configs allow-lan: {} {}"
//   close_all_connections:  "DELETE /connections: {}", "DELETE /connections: {} {}"
// The change of set_allow_lan lives in the running core only.
//
// stop_clash holds lifecycle_lock while it takes the connection down (the context's disconnect
// seam) and then stops the core, whatever the disconnect answered. A failed stop is the answer,
// since the core may still run; else the disconnect's failure; else null.

#include <boost/asio/awaitable.hpp>

#include "clash/context/core_context.hpp"
#include "commands/answer.hpp"
#include "commands/controller/controller.hpp"
#include "framework/qt/app.hpp"

namespace velq::commands {

// null.
boost::asio::awaitable<CommandAnswer> set_allow_lan(shell::Application app, bool enabled, ControllerTarget target = {});
// The controller's GET /configs answer.
boost::asio::awaitable<CommandAnswer> get_clash_config(shell::Application app, ControllerTarget target = {});
// The controller's GET /proxies answer.
boost::asio::awaitable<CommandAnswer> get_proxies(shell::Application app, ControllerTarget target = {});
// The "version" text of GET /version, or "unknown" when that is not a string.
boost::asio::awaitable<CommandAnswer> get_clash_version(shell::Application app, ControllerTarget target = {});
// null.
boost::asio::awaitable<CommandAnswer> close_all_connections(shell::Application app, ControllerTarget target = {});

// null. Stops with clash::stop_core_and_wait.
boost::asio::awaitable<CommandAnswer> stop_clash(clash::CoreContext ctx);

// The core status's "ready" flag; never waits for the core.
CommandAnswer is_running(const shell::Application& app);

// What get_clash_version answers for the controller's reply.
nlohmann::json clash_version_answer(const nlohmann::json& reply);

}  // namespace velq::commands
