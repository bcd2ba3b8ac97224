/*
 * Gets the start-up configuration from the service and falls back to the local snapshot on any
 * fetch error, so the caller sees one optional result and the log tells which way it came.
 */
#include "api_client/bootstrap_config.hpp"

#include <spdlog/spdlog.h>

#include "api_client/replies.hpp"
#include "framework/json/value.hpp"
#include "framework/logging.hpp"

namespace velq::api_client {
namespace {

constexpr std::string_view kLogTarget = "velquarrine_dero_lib::api_client";

boost::asio::awaitable<std::expected<records::BootstrapConfig, ApiError>> fetch_config(ApiClient api) {
    // Plain JSON, not an envelope.
    auto getting = api_get_text(std::move(api), "config", kMaxBootstrapReplyBytes);
    auto text = co_await std::move(getting);
    if (!text) co_return std::unexpected(std::move(text.error()));
    auto config = records::bootstrap_config_from_text(*text);
    // A reply that arrives but does not parse becomes an error like a failed request, so it never
    // overwrites the snapshot.
    if (!config) co_return std::unexpected(ApiError::decode(std::move(config.error())));
    co_return std::move(*config);
}

}  // namespace

boost::asio::awaitable<std::optional<records::BootstrapConfig>> load_bootstrap_config(
    ApiClient api, std::filesystem::path snapshot_path) {
    const auto logger = log::get(kLogTarget);
    auto fetching = fetch_config(std::move(api));
    auto fetched = co_await std::move(fetching);
    if (fetched) {
        // Saved before the record is moved out below. A failed write costs only the log line; the
        // fetched configuration is still returned.
        if (auto saved = records::save_bootstrap_snapshot(snapshot_path, *fetched); !saved) {
            logger->warn("failed to cache startup config: {}", saved.error());
        }
        co_return std::move(*fetched);
    }
    logger->warn("startup config unavailable, trying local snapshot: {}", fmt_api_error(fetched.error()));
    co_return records::load_bootstrap_snapshot(snapshot_path);
}

}  // namespace velq::api_client
