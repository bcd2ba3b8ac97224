/*
 * Judges the core by one request to its controller and then a TCP connection to each listener
 * port, ending at the first failure. probe_core puts each part under its own limit on a
 * RunTimeClock, so its results are nested: an empty outer value means the limit passed, an inner
 * error means the part itself failed. Both become a CoreProbeError, and wait_core_ready stores its
 * display text for the caller between rounds. The HTTP client is shared by the whole process,
 * while the clock wrapper and the sockets belong to one call.
 */
#include "clash/probe.hpp"

#include <algorithm>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/controller/controller.hpp"
#include "clash/state/core_state.hpp"
#include "framework/http/client.hpp"
#include "framework/json/value.hpp"
#include "framework/runtime/clock.hpp"
#include "framework/runtime/timeout.hpp"

namespace velq::clash {
namespace asio = boost::asio;
using boost::system::error_code;

// Port 0 and a default error code fill the fields this kind does not use, as the empty text does
// in the two listener kinds.
CoreProbeError CoreProbeError::api(std::string text) { return CoreProbeError(Kind::Api, std::move(text), 0, {}); }

CoreProbeError CoreProbeError::listener_timed_out(std::uint16_t port) {
    return CoreProbeError(Kind::ListenerTimedOut, {}, port, {});
}

CoreProbeError CoreProbeError::listener_failed(std::uint16_t port, error_code error) {
    return CoreProbeError(Kind::ListenerFailed, {}, port, error);
}

std::string CoreProbeError::display() const {
    switch (kind_) {
        case Kind::Api: return fmt::format("mihomo API probe failed: {}", text_);
        case Kind::ListenerTimedOut: return fmt::format("connection check for mihomo TCP port {} timed out", port_);
        case Kind::ListenerFailed: break;
    }
    return fmt::format("connection check for mihomo TCP port {} failed: {}", port_, error_.message());
}

std::string error_chain_text(const http::Error& error) {
    std::string text = error.display();
    for (const auto& cause : error.causes()) {
        text += ": ";
        text += cause;
    }
    return text;
}

namespace {

// Built once for the process, by whichever probe comes first; a failure stays.
const std::expected<http::Client, std::string>& probe_client() {
    // A local static is initialised once even when threads race for it, and it lives until the
    // process ends. A coroutine may therefore keep the returned reference across its suspensions.
    static const std::expected<http::Client, std::string> client = [] {
        http::ClientSettings settings;
        settings.timeout = kProbeRequestBackstop;
        return http::Client::build(std::move(settings));
    }();
    return client;
}

// The controller part of the probe: GET /proxies answering an object under "proxies".
asio::awaitable<std::expected<void, CoreProbeError>> probe_api(std::string secret, std::string base) {
    const auto& client = probe_client();
    if (!client) co_return std::unexpected(CoreProbeError::api(client.error()));

    const commands::ControllerTarget target(std::move(base), kProbeRequestBackstop);
    auto send = commands::controller_get(*client, std::move(secret), "/proxies", target);
    auto response = co_await std::move(send);
    if (!response) co_return std::unexpected(CoreProbeError::api(error_chain_text(response.error())));
    // Only 4xx and 5xx fail on the status alone. Any other answer, a 302 for example, goes on and
    // is judged by its body.
    if (response->status >= 400 && response->status <= 599) {
        const auto status_error = http::status_error(response->status, commands::controller_url(target, "/proxies"));
        co_return std::unexpected(CoreProbeError::api(error_chain_text(status_error)));
    }
    // A good status can still come with a body that broke off, so this is checked before the text
    // is parsed.
    if (response->body_error) co_return std::unexpected(CoreProbeError::api(response->body_error->display()));
    // Parsed where the connect view's poll reads it too: the health check's answer is most often
    // the bytes that poll has just parsed.
    auto value = commands::parse_proxies_text(response->text());
    if (!value) co_return std::unexpected(CoreProbeError::api(value.error()));
    const json::Value& reply = **value;
    if (!reply.is_object()) co_return std::unexpected(CoreProbeError::api("mihomo returned no proxies"));
    auto proxies = reply.find("proxies");
    // Only the shape counts: {"proxies":{}} passes, while a missing key or an array fails with the
    // same text as a reply that is no object.
    if (proxies == reply.end() || !proxies->is_object()) {
        co_return std::unexpected(CoreProbeError::api("mihomo returned no proxies"));
    }
    co_return std::expected<void, CoreProbeError>{};
}

}  // namespace

asio::awaitable<std::expected<void, error_code>> check_tcp_listener(std::uint16_t port) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    error_code ec;
    // redirect_error puts a failed connect into ec instead of throwing, so the caller gets the
    // error code and can compare it with address_in_use.
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec);
    error_code ignored;
    socket.close(ignored);
    co_return std::expected<void, error_code>{};
}

