/*
 * Turns a subscription address into a core configuration on disk, as one coroutine whose steps
 * each end it on failure. The address is checked, the body fetched under a size limit, the
 * configuration built in memory, and only then are folders and files touched. Failures of every
 * step become a DownloadError, whose text forms go through the account service's error type except
 * for the size limit. Client errors pass through without_address first, so the address stays out
 * of the texts handed to the caller.
 */
#include "subscription/download.hpp"

#include <system_error>
#include <utility>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "api_client/replies.hpp"
#include "framework/files.hpp"
#include "framework/http/async.hpp"
#include "subscription/core_config.hpp"
#include "subscription/file_io.hpp"
#include "subscription/update_guards.hpp"

namespace velq::subscription {

namespace asio = boost::asio;
namespace fs = std::filesystem;

DownloadError DownloadError::network(std::string text) { return {Kind::Network, 0, std::move(text)}; }
DownloadError DownloadError::http(int status) { return {Kind::Http, status, {}}; }
DownloadError DownloadError::too_large() {
    // The shift by 20 turns bytes into MiB: 67108864 >> 20 gives 64, so the text follows the
    // constant.
    return {Kind::TooLarge, 0, fmt::format("subscription is larger than {} MiB", kMaxSubscriptionBytes >> 20)};
}

api_client::ApiError DownloadError::api_error() const {
    if (kind == Kind::Http) return api_client::ApiError::http(static_cast<std::uint16_t>(status));
    return api_client::ApiError::network(text);
}

std::string DownloadError::user_text() const {
    return kind == Kind::TooLarge ? text : api_client::api_error_user_text(api_error());
}

std::string DownloadError::log_text() const {
    return kind == Kind::TooLarge ? text : api_client::fmt_api_error(api_error());
}

std::expected<void, std::string> check_subscription_url(std::string_view url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return std::unexpected(std::string("invalid subscription URL"));
    const auto scheme = parsed->scheme_id();
    if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
        return std::unexpected(std::string("subscription URL must use HTTP or HTTPS"));
    }
    return {};
}

namespace {

// The client's text with the address taken out: subscription addresses carry account tokens.
std::string without_address(const http::Error& error, const std::string& url) {
    std::string text = error.text();
    const std::string wrapped = fmt::format(" for url ({})", url);
    for (auto at = text.find(wrapped); at != std::string::npos; at = text.find(wrapped)) text.erase(at, wrapped.size());
    if (!url.empty()) {
        for (auto at = text.find(url); at != std::string::npos; at = text.find(url)) text.erase(at, url.size());
    }
    return text;
}

}  // namespace

// The parameters are taken by value so that they live in the coroutine's frame across the
// suspension.
asio::awaitable<std::expected<void, DownloadError>> download_subscription_file(http::Client client, std::string url,
                                                                               std::string secret, fs::path target) {
    using Result = std::expected<void, DownloadError>;
    // Only what the client may fetch at all: never file:, ftp: and the like.
    if (auto checked = check_subscription_url(url); !checked)
        co_return Result(std::unexpected(DownloadError::network(checked.error())));

    http::Request request;
    request.method = http::Method::Get;
    // Copied, not moved: the error paths after the request still need the address to strip it from
    // the texts.
    request.url = url;
    request.max_body_bytes = kMaxSubscriptionBytes;
    auto sending = http::async_request(client, std::move(request));
    auto reply = co_await std::move(sending);
    if (!reply) co_return Result(std::unexpected(DownloadError::network(without_address(reply.error(), url))));
    // The status is judged before the body, so a 404 whose body also failed reports Http, not the
    // body's error.
    if (!reply->is_success()) co_return Result(std::unexpected(DownloadError::http(reply->status)));
    // A reply with a good status can still have a body that broke off or passed the limit; it must
    // not reach the builder.
    if (reply->body_error) {
        if (reply->body_error->body_too_large()) co_return Result(std::unexpected(DownloadError::too_large()));
        co_return Result(std::unexpected(DownloadError::network(without_address(*reply->body_error, url))));
    }
    const std::string body = reply->text();

    auto config = build_core_config(body, secret);
    if (!config) co_return Result(std::unexpected(DownloadError::network(std::move(config.error()))));

    if (fs::path parent = target.parent_path(); !parent.empty()) {
        if (std::error_code ec = files::create_private_dirs(parent)) {
            co_return Result(std::unexpected(
                DownloadError::network(fmt::format("create config dir: {}", file_io::os_error_text(ec)))));
        }
    }
    // The file holds the controller secret, hence owner-only access. No earlier modification time
    // is passed on, unlike the rewrite that adds DNS defaults.
    if (auto replaced = files::replace_file(target, *config, "yaml.tmp", std::nullopt, files::FileMode::owner_only);
        !replaced) {
        co_return Result(std::unexpected(
            DownloadError::network(fmt::format("write config: {}", file_io::os_error_text(replaced.error().code)))));
    }
    // A bare file name has an empty parent, which here means the current folder. Backups go only
    // once the new file is in place.
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    remove_backup_files(folder);
    co_return Result{};
}

}  // namespace velq::subscription
