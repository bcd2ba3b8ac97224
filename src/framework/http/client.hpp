#pragma once
// A small HTTP client on libcurl. Calls are synchronous and block the calling thread, so
// asynchronous code runs them on the runtime's blocking pool. Every request uses its own
// connection, which is closed when the request ends; requests may run from many threads
// at once on the same client.
//
// Proxies are never used: neither a configured one nor the proxy variables of the
// environment (http_proxy, HTTPS_PROXY, ALL_PROXY, no_proxy, ...). Only http and https
// addresses are accepted.
//
// Redirects are not followed unless ClientSettings::max_redirects says so; a client with a
// cookie jar sends the jar's cookies with every hop (as the jar's rules allow for that hop's
// address) and stores the cookies of every reply, redirects included, whatever their status,
// unless the request holds them back for its caller (Request::held_cookies).
// Every redirect is checked before it is sent (check_redirect): a hop that fails the check
// ends the request with an error and nothing is sent to its address.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velq::rt {
class Clock;
}

namespace velq::http {

class SharedCookieJar;

enum class Method { Get, Head, Post, Put, Patch, Delete };

std::string_view method_name(Method method);

struct Header {
    std::string name;
    std::string value;

    bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// First header of that name (names compare without regard to case).
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

enum class ErrorKind {
    Builder,            // the request could not be set up
    Timeout,            // the total deadline of the request passed
    ConnectionRefused,  // nothing listens at the address
    Connect,            // other failure to reach the peer (resolve, unreachable, ...)
    Status,             // the peer answered an error status (see status_error)
    Other,              // protocol errors, a peer that closed early, ...
};

// An error with a chain of causes: display() is the error itself, causes() its underlying
// causes from the nearest to the deepest, text() all of them joined by ": ".
class Error {
public:
    Error(ErrorKind kind, std::string display, std::vector<std::string> causes = {}, bool during_body = false);

    ErrorKind kind() const { return kind_; }
    bool is_timeout() const { return kind_ == ErrorKind::Timeout; }
    bool is_connect() const { return kind_ == ErrorKind::ConnectionRefused || kind_ == ErrorKind::Connect; }
    // True when the failure came after the status and headers of the response had arrived,
    // while its body was being read.
    bool during_body() const { return during_body_; }
    // True when the body was longer than the request's max_body_bytes.
    bool body_too_large() const { return body_too_large_; }
    Error& mark_body_too_large() {
        body_too_large_ = true;
        return *this;
    }

    const std::string& display() const { return display_; }
    std::span<const std::string> causes() const { return causes_; }
    std::string text() const;

private:
    ErrorKind kind_;
    std::string display_;
    std::vector<std::string> causes_;
    bool during_body_;
    bool body_too_large_ = false;
};

// The error for a response whose status is an error status (400 to 599), for callers that
// treat such a status as a failure.
Error status_error(int status, std::string_view url);

// The cookies one request's replies set, hop by hop, in the order they came.
struct HeldCookies {
    struct Hop {
        std::string url;
        std::vector<std::string> set_cookies;
    };
    std::vector<Hop> hops;
};

struct Request {
    Method method = Method::Get;
    std::string url;
    Headers headers;
    // Sent as the request body when present. No content type is added: set one in headers.
    std::optional<std::string> body;
    // When the status is 2xx, end the request once the head has arrived and leave the body
    // unread (an empty body in the response).
    bool skip_success_body = false;
    // Largest body accepted; a longer one, or a 2xx head whose Content-Length announces one
    // (refused before any of the body is read), ends the request with a body error whose
    // body_too_large() is true. Zero means no limit.
    std::size_t max_body_bytes = 0;
    // When set, the replies' cookies are gathered here instead of going into the client's
    // jar; the caller decides whether they are kept. Later hops of the request still send
    // them, as if they were in the jar. Shared: a request whose awaiter gave up still
    // finishes on its own.
    std::shared_ptr<HeldCookies> held_cookies;
};

struct Response {
    int status = 0;
    // Headers of the final response, in the order received.
    Headers headers;
    // The raw body bytes; empty when the body failed or was skipped.
    std::string body;
    // Set when the status and headers arrived but reading the body failed
    // (deadline, peer closed early, ...).
    std::optional<Error> body_error;

