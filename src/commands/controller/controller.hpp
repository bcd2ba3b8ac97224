#pragma once
// Client of the core's REST controller: one request per call, a fresh HTTP client each
// time, the controller secret as a bearer token. The four operations are awaited inside a
// runtime task and run their request on the blocking pool; the *_blocking forms do the same
// work on the calling thread. With GCC 12 a JSON body cannot be brace-initialised inside the
// co_await expression: name it first. Every failure is one text that names the
// method and the path (except "read body: {}" for a GET whose body cannot be read).
//
// Paths are sent as given. Names that come from a subscription (nodes, groups) must be
// put into a path with http::encode_path_segment, e.g.
//   fmt::format("/proxies/{}", http::encode_path_segment(group))

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "clash/addresses/core_addresses.hpp"
#include "framework/http/client.hpp"
#include "framework/json/value_fwd.hpp"

namespace velq::commands {

// Total limit of one controller request, from connecting to the end of the body.
inline constexpr std::chrono::milliseconds kControllerTimeout{10'000};

// Where the requests go and how long they may take; tests point it at a loopback peer.
// Not an aggregate on purpose: GCC 12 destroys an aggregate temporary written inside a
// co_await expression twice, and a target is often written right there.
struct ControllerTarget {
    ControllerTarget() = default;
    ControllerTarget(std::string base, std::chrono::milliseconds timeout) : base(std::move(base)), timeout(timeout) {}

    std::string base{clash::kControllerBase};
    std::chrono::milliseconds timeout{kControllerTimeout};
};

// How many changing requests (PUT, PATCH, DELETE) this process has begun or ended: raised
// when each is sent and again when it ends, so a reading of the core taken while the count stays
// the same saw no change the program made.
std::uint64_t controller_changes();

// A new client: the given total timeout, no proxy of any kind, no user agent.
// Failure: "http client: {}".
std::expected<http::Client, std::string> build_http_client(std::chrono::milliseconds timeout = kControllerTimeout);

// The value of the Authorization header: "Bearer " and the secret ("Bearer " when empty).
std::string bearer_value(std::string_view secret);

// target.base + path: the address of every controller request.
std::string controller_url(const ControllerTarget& target, std::string_view path);

// A request to controller_url(target, path) carrying the secret as a bearer token; every
// request to the controller is built here.
http::Request controller_request(http::Method method, std::string_view secret, std::string_view path,
                                 const ControllerTarget& target);

// GET controller_url(target, path) sent by `client` (whose own timeout applies), answered
// as it came, for callers that read the answer in their own terms.
std::expected<http::Response, http::Error> controller_get_blocking(const http::Client& client, std::string_view secret,
                                                                   std::string_view path,
                                                                   const ControllerTarget& target);
boost::asio::awaitable<std::expected<http::Response, http::Error>> controller_get(http::Client client,
                                                                                  std::string secret, std::string path,
                                                                                  ControllerTarget target);

// GET base + path; the body parsed as strict JSON, or null for an empty body.
boost::asio::awaitable<std::expected<json::Value, std::string>> controller_get_json(std::string secret,
                                                                                    std::string path,
                                                                                    ControllerTarget target = {});

// The text of a GET /proxies answer parsed as strict JSON, shared and never changed. The last
// text parsed here and its value are kept (one answer for the whole process): the same bytes
// again answer the kept value without a parse, since the core's answer seldom changes between
// two polls; other bytes are parsed and replace it. A failure is the parser's text and keeps
// nothing.
std::expected<std::shared_ptr<const json::Value>, std::string> parse_proxies_text(std::string text);

// GET base + "/proxies" as controller_get_json answers it (the same failure texts), the body
// read through parse_proxies_text.
boost::asio::awaitable<std::expected<std::shared_ptr<const json::Value>, std::string>> controller_get_proxies(
    std::string secret, ControllerTarget target = {});

// PUT base + path with `body` as compact JSON (invalid UTF-8 in strings becomes U+FFFD).
boost::asio::awaitable<std::expected<void, std::string>> controller_put(std::string secret, std::string path,
                                                                        json::Value body, ControllerTarget target = {});

// DELETE base + path, without a body.
boost::asio::awaitable<std::expected<void, std::string>> controller_delete(std::string secret, std::string path,
                                                                           ControllerTarget target = {});

// PATCH base + "/configs" with {"mode": mode}; mode is the core's name ("Rule", "Global",
// "Direct").
boost::asio::awaitable<std::expected<void, std::string>> patch_core_mode(std::string secret, std::string mode,
                                                                         ControllerTarget target = {});

// PATCH base + "/configs" with `body`; failures read "{failure_prefix}: {}" and
// "{failure_prefix}: {} {}" (the client's error; the status and the body).
boost::asio::awaitable<std::expected<void, std::string>> patch_configs(std::string secret, json::Value body,
                                                                       std::string failure_prefix,
                                                                       ControllerTarget target = {});

std::expected<json::Value, std::string> controller_get_json_blocking(std::string_view secret, std::string_view path,
                                                                     const ControllerTarget& target = {});
std::expected<std::shared_ptr<const json::Value>, std::string> controller_get_proxies_blocking(
    std::string_view secret, const ControllerTarget& target = {});
std::expected<void, std::string> controller_put_blocking(std::string_view secret, std::string_view path,
                                                         const json::Value& body, const ControllerTarget& target = {});
std::expected<void, std::string> controller_delete_blocking(std::string_view secret, std::string_view path,
                                                            const ControllerTarget& target = {});
std::expected<void, std::string> patch_core_mode_blocking(std::string_view secret, std::string_view mode,
                                                          const ControllerTarget& target = {});
std::expected<void, std::string> patch_configs_blocking(std::string_view secret, const json::Value& body,
                                                        std::string_view failure_prefix,
                                                        const ControllerTarget& target = {});

}  // namespace velq::commands
