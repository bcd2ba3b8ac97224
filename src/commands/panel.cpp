/*
 * Opens the service's web panel in its own window, already signed in, and keeps that window on
 * encrypted or loopback pages. open_panel turns base and path into a checked target, builds a
 * blank window with the navigation guard, copies in the cookies that match the target's host, and
 * only then loads the address. The cookies have to be in place before the load, or the first
 * request would go out without the session. The cookie filter and the guard share one rule for
 * which schemes and hosts are acceptable.
 */
#include "commands/panel.hpp"

#include <boost/url/parse.hpp>
#include <spdlog/spdlog.h>

#include "framework/http/cookie_jar.hpp"
#include "framework/logging.hpp"
#include "framework/text.hpp"

namespace velq::commands {
namespace {

constexpr std::string_view kLogTarget = "velquarrine_dero_lib::commands";

// Why a path would leave the base's host or climb out of its tree; none when it stays.
std::optional<std::string> path_problem(std::string_view path) {
    // Browsers read a backslash in an http address as a slash, so one could form segments that the
    // checks below, which split on slashes only, would not see.
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f || c == '\\') return std::string("characters not allowed in a path");
    }
    const auto colon = path.find(':');
    const auto slash = path.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
        return std::string("a scheme is not allowed");
    }
    // Only the path part can climb, so "a?next=../b" passes: the loop sees just "a".
    std::string_view rest = path.substr(0, path.find_first_of("?#"));
    while (true) {
        const auto end = rest.find('/');
        const std::string segment = text::ascii_lower(rest.substr(0, end));
        // Browsers treat %2e as a dot when they resolve a path, so the encoded spellings count as
        // well. "a/%2E./b" is refused at its second segment, which lowercases to "%2e.".
        if (segment == ".." || segment == "%2e%2e" || segment == ".%2e" || segment == "%2e.") {
            return std::string("\"..\" segments are not allowed");
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

// https anywhere, plain http only on loopback, where the traffic never leaves the machine.
bool secure_enough(std::string_view scheme, std::string_view host) {
    return scheme == "https" || (scheme == "http" && http::is_loopback_host(host));
}

bool matches_host(const api_client::ExportedCookie& c, std::string_view host) {
    const std::string h = text::ascii_lower(host);
    // A host-only cookie needs the exact host; subdomains do not get it.
    if (c.host_only) return h == text::ascii_lower(c.scope);
    const std::string domain = text::ascii_lower(c.scope);
    if (h == domain) return true;
    // A suffix ("com", "github.io") may only be the host's own cookie, as in the jar.
    if (http::is_public_suffix(domain)) return false;
    // The character before the suffix must be a dot. For the domain "example.com" (11 characters),
    // "a.example.com" (13) has a dot at index 1 and matches; "badexample.com" (14) has a "d" at
    // index 2 and does not. The last condition stops a numeric IPv4 host from matching by its
    // ending.
    return h.size() > domain.size() && h.ends_with(domain) && h[h.size() - domain.size() - 1] == '.' &&
           h.find_first_not_of("0123456789.") != std::string::npos;
}

}  // namespace

std::expected<PanelTarget, std::string> panel_target(std::string_view base, std::string_view path) {
    if (base.empty()) return std::unexpected(std::string("API base not discovered"));
    auto parsed = boost::urls::parse_uri(base);
    if (!parsed) return std::unexpected(parsed.error().message());
    PanelTarget target;
    target.scheme = std::string(parsed->scheme());
    target.host = std::string(parsed->encoded_host());
    if (!parsed->has_authority() || target.host.empty() || !http::authority_path_ok(parsed->encoded_path()))
        return std::unexpected(std::string("no host in base URL"));
    if (auto problem = path_problem(path)) return std::unexpected("invalid panel path: " + *problem);
    target.url = target.scheme + "://" + target.host + "/" + std::string(path);
    // The joined address is parsed again because path_problem lets through characters that are not
    // valid in a URL, such as a space.
    if (auto check = boost::urls::parse_uri(target.url); !check) return std::unexpected(check.error().message());
    return target;
}

std::vector<shell::WebCookie> panel_cookies(const std::vector<api_client::ExportedCookie>& cookies,
                                            const PanelTarget& target) {
    std::vector<shell::WebCookie> out;
    // The session must not travel in the clear; the guard keeps such a panel on about:blank.
    if (!secure_enough(text::ascii_lower(target.scheme), target.host)) return out;
    for (const auto& c : cookies) {
        // Cookies of other sites never reach the service's pages.
        if (!matches_host(c, target.host)) continue;
        shell::WebCookie w;
        w.name = c.name;
        w.value = c.value;
        // The cookie is narrowed to the panel's host even when its scope was a whole domain, so
        // sibling hosts do not receive it from this window.
        w.domain = target.host;
        w.path = c.path.value_or("/");
        w.secure = c.secure;
        w.http_only = c.http_only;
        w.origin = target.scheme + "://" + target.host + "/";
        out.push_back(std::move(w));
    }
    return out;
}

bool panel_navigation_guard(std::string_view url) {
    const auto colon = url.find(':');
    // An address without a colon gets an empty scheme, matches neither branch below and is
    // blocked.
    const std::string scheme = colon == std::string_view::npos ? std::string()
                                                               : text::ascii_lower(url.substr(0, colon));
    if (scheme == "about" || scheme == "https") return true;
    if (scheme == "http") {
        // An http address that does not parse falls through to the warning and is blocked like one
        // on a remote host.
        auto parsed = boost::urls::parse_uri_reference(url);
        if (parsed && parsed->has_authority() && http::authority_path_ok(parsed->encoded_path()) &&
            secure_enough(scheme, parsed->encoded_host()))
            return true;
    }
    log::get(kLogTarget)->warn("open_panel: blocked non-HTTPS navigation");
    return false;
}

PanelAnswer open_panel(shell::Application app, auth::AuthState& auth, const std::string& path) {
    // An open panel is only brought forward: the path is neither checked nor loaded, and no
    // cookies are refreshed.
    if (auto panel = app.window("panel")) {
        (void)panel->show();
        (void)panel->set_focus();
        return nlohmann::json();
    }
    const auto logger = log::get(kLogTarget);
    const auto cookies = auth.signed_in_cookies();
    logger->info("open_panel: {} cookies found, path={}", cookies.size(), path);
    // Resolved before the window is built, so a bad base or path leaves no empty window behind.
    auto target = panel_target(api_client::api_base(auth.api), path);
    if (!target) return std::unexpected(std::move(target.error()));

    shell::WebWindowConfig config;
    config.label = "panel";
    config.title = "Velquarrine";
    config.url = "about:blank";
    config.width = 1024;
    config.height = 720;
    config.min_width = 800;
    config.min_height = 600;
    config.navigation_guard = [](const std::string& url) { return panel_navigation_guard(url); };
    auto window = app.build_web_window(config);
    if (!window) return std::unexpected("webview build: " + window.error());

    for (const auto& cookie : panel_cookies(cookies, *target)) {
        // A cookie that cannot be set does not stop the panel; the page then loads without it.
        if (auto set = window->set_cookie(cookie); !set) logger->warn("open_panel: set_cookie failed: {}", set.error());
    }
    if (auto loaded = window->load_url(target->url); !loaded) return std::unexpected("navigate: " + loaded.error());
    return nlohmann::json();
}

PanelAnswer open_external(shell::Application app, const std::string& url) {
    if (auto opened = app.open_url(url, true); !opened) return std::unexpected(std::move(opened.error()));
    return nlohmann::json();
}

}  // namespace velq::commands
