#pragma once
// The one client of the account service, built once at start-up with the account state.
//
// `ApiClient` is a bundle of shared handles; every copy refers to the same HTTP client, API
// base, cookie jar, start-up configuration cell and service settings:
//   client     libcurl through framework/http: one 60-second deadline for the whole request
//              (body included), never a proxy (system or environment), USER_AGENT, redirects
//              followed up to 10 times with the cookies of every hop stored; every hop is
//              https or loopback http, never a downgrade, and the sign-in's body never goes
//              to another origin;
//   base       the API base ("https://host[/path]", no trailing "/"), empty until discovery;
//   cookies    the jar the client reads and fills (RFC 6265), behind its own lock;
//   bootstrap  the service's start-up configuration, filled at most once per run;
//   settings   where the service is found and the key of its replies (service_settings.hpp).
//
// Threads: any. Locks: the base mutex only to copy or replace the text; the jar's lock once
// per request header and once per reply inside the client, for the whole of
// write_cookie_file and for the copy in export_cookies. None takes lifecycle_lock.
//
// The cookie file (cookie_file.hpp) is read once here and written only by write_cookie_file;
// it is created readable and writable by its user only.

#include <chrono>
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

struct ApiClient {
    http::Client client;
    std::shared_ptr<BaseCell> base;
    std::shared_ptr<http::SharedCookieJar> cookies;
    std::shared_ptr<BootstrapCell> bootstrap;
    std::shared_ptr<const ServiceSettings> settings;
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

// A copy of the API base; empty before discovery.
std::string api_base(const ApiClient& api);
void set_api_base(const ApiClient& api, std::string base);

// Writes the jar's unexpired cookies that carry an expiry to `path` (staging file and rename,
// mode 0600). The folder is not created. Error: the system's text, "... (os error N)".
std::expected<void, std::string> write_cookie_file(const ApiClient& api, const std::filesystem::path& path);

// Every cookie of the jar, expired and session cookies included, in the jar's order.
std::vector<ExportedCookie> export_cookies(const ApiClient& api);

}  // namespace velq::api_client
