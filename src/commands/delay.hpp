#pragma once
// The node delay test: the running core measures one node by fetching the connectivity-check
// address through it within 5000 ms; this only asks the core's controller and reads the
// answer. Takes no lock, so any number of tests run at once, beside connects and mode changes;
// each builds its own client (10 s total, never through a proxy).
//
// Answers the delay in milliseconds as the core reported it, or -1 when a 2xx reply carries no
// integer "delay". Failures: "http client: {}", "GET /proxies/{}/delay: {}" (sending failed) and
// "GET /proxies/{}/delay: {} {}" (status with its reason phrase, then the body), the name as
// given, not encoded.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commands/controller/controller.hpp"
#include "framework/qt/app.hpp"

namespace velq::commands {

// Answers HTTP 204; the core fetches it through each node to measure the delay.
inline constexpr std::string_view kConnectivityCheckUrl = "http://www.gstatic.com/generate_204";

// "/proxies/<name as one path segment>/delay?timeout=5000&url=<form-encoded check address>"
std::string delay_request_path(std::string_view name);

// The delay of a 2xx reply body; -1 unless it is an object whose "delay" is an integer that
// fits 64 signed bits.
std::int64_t delay_from_body(std::string_view body);

// The whole test against `target` with `secret`; runs its request on the blocking pool.
boost::asio::awaitable<std::expected<std::int64_t, std::string>> test_delay(std::string secret, std::string name,
                                                                            ControllerTarget target = {});

// The command: the application's controller secret and the program's controller.
boost::asio::awaitable<std::expected<std::int64_t, std::string>> test_delay(shell::Application app, std::string name);

}  // namespace velq::commands
