/*
 * Times a TCP connection attempt. The host and port are joined into one text, which is either
 * parsed directly into an endpoint or split again and resolved on the blocking pool; the resulting
 * endpoints are then tried until one connects. A single time limit spans the lookup and all the
 * attempts together, and every failure ends in the same negative delay.
 */
#include "commands/tcp_ping.hpp"

#include <optional>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "framework/runtime/clock.hpp"
#include "framework/runtime/runtime.hpp"
#include "framework/runtime/timeout.hpp"

namespace velq::commands {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

// "a.b.c.d:port" or "[v6]:port" as one endpoint.
std::optional<tcp::endpoint> literal_endpoint(std::string_view text) {
    // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:80"
    // gives "[::1]" and "80".
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    unsigned port = 0;
    // Five digits at most keep the sum below 100000, so it cannot overflow before the range check.
    if (port_text.empty() || port_text.size() > 5) return std::nullopt;
    for (char c : port_text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port > 65535) return std::nullopt;
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(std::string(host), ec);
    // Brackets and IPv6 must go together. "::1:80" is refused here, and connect_any then hands
    // "::1" and "80" to the resolver.
    if (ec || address.is_v6() != bracketed) return std::nullopt;
    return tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

// True when one of the addresses accepted a connection.
asio::awaitable<bool> connect_any(std::string text) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<tcp::endpoint> endpoints;
    if (auto literal = literal_endpoint(text)) {
        endpoints.push_back(*literal);
    } else {
        // The system's resolver blocks: it runs on the pool, and the time limit can leave it
        // behind there.
        const auto colon = text.rfind(':');
        // The job owns copies of both strings, because it can outlive this coroutine once the time
        // limit has passed.
        auto lookup = [host = text.substr(0, colon), port = text.substr(colon + 1)] {
            asio::io_context io;
            tcp::resolver resolver(io);
            boost::system::error_code ec;
            std::vector<tcp::endpoint> found;
            // A failed lookup leaves the list empty, which the caller takes as no connection.
            auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
            if (!ec) {
                for (const auto& entry : results) found.push_back(entry.endpoint());
            }
            return found;
        };
        endpoints = co_await rt::blocking(std::move(lookup));
    }
    if (endpoints.empty()) co_return false;
    boost::system::error_code ec;
    tcp::socket socket(ex);
    // Tries the endpoints in turn; ec is set only when none connects, and is redirected so that a
    // refusal does not throw.
    co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    socket.close(ec);
    co_return true;
}

}  // namespace

asio::awaitable<CommandAnswer> tcp_ping(std::string host, std::uint16_t port, std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    auto attempt = rt::with_timeout(connect_any(fmt::format("{}:{}", host, port)), limit);
    auto connected = co_await std::move(attempt);
    // The outer test catches an attempt without a result, the inner one an attempt that ended
    // unconnected.
    if (!connected || !*connected) co_return json{{"delay", -1}};
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The cast truncates: 12.9 ms gives 12, and a connection under 1 ms gives 0, which is still a
    // success.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    co_return json{{"delay", static_cast<std::int64_t>(ms)}};
}

}  // namespace velq::commands
