/*
 * Finds out whether a newer release exists by asking the configured endpoints in order. Settings
 * become a Config, Updater::build checks it together with the running version, and check then
 * passes each endpoint to a Fetch function, parses the body as JSON and stops at the first version
 * it can read. compare_versions does the ordering on numbers split out by read_version. Failures
 * travel as values of std::expected or CheckResult, and check takes the Fetch as an argument, so
 * it can run without a network.
 */
#include "framework/updater/updater.hpp"

#include <charconv>
#include <tuple>

#include <nlohmann/json.hpp>

#include "framework/http/client.hpp"

namespace velq::updater {

using nlohmann::json;

// A key that is missing or null keeps its default, and unknown keys are ignored. Endpoints are
// only checked to be strings here; their scheme is checked in Updater::build, which also refuses
// the empty Config that null settings give.
std::expected<Config, std::string> config_from_settings(const json& settings) {
    Config config;
    if (settings.is_null()) return config;
    if (!settings.is_object()) return std::unexpected(std::string("updater settings must be an object"));
    if (auto it = settings.find("pubkey"); it != settings.end() && !it->is_null()) {
        if (!it->is_string()) return std::unexpected(std::string("updater pubkey must be a string"));
        config.pubkey = it->get<std::string>();
    }
    if (auto it = settings.find("endpoints"); it != settings.end() && !it->is_null()) {
        if (!it->is_array()) return std::unexpected(std::string("updater endpoints must be a list"));
        for (const json& endpoint : *it) {
            if (!endpoint.is_string()) return std::unexpected(std::string("updater endpoints must be addresses"));
            config.endpoints.push_back(endpoint.get<std::string>());
        }
    }
    return config;
}

namespace {

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;
};

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars takes no plus sign or leading space and reports overflow through ec. It stops at
    // the first non-digit without an error, so end must be compared to refuse "3x".
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<Version> read_version(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    // The build part goes first, so that a dash inside it is not taken for a pre-release:
    // "1.2.3+a-b" reads as plain 1.2.3. Without a "+" find gives npos and the whole text stays.
    text = text.substr(0, text.find('+'));
    Version v;
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        // A dash with nothing after it is refused, so an empty pre can stand for a release.
        if (v.pre.empty()) return std::nullopt;
        text = text.substr(0, dash);
    }
    auto d1 = text.find('.');
    auto d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    auto major = number(text.substr(0, d1));
    auto minor = number(text.substr(d1 + 1, d2 - d1 - 1));
    auto patch = number(text.substr(d2 + 1));
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

}  // namespace

std::expected<int, std::string> compare_versions(std::string_view a, std::string_view b) {
    auto va = read_version(a);
    auto vb = read_version(b);
    if (!va) return std::unexpected("not a version: \"" + std::string(a) + "\"");
    if (!vb) return std::unexpected("not a version: \"" + std::string(b) + "\"");
    auto ta = std::tie(va->major, va->minor, va->patch);
    auto tb = std::tie(vb->major, vb->minor, vb->patch);
    // The parts compare as numbers from major to patch, so 1.10.0 comes after 1.9.0. The
    // pre-release matters only when all three are equal.
    if (ta != tb) return ta < tb ? -1 : 1;
    // A pre-release comes before its release.
    if (va->pre.empty() != vb->pre.empty()) return va->pre.empty() ? 1 : -1;
    return va->pre == vb->pre ? 0 : (va->pre < vb->pre ? -1 : 1);
}

Updater::Updater(Config config, std::string current_version)
    : config_(std::move(config)), current_version_(std::move(current_version)) {}

std::expected<Updater, std::string> Updater::build(Config config, std::string current_version) {
    if (config.endpoints.empty()) return std::unexpected(std::string(kNoEndpointsError));
    for (const std::string& endpoint : config.endpoints) {
        if (!endpoint.starts_with("https://")) {
            return std::unexpected("Updater endpoint is not an https address: " + endpoint);
        }
    }
    if (!read_version(current_version)) return std::unexpected("not a version: \"" + current_version + "\"");
    return Updater(std::move(config), std::move(current_version));
}

CheckResult Updater::check(const Fetch& fetch) const {
    // Each endpoint that fails overwrites this, so a failed check reports the reason of the last
    // one asked.
    std::string last_error = "no endpoint answered";
    for (const std::string& endpoint : config_.endpoints) {
        auto body = fetch(endpoint);
        if (!body) {
            last_error = body.error();
            continue;
        }
        // With exceptions turned off, bad JSON gives a discarded value, which is not an object and
        // so falls into the "has no version" case below.
        json release = json::parse(*body, nullptr, false);
        auto version = release.is_object() ? release.find("version") : json::iterator();
        // The object test comes first, so the placeholder iterator of a non-object is not compared
        // or read.
        if (!release.is_object() || version == release.end() || !version->is_string()) {
            last_error = "the release answer of " + endpoint + " has no version";
            continue;
        }
        auto order = compare_versions(version->get<std::string>(), current_version_);
        if (!order) {
            last_error = order.error();
            continue;
        }
        // The first readable answer decides, even when it offers nothing newer; later endpoints
        // are then not asked, so their order is their priority.
        if (*order > 0) return {CheckResult::Kind::Available, version->get<std::string>(), {}};
        return {CheckResult::Kind::NoUpdate, {}, {}};
    }
    return {CheckResult::Kind::Failed, {}, "Could not fetch a valid release from the update endpoints: " + last_error};
}

std::expected<void, std::string> Updater::download_and_install() const {
    if (config_.pubkey.empty()) return std::unexpected(std::string(kNoKeyError));
    return std::unexpected(std::string("Updater cannot install updates in this build."));
}

http::ClientSettings release_client_settings(std::chrono::milliseconds timeout) {
    http::ClientSettings settings;
    settings.timeout = timeout;
    settings.max_redirects = http::kDefaultMaxRedirects;
    settings.hop_rule = http::HopRule::HttpsOffLoopback;
    return settings;
}

Fetch http_fetch(std::chrono::milliseconds timeout) {
    return [timeout](const std::string& url) -> std::expected<std::string, std::string> {
        // A client is built for each call, so the closure holds just the timeout and can be copied
        // freely.
        auto client = http::Client::build(release_client_settings(timeout));
        if (!client) return std::unexpected(client.error());
        http::Request request;
        request.url = url;
        request.headers.push_back({"Accept", "application/json"});
        request.max_body_bytes = kMaxReleaseReplyBytes;
        auto response = client->request(request);
        if (!response) return std::unexpected(response.error().text());
        if (!response->is_success()) return std::unexpected(http::status_error(response->status, url).text());
        // A response can carry a success status and still have failed while its body was read;
        // without this test such a body would reach the JSON parser.
        if (response->body_error) return std::unexpected(response->body_error->text());
        return std::move(response->body);
    };
}

}  // namespace velq::updater
