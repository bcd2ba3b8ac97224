#include "framework/http/client.hpp"
#include "framework/http/form_encode.hpp"

#include <curl/curl.h>
#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <fmt/format.h>

#include "framework/http/cookie_jar.hpp"
#include "framework/http/status.hpp"
#include "framework/runtime/clock.hpp"
#include "framework/text.hpp"

namespace velq::http {
namespace {

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// The libcurl calls this file makes, taken from the library once it is open.
struct Curl {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_free) free;
};

#ifdef _WIN32
std::expected<Curl, std::string> open_curl() {
    return Curl{&::curl_global_init,    &::curl_easy_init,    &::curl_easy_cleanup,  &::curl_easy_setopt,
                &::curl_easy_perform,   &::curl_easy_getinfo, &::curl_easy_strerror, &::curl_slist_append,
                &::curl_slist_free_all, &::curl_url,          &::curl_url_cleanup,   &::curl_url_set,
                &::curl_url_get,        &::curl_free};
}
#else
// libcurl and the libraries it pulls in (TLS, LDAP, SSH, IDN, ...) are a good part of what
// the loader maps and relocates before main(), and no request is made before the first page
// is up: the library is opened when it is first needed, or ahead of that (load_library_ahead).
std::expected<Curl, std::string> open_curl() {
#ifdef __APPLE__
    constexpr const char* kName = "libcurl.4.dylib";
#else
    constexpr const char* kName = "libcurl.so.4";
#endif
    void* lib = ::dlopen(kName, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char* why = ::dlerror();
        return std::unexpected(fmt::format("cannot open {}: {}", kName, why != nullptr ? why : "unknown error"));
    }
    Curl api{};
    std::string missing;
    auto take = [&]<class F>(F& slot, const char* name) {
        slot = reinterpret_cast<F>(::dlsym(lib, name));
        if (slot == nullptr) missing += missing.empty() ? name : fmt::format(", {}", name);
    };
    take(api.global_init, "curl_global_init");
    take(api.easy_init, "curl_easy_init");
    take(api.easy_cleanup, "curl_easy_cleanup");
    take(api.easy_setopt, "curl_easy_setopt");
    take(api.easy_perform, "curl_easy_perform");
    take(api.easy_getinfo, "curl_easy_getinfo");
    take(api.easy_strerror, "curl_easy_strerror");
    take(api.slist_append, "curl_slist_append");
    take(api.slist_free_all, "curl_slist_free_all");
    take(api.url, "curl_url");
    take(api.url_cleanup, "curl_url_cleanup");
    take(api.url_set, "curl_url_set");
    take(api.url_get, "curl_url_get");
    take(api.free, "curl_free");
    // The library stays open for the life of the process.
    if (!missing.empty()) return std::unexpected(fmt::format("{} lacks {}", kName, missing));
    return api;
}
#endif

// Opened and initialised once (curl_global_init is not thread-safe in every build of the
// library); callers that come while another opens it wait for it.
const std::expected<Curl, std::string>& curl_library() {
    static const std::expected<Curl, std::string> library = []() -> std::expected<Curl, std::string> {
        auto api = open_curl();
        if (!api) return api;
        if (const CURLcode code = api->global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
            return std::unexpected(fmt::format("cannot initialise libcurl: {}", api->easy_strerror(code)));
        }
        return api;
    }();
    return library;
}

// Only called once curl_library() has answered a library.
const Curl& curl() { return *curl_library(); }

struct EasyDeleter {
    void operator()(CURL* easy) const { curl().easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};

// What the callbacks collect while one transfer runs.
struct Transfer {
    bool skip_success_body = false;
    int status = 0;
    bool head_done = false;
    bool skipped_body = false;
    std::size_t max_body_bytes = 0;
    bool body_too_large = false;
    Headers headers;
    std::string body;
    // A clock handed in with the settings, and the request's deadline on it.
    const rt::Clock* clock = nullptr;
    std::chrono::steady_clock::time_point deadline;
    bool clock_expired = false;
};

// curl calls this at least once a second while a transfer waits or runs.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->clock->now() < t->deadline) return 0;
    t->clock_expired = true;
    return 1;  // ends the transfer
}

// The head's Content-Length; 0 when it has none or one that does not read as a number.
std::uint64_t declared_length(const Headers& headers) {
    for (const auto& header : headers) {
        if (!text::iequals(header.name, "Content-Length")) continue;
        std::uint64_t length = 0;
        const auto& value = header.value;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (ec == std::errc() && end == value.data() + value.size()) return length;
        // Too large for the type is larger than any cap.
        if (ec == std::errc::result_out_of_range) return UINT64_MAX;
    }
    return 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new head (an interim 1xx answer is followed by the final one).
        t->status = 0;
        t->head_done = false;
        t->headers.clear();
        const auto space = line.find(' ');
        if (space != std::string_view::npos) {
            int code = 0;
            for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
                if (line[i] < '0' || line[i] > '9') break;
                code = code * 10 + (line[i] - '0');
            }
            t->status = code;
        }
        return n;
    }
    if (trim_ows(line).empty()) {
        if (t->status >= 200) {
            t->head_done = true;
            if (t->skip_success_body && t->status <= 299) {
                t->skipped_body = true;
                return 0;  // ends the transfer here
            }
            // A body announced longer than accepted is refused before any of it is read.
            if (t->max_body_bytes != 0 && t->status <= 299 && declared_length(t->headers) > t->max_body_bytes) {
                t->body_too_large = true;
                return 0;
            }
        }
        return n;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        t->headers.push_back(
            Header{std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
    }
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->max_body_bytes != 0 && t->body.size() + n > t->max_body_bytes) {
        t->body_too_large = true;
        return 0;  // ends the transfer with a write error
    }
    t->body.append(data, n);
    return n;
}

