/*
 * Resolves a host name and connects to one of its addresses, with a single time limit over both
 * steps. The inner coroutine turns network errors into values instead of exceptions, and the outer
 * one runs it under with_timeout(), which cancels it when the limit passes. Two layers of result
 * come back, the timeout outside and the network error inside, and they are flattened into one
 * error code.
 */
#include "framework/runtime/tcp_connect.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "framework/runtime/timeout.hpp"

namespace velq::rt {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

asio::awaitable<std::expected<tcp::socket, error_code>> connect_unlimited(std::string host, std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    error_code ec;
    tcp::resolver resolver(ex);
    auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec);
    tcp::socket socket(ex);
    // Tries the resolved endpoints in turn until one accepts; `ec` is set only if none did.
    co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec);
    co_return std::move(socket);
}

}  // namespace

asio::awaitable<std::expected<tcp::socket, error_code>> tcp_connect(std::string host, std::uint16_t port,
                                                                    Clock::duration limit) {
    auto r = co_await with_timeout(connect_unlimited(std::move(host), port), limit);
    if (!r) co_return std::unexpected(error_code(asio::error::timed_out));
    co_return std::move(*r);
}

}  // namespace velq::rt
