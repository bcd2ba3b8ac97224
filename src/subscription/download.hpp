#pragma once
// Fetching a subscription document and writing the core configuration made from it. Runs
// inside a runtime task (the request goes to the blocking pool) while the caller holds
// lifecycle_lock; takes no lock of its own and logs nothing.
//
// Only http and https addresses are fetched (redirects included, never from https down to
// http), and a body larger than 64 MiB is refused before anything is written; every failure
// leaves the target and its backups as they were.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api_client/replies.hpp"
#include "framework/http/client.hpp"

namespace velq::subscription {

inline constexpr std::size_t kMaxSubscriptionBytes = std::size_t{64} * 1024 * 1024;

// Why a download failed: a bad status is Http, a body over the limit TooLarge, everything else
// (local file steps included) Network. Http and Network read as the account service's errors
// of the same kind; TooLarge reads as its own text in every form.
struct DownloadError {
    enum class Kind { Network, Http, TooLarge };
    Kind kind = Kind::Network;
    int status = 0;    // Http
    std::string text;  // Network: the client's or the file step's text, without the address

    static DownloadError network(std::string text);
    static DownloadError http(int status);
    static DownloadError too_large();

    // The account-service error of the same kind (TooLarge: Network with its text).
    api_client::ApiError api_error() const;
    // "网络连接异常", "HTTP {}", or the size text.
    std::string user_text() const;
    // "network failure: {}", "unexpected HTTP status: {}", or the size text.
    std::string log_text() const;
};

// Checks a subscription address before it is fetched: "invalid subscription URL" when it does
// not parse as an absolute URL, "subscription URL must use HTTP or HTTPS" for another scheme
// (compared without regard to case).
std::expected<void, std::string> check_subscription_url(std::string_view url);

// GET `url` with `client`, build_core_config(body, secret), write the result to `target`
// through "<target stem>.yaml.tmp", then remove the .bak/.bak2/.bak3 files beside it.
// Errors: Network("create config dir: {}"), Network("write config: {}"), Network(the
// configuration builder's text), Http(status), TooLarge, Network(the client's text).
boost::asio::awaitable<std::expected<void, DownloadError>> download_subscription_file(http::Client client,
                                                                                      std::string url,
                                                                                      std::string secret,
                                                                                      std::filesystem::path target);

}  // namespace velq::subscription