Error transfer_error(CURLcode code, long os_errno, const char* detail, bool during_body, const std::string& url) {
    std::string display = during_body ? std::string("error reading response body")
                                      : fmt::format("error sending request for url ({})", url);
    const std::string library_text = (detail != nullptr && *detail != '\0') ? std::string(detail)
                                                                            : std::string(curl().easy_strerror(code));
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return Error(ErrorKind::Timeout, std::move(display), {"operation timed out"}, during_body);
        case CURLE_COULDNT_CONNECT:
            if (os_errno == ECONNREFUSED) {
                return Error(ErrorKind::ConnectionRefused, std::move(display), {"connection refused"}, during_body);
            }
            if (os_errno != 0) {
                return Error(ErrorKind::Connect, std::move(display),
                             {fmt::format("could not connect: {} (os error {})",
                                          std::strerror(static_cast<int>(os_errno)), os_errno)},
                             during_body);
            }
            return Error(ErrorKind::Connect, std::move(display), {library_text}, during_body);
        case CURLE_COULDNT_RESOLVE_HOST:
            return Error(ErrorKind::Connect, std::move(display), {library_text}, during_body);
        default: return Error(ErrorKind::Other, std::move(display), {library_text}, during_body);
    }
}

// Decodes ISO-8859-1 bytes to UTF-8.
std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string charset_of(std::string_view content_type) {
    std::size_t pos = 0;
    while ((pos = content_type.find(';', pos)) != std::string_view::npos) {
        ++pos;
        auto param = content_type.substr(pos);
        const auto end = param.find(';');
        param = trim_ows(param.substr(0, end));
        const auto eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        if (!text::iequals(trim_ows(param.substr(0, eq)), "charset")) continue;
        auto value = trim_ows(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        return text::ascii_lower(value);
    }
    return {};
}

}  // namespace

