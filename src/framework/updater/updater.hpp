#pragma once
// The application updater, configured by the plug-in settings {"pubkey", "endpoints"}.
// Building it fails without endpoints; a check asks the endpoints in turn for the newest
// release ({"version": "x.y.z"}) and compares it with the running version. Nothing is ever
// downloaded or installed without a verification key, and this build installs nothing.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/http/client.hpp"

namespace velq::updater {

inline constexpr std::string_view kNoEndpointsError = "Updater does not have any endpoints set.";
inline constexpr std::string_view kNoKeyError =
    "Updater does not have a public key set; refusing to download or install an update.";

// Largest release answer read ({"version": ...} and its notes); a longer one fails the
// endpoint with "error reading response body: the body is larger than N bytes".
inline constexpr std::size_t kMaxReleaseReplyBytes = std::size_t{1} << 20;

struct Config {
    std::string pubkey;
    std::vector<std::string> endpoints;
};

// Reads the plug-in's settings; null (no entry) is the empty configuration.
std::expected<Config, std::string> config_from_settings(const nlohmann::json& settings);

struct CheckResult {
    enum class Kind { NoUpdate, Available, Failed };
    Kind kind = Kind::NoUpdate;
    std::string version;  // Available: the newer version as the endpoint gave it
    std::string error;    // Failed: why
};

// GET of one endpoint: the body, or an error text.
using Fetch = std::function<std::expected<std::string, std::string>(const std::string& url)>;

// A fetch with the given total limit, no proxy, redirects followed (under HttpsOffLoopback:
// never off https but on loopback, never from a public host to a local one) and the body capped
// at kMaxReleaseReplyBytes.
Fetch http_fetch(std::chrono::milliseconds timeout = std::chrono::seconds(20));
// The settings of http_fetch's client.
http::ClientSettings release_client_settings(std::chrono::milliseconds timeout);

class Updater {
public:
    // Fails with kNoEndpointsError when there are no endpoints, and for an endpoint that is
    // not an https address or a current version that is not x.y.z.
    static std::expected<Updater, std::string> build(Config config, std::string current_version);

    // Blocking; one request per endpoint until one answers a readable release.
    CheckResult check(const Fetch& fetch) const;

    // Refused without a verification key (kNoKeyError); with one, refused as well: this
    // build has no installer.
    std::expected<void, std::string> download_and_install() const;

    const Config& config() const { return config_; }

private:
    Updater(Config config, std::string current_version);
    Config config_;
    std::string current_version_;
};

// Orders two versions "x.y.z[-pre][+build]" (a leading "v" allowed): negative, zero or
// positive; nothing when one does not read.
std::expected<int, std::string> compare_versions(std::string_view a, std::string_view b);

}  // namespace velq::updater
