#pragma once
// The service's start-up configuration: GET "{base}/v1/config" as plain JSON (no envelope,
// no cipher) through the account client, kept in `panel-config.json`; the snapshot answers
// when the service cannot. Log target velquarrine_dero_lib::api_client:
//   warn "failed to cache startup config: {}"                    (the snapshot write failed)
//   warn "startup config unavailable, trying local snapshot: {}" (fmt_api_error of the fetch)

#include <cstddef>
#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "api_client/api_client.hpp"
#include "records/bootstrap.hpp"

namespace velq::api_client {

// Largest start-up configuration read; a real one is well under 10 KiB. A longer reply counts
// as the service not answering: the snapshot is used.
inline constexpr std::size_t kMaxBootstrapReplyBytes = std::size_t{1} << 20;

// Never fails: the fetched configuration (snapshot rewritten), else the snapshot's, else none.
boost::asio::awaitable<std::optional<records::BootstrapConfig>> load_bootstrap_config(
    ApiClient api, std::filesystem::path snapshot_path);

}  // namespace velq::api_client
