#pragma once
// Client of the core's REST controller: one request per call, a fresh HTTP client each
// time, the controller secret as a bearer token. Every failure is one text that names the
// method and the path (except "read body: {}" for a GET whose body cannot be read).
//
// Paths are sent as given. Names that come from a subscription (nodes, groups) must be
// put into a path with http::encode_path_segment, e.g.
//   fmt::format("/proxies/{}", http::encode_path_segment(group))

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "framework/http/client.hpp"
#include "framework/json/value_fwd.hpp"

namespace velq::commands {

// Plain HTTP to the controller on loopback; a request address is this followed by the path.
inline constexpr std::string_view CONTROLLER_BASE = "http://127.0.0.1:4788";
// Total limit of one controller request, from connecting to the end of the body.
inline constexpr std::chrono::milliseconds kControllerTimeout{10'000};

// Where the requests go and how long they may take; tests point it at a loopback peer.
struct ControllerTarget {
    std::string base{CONTROLLER_BASE};
    std::chrono::milliseconds timeout{kControllerTimeout};
};

// A new client: the given total timeout, no proxy of any kind, no user agent.
// Failure: "http client: {}".
std::expected<http::Client, std::string> build_http_client(
    std::chrono::milliseconds timeout = kControllerTimeout);

// The value of the Authorization header: "Bearer " and the secret ("Bearer " when empty).
std::string bearer_value(std::string_view secret);

// GET base + path; the body parsed as strict JSON, or null for an empty body.
std::expected<json::Value, std::string> controller_get_json(
    std::string_view secret, std::string_view path, const ControllerTarget& target = {});

// PUT base + path with `body` as compact JSON (invalid UTF-8 in strings becomes U+FFFD).
std::expected<void, std::string> controller_put(std::string_view secret, std::string_view path,
                                                const json::Value& body,
                                                const ControllerTarget& target = {});

// DELETE base + path, without a body.
std::expected<void, std::string> controller_delete(std::string_view secret,
                                                   std::string_view path,
                                                   const ControllerTarget& target = {});

// PATCH base + "/configs" with {"mode": mode}; mode is the core's name ("Rule", "Global",
// "Direct").
std::expected<void, std::string> patch_core_mode(std::string_view secret, std::string_view mode,
                                                 const ControllerTarget& target = {});

}  // namespace velq::commands
