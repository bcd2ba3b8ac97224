#pragma once
// Awaitable form of a request: it runs on the current runtime's blocking pool, so the task
// that awaits it never blocks a runtime worker. Must be awaited inside a runtime task.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "framework/http/client.hpp"

namespace velq::http {

// Client::request on the blocking pool. Both arguments are taken by value: a cancelled
// awaiter returns at once while a request already under way finishes on its own.
// Pass a named Request: GCC 12 destroys an aggregate temporary written inside a co_await
// expression twice.
boost::asio::awaitable<std::expected<Response, Error>> async_request(Client client, Request request);

}  // namespace velq::http
