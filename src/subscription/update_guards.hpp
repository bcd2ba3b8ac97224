#pragma once
// The small steps a subscription update is built from: the download client, the freshness of
// config.yaml, the 60-second throttle, the recorded update time, whether the account has a
// usable subscription, and the removal of backup files. Nothing here logs.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/http/client.hpp"
#include "framework/runtime/clock.hpp"

namespace velq::records {
struct UserInfo;
}

namespace velq::subscription {

// Total limit of one download, from connecting to the end of the body.
inline constexpr std::chrono::seconds kSubscriptionDownloadTimeout{30};

// A new download client: 30-second total limit, the given User-Agent, no proxy of any kind,
// redirects followed up to 10 times (http or https, never from https down to http).
// Failure (the HTTP library cannot start) is the library's text.
std::expected<http::Client, std::string> build_subscription_client(std::string user_agent);

enum class SubscriptionFreshness { Undetermined, Fresh, Stale };

// Fresh when the file was modified less than an hour ago, or less than 18 hours ago while the
// system proxy is on; stale when older or modified in the future; undetermined when its
// metadata cannot be read.
SubscriptionFreshness subscription_freshness(const std::filesystem::path& path, bool system_proxy_on,
                                             const rt::Clock& clock = rt::steady_clock());

// The same, except for a file whose time is ahead of the clock (the clock was set back since it
// was written): that is judged on the time the program recorded for the last update
// ("subscriptionUpdatedAt", milliseconds since the Unix epoch) when there is one, by the same
// limits; a record itself ahead of the clock by at most 18 hours is fresh, further ahead stale.
SubscriptionFreshness subscription_freshness(const std::filesystem::path& path, bool system_proxy_on,
                                             std::optional<std::uint64_t> recorded_ms,
                                             const rt::Clock& clock = rt::steady_clock());

// The recorded update time of the settings file at `settings_path`: its "subscriptionUpdatedAt"
// when that is a whole non-negative number; none otherwise (no file, no member, another type).
std::optional<std::uint64_t> recorded_update_time(const std::filesystem::path& settings_path);

// The instant of the last download attempt that the throttle let through (monotonic clock).
struct SubscriptionDownloadStamp {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> instant;
};

// Lets one attempt through per 60 seconds and stamps it; a refusal names the seconds left:
// "Please wait {} {} before updating the subscription again.".
std::expected<void, std::string> update_throttle_check(SubscriptionDownloadStamp& last,
                                                       const rt::Clock& clock = rt::steady_clock());

// Sets "subscriptionUpdatedAt" (milliseconds since the Unix epoch) in the settings file at
// `settings_path`, keeping its other members, through "<name>.updated.tmp". Unlike the general
// settings reader, a settings file that does not read as a JSON object is refused and left
// alone. Answers the milliseconds written.
std::expected<std::uint64_t, std::string> save_subscription_update_time(const std::filesystem::path& settings_path,
                                                                        const rt::Clock& clock = rt::steady_clock());

// Empty when the account has a usable subscription, else the reason shown to the user.
// `pc_sub` is the subscription address, `class_expire` the end of the paid period as
// "%Y-%m-%d %H:%M:%S" in UTC+8; an expiry that does not read counts as usable.
std::optional<std::string> check_subscription_availability(std::string_view pc_sub, std::string_view class_expire,
                                                           const rt::Clock& clock = rt::steady_clock());
// The same for the account record ("pc_sub", "class_expire").
std::optional<std::string> check_subscription_availability(const records::UserInfo& user,
                                                           const rt::Clock& clock = rt::steady_clock());

// Removes the files of `folder` whose names end with ".bak", ".bak2" or ".bak3". Never fails.
void remove_backup_files(const std::filesystem::path& folder);

}  // namespace velq::subscription