std::string_view method_name(Method method) {
    switch (method) {
        case Method::Get: return "GET";
        case Method::Head: return "HEAD";
        case Method::Post: return "POST";
        case Method::Put: return "PUT";
        case Method::Patch: return "PATCH";
        case Method::Delete: return "DELETE";
    }
    return "GET";
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (text::iequals(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

Error::Error(ErrorKind kind, std::string display, std::vector<std::string> causes, bool during_body)
    : kind_(kind), display_(std::move(display)), causes_(std::move(causes)), during_body_(during_body) {}

std::string Error::text() const {
    std::string out = display_;
    for (const auto& cause : causes_) {
        out += ": ";
        out += cause;
    }
    return out;
}

Error status_error(int status, std::string_view url) {
    return Error(ErrorKind::Status, fmt::format("server answered {} for url ({})", status_text(status), url));
}

std::string Response::text() const {
    const auto content_type = header("Content-Type");
    if (content_type) {
        const auto charset = charset_of(*content_type);
        if (charset == "iso-8859-1" || charset == "latin1" || charset == "l1" || charset == "iso_8859-1") {
            return latin1_to_utf8(body);
        }
    }
    return text::from_utf8_lossy(body);
}

struct Client::Impl {
    ClientSettings settings;
};

Client::Client(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

std::expected<Client, std::string> Client::build(ClientSettings settings) {
    return Client(std::make_shared<const Impl>(Impl{std::move(settings)}));
}

namespace {

// libcurl's initialisation registers exit handlers of its own (its TLS library's clean-up);
// exit() running them while this thread still initialises tears the library down under it.
// So the owner finishes the thread before the process exits.
struct Ahead {
    std::mutex mutex;
    bool started = false;
    std::thread thread;
};

Ahead& ahead() {
    static Ahead* const instance = new Ahead;  // never destroyed: finish_library_ahead() joins
    return *instance;
}

}  // namespace

void load_library_ahead() {
    auto& a = ahead();
    std::lock_guard lock(a.mutex);
    if (a.started) return;
    a.started = true;
    a.thread = std::thread([] { (void)curl_library(); });
}

void finish_library_ahead() {
    auto& a = ahead();
    std::lock_guard lock(a.mutex);
    if (a.thread.joinable()) a.thread.join();
}

const ClientSettings& Client::settings() const { return impl_->settings; }

namespace {

struct Hop {
    Method method;
    std::string url;
    std::optional<std::string> body;
    std::string cookie_header;
    std::chrono::milliseconds timeout;  // zero: no limit
    // The hop's origin differs from the first one: the caller's credentials stay behind.
    bool foreign = false;
};

// Headers that carry the caller's own credentials; only the first origin sees them.
bool is_credential_header(std::string_view name) {
    return text::iequals(name, "Authorization") || text::iequals(name, "Cookie");
}

std::expected<Response, Error> perform_hop(const ClientSettings& settings, const Request& request, const Hop& hop) {
    if (const auto& library = curl_library(); !library) {
        return std::unexpected(
            Error(ErrorKind::Builder, fmt::format("error building request for url ({})", hop.url), {library.error()}));
    }
    const Curl& api = curl();
    std::unique_ptr<CURL, EasyDeleter> easy(api.easy_init());
    if (!easy) {
        return std::unexpected(Error(ErrorKind::Builder, fmt::format("error building request for url ({})", hop.url),
                                     {"the HTTP library could not create a transfer"}));
    }
    CURL* h = easy.get();

    curl_slist* raw_list = nullptr;
    auto append = [&raw_list, &api](const std::string& line) {
        if (curl_slist* next = api.slist_append(raw_list, line.c_str())) raw_list = next;
    };
    bool has_content_type = false;
    for (const auto* list : {&settings.default_headers, &request.headers}) {
        for (const auto& header : *list) {
            if (hop.foreign && is_credential_header(header.name)) continue;
            // "Name;" is how curl sends a header with an empty value.
            append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
            if (text::iequals(header.name, "Content-Type")) has_content_type = true;
        }
    }
    if (!hop.cookie_header.empty()) append("Cookie: " + hop.cookie_header);
    // No "Expect: 100-continue" round trip, and no content type the caller did not ask for.
    append("Expect:");
    if (hop.body && !has_content_type) append("Content-Type:");
    std::unique_ptr<curl_slist, ListDeleter> header_list(raw_list);

    Transfer transfer;
    transfer.skip_success_body = request.skip_success_body;
    transfer.max_body_bytes = request.max_body_bytes;
    char detail[CURL_ERROR_SIZE] = {0};

    api.easy_setopt(h, CURLOPT_URL, hop.url.c_str());
    api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // An empty proxy turns proxies off, environment variables included; "*" bypasses any
    // that might still apply.
    api.easy_setopt(h, CURLOPT_PROXY, "");
    api.easy_setopt(h, CURLOPT_NOPROXY, "*");
    // Paths go out exactly as given; percent-encoded names must not be re-interpreted.
    api.easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    api.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(hop.timeout.count()));
    if (settings.user_agent) api.easy_setopt(h, CURLOPT_USERAGENT, settings.user_agent->c_str());
    api.easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    api.easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    api.easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    api.easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    api.easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    api.easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    if (settings.clock && hop.timeout.count() > 0) {
        transfer.clock = settings.clock.get();
        transfer.deadline = transfer.clock->now() + hop.timeout;
        api.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
        api.easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
        api.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }

    switch (hop.method) {
        case Method::Get: api.easy_setopt(h, CURLOPT_HTTPGET, 1L); break;
        case Method::Head: api.easy_setopt(h, CURLOPT_NOBODY, 1L); break;
        case Method::Post: api.easy_setopt(h, CURLOPT_POST, 1L); break;
        case Method::Put:
        case Method::Patch:
        case Method::Delete: api.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_name(hop.method).data()); break;
    }
    if (hop.body) {
        api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
        api.easy_setopt(h, CURLOPT_POSTFIELDS, hop.body->data());
    } else if (hop.method == Method::Post) {
        api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        api.easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }

    const CURLcode code = api.easy_perform(h);

    if (code != CURLE_OK && !(transfer.skipped_body && code == CURLE_WRITE_ERROR)) {
        long os_errno = 0;
        api.easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
        Error error = transfer.body_too_large
                          ? Error(ErrorKind::Other, "error reading response body",
                                  {fmt::format("the body is larger than {} bytes", request.max_body_bytes)}, true)
                                .mark_body_too_large()
                          : transfer_error(transfer.clock_expired ? CURLE_OPERATION_TIMEDOUT : code, os_errno, detail,
                                           transfer.head_done, hop.url);
        if (!transfer.head_done) return std::unexpected(std::move(error));
        Response response;
        response.status = transfer.status;
        response.headers = std::move(transfer.headers);
        response.body_error = std::move(error);
        return response;
    }

    Response response;
    response.status = transfer.status;
    response.headers = std::move(transfer.headers);
    if (!transfer.skipped_body) response.body = std::move(transfer.body);
    return response;
}

struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const Origin&) const = default;
};

// Scheme, host and port (the scheme's default when none is given), as curl reads the address
// it would connect to; nothing when it does not parse.
std::optional<Origin> origin_of(std::string_view url) {
    if (!curl_library()) return std::nullopt;
    const Curl& api = curl();
    CURLU* u = api.url();
    if (u == nullptr) return std::nullopt;
    std::optional<Origin> out;
    const std::string address(url);
    if (api.url_set(u, CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (api.url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
            // A file: address has no host; it is refused for its scheme, not here.
            api.url_get(u, CURLUPART_HOST, &host, 0);
            api.url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
            out = Origin{text::ascii_lower(scheme), host != nullptr ? text::ascii_lower(host) : std::string(),
                         port != nullptr ? std::string(port) : std::string()};
        }
        api.free(scheme);
        api.free(host);
        api.free(port);
    }
    api.url_cleanup(u);
    return out;
}

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The Location of a reply resolved against the address that gave it.
std::optional<std::string> resolve_location(const std::string& base, std::string_view location) {
    if (!curl_library()) return std::nullopt;
    const Curl& api = curl();
    CURLU* u = api.url();
    if (u == nullptr) return std::nullopt;
    std::optional<std::string> out;
    const std::string loc(location);
    if (api.url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        api.url_set(u, CURLUPART_URL, loc.c_str(), 0) == CURLUE_OK) {
        char* text = nullptr;
        if (api.url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK) {
            out = std::string(text);
            api.free(text);
        }
    }
    api.url_cleanup(u);
    return out;
}

std::vector<std::string> set_cookie_values(const Headers& headers) {
    std::vector<std::string> out;
    for (const auto& h : headers) {
        if (text::iequals(h.name, "Set-Cookie")) out.push_back(h.value);
    }
    return out;
}

// The Cookie header of a hop: the jar's, plus what earlier hops of a request that holds its
// cookies back have set (on a copy of the jar, since they are not kept yet).
std::string cookie_header(const ClientSettings& settings, const Request& request, const std::string& url) {
    if (!settings.cookies) return {};
    const HeldCookies* held = request.held_cookies.get();
    if (held == nullptr || held->hops.empty()) return settings.cookies->header_for(url);
    CookieJar jar = settings.cookies->with_jar([](const CookieJar& shared) { return shared; });
    const CookieTime at = cookie_now();
    for (const auto& hop : held->hops) {
        for (const auto& line : hop.set_cookies) jar.store(hop.url, line, at);
    }
    return jar.header_for(url, at);
}

void take_cookies(const ClientSettings& settings, const Request& request, const std::string& url,
                  const Headers& headers) {
    auto lines = set_cookie_values(headers);
    if (request.held_cookies) {
        if (!lines.empty()) request.held_cookies->hops.push_back({url, std::move(lines)});
        return;
    }
    if (settings.cookies) settings.cookies->store(url, lines);
}

std::chrono::steady_clock::time_point now(const ClientSettings& settings) {
    return settings.clock ? settings.clock->now() : std::chrono::steady_clock::now();
}

// What is left of the request's total time goes to the next hop; none left is the timeout.
std::expected<void, Error> limit_hop(Hop& hop, const ClientSettings& settings,
                                     std::chrono::steady_clock::time_point started) {
    if (settings.timeout.count() <= 0) return {};
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(now(settings) - started);
    const auto left = settings.timeout - spent;
    if (left.count() <= 0) {
        return std::unexpected(Error(ErrorKind::Timeout, fmt::format("error sending request for url ({})", hop.url),
                                     {"operation timed out"}));
    }
    hop.timeout = left;
    return {};
}

// Turns `hop` into the hop the redirect `response` asks for (303, and 301/302 after a POST,
// become a GET without a body). Answers false when `response` is the final one.
std::expected<bool, Error> follow_redirect(Hop& hop, const Response& response, const ClientSettings& settings,
                                           int redirects, const std::optional<Origin>& first) {
    const auto location = response.header("Location");
    if (settings.max_redirects <= 0 || !is_redirect(response.status) || !location || response.body_error) {
        return false;
    }
    if (redirects >= settings.max_redirects) {
        return std::unexpected(Error(ErrorKind::Other, fmt::format("error following redirect for url ({})", hop.url),
                                     {"too many redirects"}));
    }
    auto next = resolve_location(hop.url, *location);
    if (!next) {
        return std::unexpected(Error(ErrorKind::Other, fmt::format("error following redirect for url ({})", hop.url),
                                     {"the redirect location is not a valid address"}));
    }
    if (response.status == 303 ? hop.method != Method::Head : (response.status <= 302 && hop.method == Method::Post)) {
        hop.method = Method::Get;
        hop.body.reset();
    }
    if (auto allowed = check_redirect(hop.url, *next, hop.body.has_value(), settings.hop_rule); !allowed) {
        return std::unexpected(Error(ErrorKind::Other, fmt::format("error following redirect for url ({})", hop.url),
                                     {std::move(allowed.error())}));
    }
    hop.foreign = origin_of(*next) != first;
    hop.url = std::move(*next);
    return true;
}

}  // namespace

std::expected<Response, Error> Client::request(const Request& request) const {
    const auto& settings = impl_->settings;
    const auto started = now(settings);
    Hop hop{request.method, request.url, request.body, {}, settings.timeout};
    const auto first = settings.max_redirects > 0 ? origin_of(request.url) : std::nullopt;
    for (int redirects = 0;; ++redirects) {
        if (auto limited = limit_hop(hop, settings, started); !limited) return std::unexpected(limited.error());
        hop.cookie_header = cookie_header(settings, request, hop.url);
        auto response = perform_hop(settings, request, hop);
        if (!response) return response;
        take_cookies(settings, request, hop.url, response->headers);
        auto followed = follow_redirect(hop, *response, settings, redirects, first);
        if (!followed) return std::unexpected(followed.error());
        if (!*followed) return response;
    }
}

namespace {

bool is_local_ipv4(std::uint32_t a) {
    const auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x00000000, 8)                                                 // 0.0.0.0 reaches this machine too
           || in(0x7F000000, 8)                                              // loopback
           || in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16)  // RFC 1918
           || in(0xA9FE0000, 16);                                            // link-local
}