// The deadline is read once and then counted down by steps; one already past returns without
// sleeping. With 1 s left, a 250 ms step that took 260 ms leaves 740 ms. If the machine slept for
// 10 s in that step, it took more than 500 ms and counts as 250 ms, leaving 750 ms. The real wake
// can thus come well after the deadline.
asio::awaitable<void> RunTimeClock::sleep_until(time_point deadline) {
    auto remaining = deadline - base_.now();
    while (remaining > duration::zero()) {
        const duration step = std::min<duration>(remaining, kRunTimeStep);
        const time_point before = base_.now();
        auto sleep = base_.sleep_for(step);
        co_await std::move(sleep);
        const duration took = base_.now() - before;
        remaining -= took <= 2 * step ? took : step;
    }
}

asio::awaitable<std::expected<void, CoreProbeError>> probe_core(std::string secret, ProbeTarget target,
                                                                rt::Clock* clock) {
    // Kept in this coroutine's frame because the timeouts below refer to it while they wait.
    RunTimeClock run_time(clock != nullptr ? *clock : rt::steady_clock());
    const std::string url = commands::controller_url(commands::ControllerTarget(target.controller_base, {}),
                                                     "/proxies");
    auto api = co_await rt::with_timeout(probe_api(std::move(secret), target.controller_base), kProbeRequestTimeout,
                                         run_time);
    if (!api) {
        co_return std::unexpected(
            CoreProbeError::api(fmt::format("error sending request for url ({}): operation timed out", url)));
    }
    if (!*api) co_return std::move(*api);
    // Each port gets a fresh limit, so a whole probe takes about 2 + 1 + 1 = 4 s of running time
    // at the longest.
    for (const std::uint16_t port : target.ports) {
        auto checked = co_await rt::with_timeout(check_tcp_listener(port), kListenerCheckLimit, run_time);
        if (!checked) co_return std::unexpected(CoreProbeError::listener_timed_out(port));
        if (!*checked) co_return std::unexpected(CoreProbeError::listener_failed(port, checked->error()));
    }
    co_return std::expected<void, CoreProbeError>{};
}

asio::awaitable<std::expected<void, std::string>> wait_core_ready(CoreState& core_state, std::string secret,
                                                                  std::string& last_readiness_check,
                                                                  ProbeTarget target) {
    for (;;) {
        // The reason is copied out so that the lock is released at the end of the inner block,
        // before any co_await.
        std::optional<std::string> gone;
        {
            auto inner = core_state.lock();
            if (!inner->core_child) gone = inner->status.error.value_or("mihomo stopped during startup");
        }
        if (gone) co_return std::unexpected(std::move(*gone));

        auto probed = co_await probe_core(secret, target);
        if (probed) co_return std::expected<void, std::string>{};
        // Written before the pause, so a caller whose deadline ends the wait during it still reads
        // the newest failure.
        last_readiness_check = probed.error().display();
        co_await rt::sleep_for(kReadinessPause);
    }
}

}  // namespace velq::clash
