/*
 * Assembles the account client from the cookie file and the service settings, then offers the
 * small locked operations that requests run on it. A request reads session_epoch and api_base
 * before it is sent, and its reply's cookies come back through keep_reply_cookies, which compares
 * that epoch before it touches the jar. The HTTP client and the functions here share one jar, so a
 * stored cookie is there for the next request, for write_cookie_file and for export_cookies.
 */
#include "api_client/api_client.hpp"

#include <cstdio>
#include <cstdlib>

#include "api_client/cookie_file.hpp"
#include "framework/files.hpp"
#include "user_agent/user_agent.hpp"

namespace velq::api_client {

ApiClient build_api_client(const std::filesystem::path& cookie_path) {
    return build_api_client(cookie_path, load_service_settings(cookie_path.parent_path()));
}

ApiClient build_api_client(const std::filesystem::path& cookie_path, ServiceSettings settings,
                           std::shared_ptr<const rt::Clock> clock) {
    http::CookieJar jar;
    if (auto bytes = files::read_bytes(cookie_path)) {
        if (auto loaded = parse_cookie_file(*bytes, http::cookie_now())) jar = std::move(*loaded);
    }
    auto cookies = std::make_shared<http::SharedCookieJar>(std::move(jar));

    http::ClientSettings client_settings;
    client_settings.timeout = kServiceTimeout;
    client_settings.clock = std::move(clock);
    client_settings.user_agent = user_agent::USER_AGENT();
    // Copied, not moved: the same pointer goes into the bundle returned below, and the client
    // sends what store_held_cookies puts there.
    client_settings.cookies = cookies;
    client_settings.max_redirects = http::kDefaultMaxRedirects;
    client_settings.hop_rule = http::HopRule::HttpsOffLoopback;
    auto client = http::Client::build(std::move(client_settings));
    // A failed build ends the process, so a returned ApiClient holds a built client and callers
    // have no error to check.
    if (!client) {
        std::fprintf(stderr, "account service client: %s\n", client.error().c_str());
        std::abort();
    }
    return ApiClient{std::move(*client),
                     std::make_shared<BaseCell>(),
                     std::move(cookies),
                     std::make_shared<BootstrapCell>(),
                     std::make_shared<const ServiceSettings>(std::move(settings)),
                     std::make_shared<SessionCell>()};
}

std::uint64_t session_epoch(const ApiClient& api) {
    std::lock_guard lock(api.session->mutex);
    return api.session->epoch;
}

bool keep_reply_cookies(const ApiClient& api, std::uint64_t epoch, const http::HeldCookies& cookies) {
    std::lock_guard lock(api.session->mutex);
    // A request sent in epoch 4 whose reply arrives in epoch 5 fails the first test. One sent
    // after the sign-out began already reads the moved epoch, and the open flag refuses it.
    if (epoch != api.session->epoch || !api.session->open) return false;
    // Stored with the session mutex still held, so the session cannot end between the check and
    // the store.
    store_held_cookies(*api.cookies, cookies);
    return true;
}

void store_held_cookies(http::SharedCookieJar& jar, const http::HeldCookies& cookies) {
    for (const auto& hop : cookies.hops) jar.store(hop.url, hop.set_cookies);
}

std::string api_base(const ApiClient& api) {
    std::lock_guard lock(api.base->mutex);
    return api.base->text;
}

void set_api_base(const ApiClient& api, std::string base) {
    std::lock_guard lock(api.base->mutex);
    api.base->text = std::move(base);
}

std::expected<void, std::string> write_cookie_file(const ApiClient& api, const std::filesystem::path& path) {
    // The jar stays locked for the whole write, so no reply changes it half-way.
    return api.cookies->with_jar([&](const http::CookieJar& jar) {
        return write_private_file(path, cookie_file_text(jar, http::cookie_now()));
    });
}

std::vector<ExportedCookie> export_cookies(const ApiClient& api) {
    return api.cookies->with_jar([](const http::CookieJar& jar) {
        std::vector<ExportedCookie> out;
        out.reserve(jar.cookies().size());
        for (const auto& c : jar.cookies()) {
            ExportedCookie e{c.name,   c.value,     c.domain_attribute, c.path_attribute,
                             c.secure, c.http_only, c.domain,           c.host_only};
            // ".example.com" becomes "example.com"; only the copy changes, and scope keeps the
            // jar's own domain.
            if (e.domain && e.domain->starts_with('.')) e.domain->erase(0, 1);
            out.push_back(std::move(e));
        }
        return out;
    });
}

}  // namespace velq::api_client