// Local as HopRule says, read from the literal host alone. No name is resolved here: the hop's
// own connection resolves it later, and a second lookup could answer differently anyway.
bool is_local_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // A resolver may read "localhost." or "10.0.0.1." as the host without the dot.
    if (host.ends_with('.')) host.remove_suffix(1);
    // libcurl answers localhost and its subdomains with loopback without asking the resolver.
    constexpr std::string_view kLocalhost = "localhost";
    if (text::iequals(host, kLocalhost) ||
        (host.size() > kLocalhost.size() && host[host.size() - kLocalhost.size() - 1] == '.' &&
         text::iequals(host.substr(host.size() - kLocalhost.size()), kLocalhost))) {
        return true;
    }
    if (auto v4 = boost::urls::parse_ipv4_address(host)) return is_local_ipv4(v4->to_uint());
    auto v6 = boost::urls::parse_ipv6_address(host);
    if (!v6) return false;
    const auto b = v6->to_bytes();
    if (v6->is_v4_mapped()) {
        return is_local_ipv4(std::uint32_t{b[12]} << 24 | std::uint32_t{b[13]} << 16 | std::uint32_t{b[14]} << 8 |
                             std::uint32_t{b[15]});
    }
    return v6->is_loopback() || v6->is_unspecified()    // ::1, and :: which reaches this machine
           || (b[0] & 0xFE) == 0xFC                     // unique-local fc00::/7
           || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);  // link-local fe80::/10
}

}  // namespace

