#pragma once
// The one client of the account service, built once at start-up with the account state.
//
// `ApiClient` is a bundle of shared handles; every copy refers to the same HTTP client, API
// base, cookie jar, start-up configuration cell and service settings:
//   client     libcurl through framework/http: one 60-second deadline for the whole request
//              (body included), never a proxy (system or environment), USER_AGENT, redirects
//              followed up to 10 times, each hop sending what earlier hops set; every hop is
//              https or loopback http, never a downgrade, and the sign-in's body never goes
//              to another origin;
//   base       the API base ("https://host[/path]", no trailing "/"), empty until discovery;
//   cookies    the jar the client reads (RFC 6265), behind its own lock; the service's
//              requests hold their replies' cookies back and keep them through
//              keep_reply_cookies, so only a reply of the current session fills it;
//   bootstrap  the service's start-up configuration, filled at most once per run;
//   settings   where the service is found and the key of its replies (service_settings.hpp);
//   session    which sign-in session the jar serves (SessionCell).
//
// Threads: any. Locks: the base mutex only to copy or replace the text; the jar's lock once
// per request header inside the client, once per kept reply, for the whole of
// write_cookie_file and for the copy in export_cookies; the session mutex around a kept
// reply (taken before the jar's). None takes lifecycle_lock.
//
// The cookie file (cookie_file.hpp) is read once here and written only by write_cookie_file;
// it is created readable and writable by its user only.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api_client/service_settings.hpp"
#include "framework/http/client.hpp"
#include "framework/http/cookie_jar.hpp"
#include "framework/runtime/once_cell.hpp"
#include "records/bootstrap.hpp"

namespace velq::api_client {

inline constexpr std::chrono::seconds kServiceTimeout{60};

struct BaseCell {
    mutable std::mutex mutex;
    std::string text;
};

using BootstrapCell = rt::OnceCell<std::optional<records::BootstrapConfig>>;

// The sign-in session the jar serves. The account layer moves `epoch` when a sign-out starts
// and when it ends, and keeps `open` false from a sign-out's start until the next sign-in. A
// reply's cookies are kept only under `mutex`, and only while the epoch its request was sent
// in is current and the session open: a late reply never refills the jar of an ended session.
struct SessionCell {
    std::mutex mutex;
    std::uint64_t epoch = 0;
    // Cookies a restart loaded from the file serve until the first sign-out.
    bool open = true;
};

struct ApiClient {
    http::Client client;
    std::shared_ptr<BaseCell> base;
    std::shared_ptr<http::SharedCookieJar> cookies;
    std::shared_ptr<BootstrapCell> bootstrap;
    std::shared_ptr<const ServiceSettings> settings;
    std::shared_ptr<SessionCell> session;
};

// One cookie of the jar as handed to the panel window.
struct ExportedCookie {
    std::string name;
    std::string value;
    std::optional<std::string> domain;  // the Domain attribute less one leading "."
    std::optional<std::string> path;    // the Path attribute as set
    bool secure = false;
    bool http_only = false;
    // Where the jar sends it: the host that set it (host_only) or its domain, lower case. Lets
    // the panel keep other sites' cookies to themselves.
    std::string scope;
    bool host_only = true;
    bool operator==(const ExportedCookie&) const = default;
};

// Loads the jar from `cookie_path` when it holds a valid cookie file (anything else gives an
// empty jar, silently, and leaves the file alone) and builds the client. The settings come from
// load_service_settings(cookie_path's folder) unless given; the deadline runs on `clock` when
// one is given (tests), on the steady clock otherwise. Never fails.
ApiClient build_api_client(const std::filesystem::path& cookie_path);
ApiClient build_api_client(const std::filesystem::path& cookie_path, ServiceSettings settings,
                           std::shared_ptr<const rt::Clock> clock = nullptr);

// The session's epoch now: read before a request is sent, handed to keep_reply_cookies.
std::uint64_t session_epoch(const ApiClient& api);

// Stores the cookies a request held back when the session it was sent in (`epoch`) is still
// current and open; otherwise they are dropped. Answers whether they were kept.
bool keep_reply_cookies(const ApiClient& api, std::uint64_t epoch, const http::HeldCookies& cookies);

// Stores held cookies in the jar unconditionally, hop by hop; for a caller that holds the
// session mutex and has checked the session itself (sign-in).
void store_held_cookies(http::SharedCookieJar& jar, const http::HeldCookies& cookies);

// A copy of the API base; empty before discovery.
std::string api_base(const ApiClient& api);
void set_api_base(const ApiClient& api, std::string base);

// Writes the jar's unexpired cookies that carry an expiry to `path` (staging file and rename,
// mode 0600). The folder is not created. Error: the system's text, "... (os error N)".
std::expected<void, std::string> write_cookie_file(const ApiClient& api, const std::filesystem::path& path);

// Every cookie of the jar, expired and session cookies included, in the jar's order.
std::vector<ExportedCookie> export_cookies(const ApiClient& api);

}  // namespace velq::api_client