    bool is_success() const { return status >= 200 && status <= 299; }
    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
    // The body decoded by the character set the Content-Type names (UTF-8 when it names
    // none or one not known here); malformed input becomes U+FFFD.
    std::string text() const;
};

// What a redirect may lead to, beyond the rules every hop obeys (http or https only, never
// from https down to http, a body never re-sent to another origin).
//
// "Local" below is a literal loopback, private, link-local or unique-local address (IPv4, IPv6
// or IPv4-mapped IPv6), the unspecified address, or "localhost" and its subdomains; every other
// host counts as public. Names are not resolved for this, so a public name that resolves to a
// local address is not caught.
enum class HopRule {
    AnyHttp,           // http or https to any host
    NeverInward,       // http or https, never from a public host to a local one: a subscription address
    HttpsOffLoopback,  // as NeverInward, and https unless the host is loopback: the account service,
                       // relays, updater
};

// Redirects the clients that follow them allow before giving up.
inline constexpr int kDefaultMaxRedirects = 10;

// Whether a redirect from `from` to `to` (both absolute) may be followed. `carries_body`: the
// next hop would send the request body again (307, 308). Errors name the reason:
// "the redirect leaves http and https", "the redirect goes from https to http", "the
// redirect would send the request body to another origin", "the redirect turns from a public
// address to a local one", "the redirect leaves https off loopback", "the redirect location is
// not a valid address".
std::expected<void, std::string> check_redirect(std::string_view from, std::string_view to, bool carries_body,
                                                HopRule rule);

struct ClientSettings {
    // Total time of one request, from the start of the connection to the end of the body.
    // Zero means no limit.
    std::chrono::milliseconds timeout{0};
    // Sent as User-Agent when set; otherwise no User-Agent header is sent.
    std::optional<std::string> user_agent;
    // Added to every request, before the request's own headers.
    Headers default_headers;
    // Attached cookie jar: every hop carries its matching cookies and stores what it sets.
    std::shared_ptr<SharedCookieJar> cookies;
    // Redirects (301, 302, 303, 307, 308 with a Location) followed at most this many times;
    // one more ends the request with an error. 303, and 301/302 after a POST, continue as a
    // GET without body. The timeout covers all hops together. The caller's own Authorization
    // and Cookie headers go to the first origin only.
    int max_redirects = 0;
    // Checked, with the fixed rules, before every redirect (see check_redirect).
    HopRule hop_rule = HopRule::AnyHttp;
    // The clock the timeout is read on; none: the steady clock alone. A clock handed in is
    // also read while the transfer waits or runs, so a test's manual clock that passes the
    // deadline ends the request as the real one would.
    std::shared_ptr<const rt::Clock> clock;
};

// libcurl is opened on first use, not when the program starts. Starts opening it on a thread
// of its own, so that a later first request need not wait for it; later calls do nothing. A
// process that calls it calls finish_library_ahead() before it exits.
void load_library_ahead();
// Waits for the thread load_library_ahead() started, if any.
void finish_library_ahead();

class Client {
public:
    // The HTTP library is opened by the first request (or ahead, load_library_ahead): a library
    // that cannot be opened or initialised fails each request with an ErrorKind::Builder error
    // whose cause says why.
    static std::expected<Client, std::string> build(ClientSettings settings);

    const ClientSettings& settings() const;

    // Sends one request. An error is a failure before the response head arrived;
    // a failure while reading the body is reported in Response::body_error.
    std::expected<Response, Error> request(const Request& request) const;

private:
    struct Impl;
    explicit Client(std::shared_ptr<const Impl> impl);
    std::shared_ptr<const Impl> impl_;
};

// Percent-encodes text as one path segment: every byte but the unreserved characters
// (letters, digits, "-", ".", "_", "~") becomes %XX, and the dot segments "." and ".." are
// encoded as well, so the result never adds, removes or climbs a path level.
std::string encode_path_segment(std::string_view segment);

}  // namespace velq::http