std::expected<void, std::string> check_redirect(std::string_view from, std::string_view to, bool carries_body,
                                                HopRule rule) {
    const auto next = origin_of(to);
    if (!next) return std::unexpected(std::string("the redirect location is not a valid address"));
    if (next->scheme != "http" && next->scheme != "https") {
        return std::unexpected(std::string("the redirect leaves http and https"));
    }
    const auto here = origin_of(from);
    if (here && here->scheme == "https" && next->scheme == "http") {
        return std::unexpected(std::string("the redirect goes from https to http"));
    }
    if (carries_body && here != next) {
        return std::unexpected(std::string("the redirect would send the request body to another origin"));
    }
    // A public address must not steer the request into the user's machine or network; an
    // address that is local to begin with (a subscription converter on the LAN) may move on.
    if (rule != HopRule::AnyHttp && !(here && is_local_host(here->host)) && is_local_host(next->host)) {
        return std::unexpected(std::string("the redirect turns from a public address to a local one"));
    }
    if (rule == HopRule::HttpsOffLoopback && next->scheme != "https" && !is_loopback_host(next->host)) {
        return std::unexpected(std::string("the redirect leaves https off loopback"));
    }
    return {};
}

std::string form_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string encode_path_segment(std::string_view segment) {
    if (segment == "." || segment == "..") {
        return segment.size() == 1 ? "%2E" : "%2E%2E";
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(segment.size());
    for (unsigned char c : segment) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

}  // namespace velq::http
