/*
 * Answers the questions around a subscription update: is the present file recent enough, may
 * another download start, does the account have something to download. Ages and the expiry are
 * measured on the wall clock, the throttle on the steady one, so setting the system time does not
 * shorten or stretch the wait. The time that save_subscription_update_time stores is what
 * recorded_update_time reads back, and it steps in when the file's own time lies ahead of the
 * clock.
 */
#include "subscription/update_guards.hpp"

#include <system_error>

#include <fmt/format.h>

#include "framework/files.hpp"
#include "framework/json/value.hpp"
#include "framework/text.hpp"
#include "records/account.hpp"
#include "subscription/file_io.hpp"

namespace velq::subscription {
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// One hour without the system proxy and 18 hours with it (18 * 3600 = 64800).
constexpr seconds kFreshAge{3600};
constexpr seconds kFreshAgeWithProxy{64800};
constexpr seconds kThrottle{60};
// class_expire is written in UTC+8.
constexpr seconds kExpiryOffset{28800};

// Reads 1..max_digits decimal digits at `pos`.
std::optional<int> read_number(std::string_view s, std::size_t& pos, std::size_t max_digits) {
    // The digit limit also keeps the value within an int: six digits give at most 999999. Fewer
    // digits are accepted, so "7-" and "07-" both read 7 and leave `pos` on the dash; no digit at
    // all is a failure.
    std::size_t start = pos;
    int value = 0;
    while (pos < s.size() && pos - start < max_digits && s[pos] >= '0' && s[pos] <= '9') {
        value = value * 10 + (s[pos] - '0');
        ++pos;
    }
    if (pos == start) return std::nullopt;
    return value;
}

bool expect_char(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

// "%Y-%m-%d %H:%M:%S" read as UTC+8 and answered in UTC; the whole text must match.
std::optional<sys_seconds> parse_expiry(std::string_view s) {
    std::size_t pos = 0;
    auto y = read_number(s, pos, 6);
    if (!y || !expect_char(s, pos, '-')) return std::nullopt;
    auto mo = read_number(s, pos, 2);
    if (!mo || !expect_char(s, pos, '-')) return std::nullopt;
    auto d = read_number(s, pos, 2);
    if (!d || !expect_char(s, pos, ' ')) return std::nullopt;
    auto h = read_number(s, pos, 2);
    if (!h || !expect_char(s, pos, ':')) return std::nullopt;
    auto mi = read_number(s, pos, 2);
    if (!mi || !expect_char(s, pos, ':')) return std::nullopt;
    auto sec = read_number(s, pos, 2);
    // Anything after the seconds, even a space, makes the whole text unreadable.
    if (!sec || pos != s.size()) return std::nullopt;

    year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
    // The digit counts alone would allow a 30 February or an hour of 99. ok() checks the day
    // against its month and leap year.
    if (!ymd.ok() || *h > 23 || *mi > 59 || *sec > 59) return std::nullopt;
    // Taking off the eight hours can change the day: 08:00:00 becomes 00:00:00 UTC on the same
    // day, 03:00:00 becomes 19:00:00 UTC on the day before.
    return sys_days(ymd) + hours(*h) + minutes(*mi) + seconds(*sec) - kExpiryOffset;
}

}  // namespace

std::expected<http::Client, std::string> build_subscription_client(std::string user_agent) {
    http::ClientSettings settings;
    settings.timeout = duration_cast<milliseconds>(kSubscriptionDownloadTimeout);
    settings.user_agent = std::move(user_agent);
    // Subscription addresses often redirect to where the document is kept, but a public one
    // never into the user's machine or network.
    settings.max_redirects = http::kDefaultMaxRedirects;
    settings.hop_rule = http::HopRule::NeverInward;
    return http::Client::build(std::move(settings));
}

// Judges by the file's time alone. A file without a readable time, such as a missing one, is
// Undetermined, and one dated after the clock is Stale. An age of two hours is Fresh only with the
// system proxy on; exactly 3600 seconds is already past the first limit.
SubscriptionFreshness subscription_freshness(const fs::path& path, bool system_proxy_on, const rt::Clock& clock) {
    std::error_code ec;
    const fs::file_time_type modified = fs::last_write_time(path, ec);
    if (ec) return SubscriptionFreshness::Undetermined;
    const auto modified_at = file_clock::to_sys(modified);
    const auto now = clock.wall_now();
    if (modified_at > now) return SubscriptionFreshness::Stale;
    const seconds age = duration_cast<seconds>(now - modified_at);
    if (age < kFreshAge) return SubscriptionFreshness::Fresh;
    if (age < kFreshAgeWithProxy && system_proxy_on) return SubscriptionFreshness::Fresh;
    return SubscriptionFreshness::Stale;
}

SubscriptionFreshness subscription_freshness(const fs::path& path, bool system_proxy_on,
                                             std::optional<std::uint64_t> recorded_ms, const rt::Clock& clock) {
    std::error_code ec;
    const fs::file_time_type modified = fs::last_write_time(path, ec);
    if (ec) return SubscriptionFreshness::Undetermined;
    const auto now = clock.wall_now();
    // The recorded time is used only for a file ahead of the clock. Without a record such a file
    // goes to the other overload, which calls it Stale.
    if (file_clock::to_sys(modified) <= now || !recorded_ms)
        return subscription_freshness(path, system_proxy_on, clock);
    // The file's time is ahead of the clock, which was set back since: the recorded time decides.
    const auto recorded = system_clock::time_point(duration_cast<system_clock::duration>(milliseconds(*recorded_ms)));
    if (recorded > now) {
        // The record is ahead as well, so no age can be computed and the distance stands in for
        // it, whatever the proxy flag. With the clock set back ten hours just after an update the
        // file stays Fresh; with twenty hours it is Stale.
        return recorded - now <= kFreshAgeWithProxy ? SubscriptionFreshness::Fresh : SubscriptionFreshness::Stale;
    }
    const seconds age = duration_cast<seconds>(now - recorded);
    if (age < kFreshAge) return SubscriptionFreshness::Fresh;
    if (age < kFreshAgeWithProxy && system_proxy_on) return SubscriptionFreshness::Fresh;
    return SubscriptionFreshness::Stale;
}

// Every problem gives no value instead of an error, and freshness then goes by the file's time.
// Negative numbers, fractions and strings are refused; the save writes an unsigned count of
// milliseconds.
std::optional<std::uint64_t> recorded_update_time(const fs::path& settings_path) {
    auto text = file_io::read_utf8(settings_path);
    if (!text) return std::nullopt;
    auto parsed = json::parse_value(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto member = parsed->find("subscriptionUpdatedAt");
    if (member == parsed->end() || !member->is_number_unsigned()) return std::nullopt;
    return member->get<std::uint64_t>();
}

std::expected<void, std::string> update_throttle_check(SubscriptionDownloadStamp& last, const rt::Clock& clock) {
    const auto now = clock.now();
    std::unique_lock<std::mutex> lock;
    // Locking a std::mutex may throw system_error; it is turned into an error text like the other
    // refusals here.
    try {
        lock = std::unique_lock(last.mutex);
    } catch (const std::system_error&) {
        return std::unexpected(std::string("subscription download lock is unavailable"));
    }
    if (last.instant) {
        auto elapsed = now - *last.instant;
        // The time was taken before waiting for the lock, so another caller may have stored a
        // later instant meanwhile. The difference is then negative and counts as zero, giving the
        // full wait.
        if (elapsed < steady_clock::duration::zero()) elapsed = steady_clock::duration::zero();
        const auto whole = duration_cast<seconds>(elapsed);
        // Whole seconds are rounded down, so the announced wait is at least one: after 12.7
        // seconds it is 60 - 12 = 48, after 59.9 it is "1 second".
        if (whole < kThrottle) {
            const auto wait = (kThrottle - whole).count();
            return std::unexpected(fmt::format("Please wait {} {} before updating the subscription again.", wait,
                                               wait == 1 ? "second" : "seconds"));
        }
    }
    // Stamped when an attempt is let through, before its outcome is known, so a failed download
    // counts too. A refused call leaves the stamp alone and does not prolong the wait.
    last.instant = now;
    return {};
}

std::expected<std::uint64_t, std::string> save_subscription_update_time(const fs::path& settings_path,
                                                                        const rt::Clock& clock) {
    const auto since_epoch = clock.wall_now().time_since_epoch();
    // A negative count would turn into a huge number in the unsigned cast below.
    if (since_epoch < system_clock::duration::zero()) {
        return std::unexpected(std::string("subscription update time: the clock is before the Unix epoch"));
    }
    const auto ms = static_cast<std::uint64_t>(duration_cast<milliseconds>(since_epoch).count());

    json::Value settings = json::Value::object();
    // Separates a file that does not exist, which starts from an empty object, from one that
    // cannot be read. The latter must stop the save, or the write would replace the user's other
    // settings with this single key.
    bool missing = false;
    auto text = file_io::read_utf8(settings_path, &missing);
    if (text) {
        auto parsed = json::parse_value(*text);
        if (!parsed) {
            return std::unexpected(fmt::format("read subscription update settings: {}", parsed.error()));
        }
        settings = std::move(*parsed);
    } else if (!missing) {
        return std::unexpected(fmt::format("read subscription update settings: {}", text.error()));
    }
    // Valid JSON may still be an array or a number, and indexing those with a key throws in
    // nlohmann.
    if (!settings.is_object()) {
        return std::unexpected(std::string("subscription update settings must be a JSON object"));
    }
    settings["subscriptionUpdatedAt"] = ms;

    if (fs::path parent = settings_path.parent_path(); !parent.empty()) {
        if (std::error_code ec = files::create_private_dirs(parent)) {
            return std::unexpected(
                fmt::format("create subscription settings directory: {}", file_io::os_error_text(ec)));
        }
    }

    std::string out;
    // dump throws when a string in the settings is not valid UTF-8.
    try {
        out = settings.dump(2);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("serialize subscription update settings: {}", e.what()));
    }

    if (auto replaced = files::replace_file(settings_path, out, "updated.tmp", std::nullopt,
                                            files::FileMode::owner_only);
        !replaced) {
        return std::unexpected(
            fmt::format("save subscription update time: {}", file_io::os_error_text(replaced.error().code)));
    }
    return ms;
}

// A blank pc_sub settles the matter before the date is looked at. An expiry that cannot be parsed
// does not block the account, and the exact second of the expiry already counts as expired.
std::optional<std::string> check_subscription_availability(std::string_view pc_sub, std::string_view class_expire,
                                                           const rt::Clock& clock) {
    if (text::is_blank(text::from_utf8_lossy(pc_sub))) {
        return std::string("No subscription is available for this account.");
    }
    auto expiry = parse_expiry(class_expire);
    if (!expiry) return std::nullopt;
    if (*expiry <= floor<seconds>(clock.wall_now())) {
        return std::string("Your subscription has expired. Renew it and update the node list.");
    }
    return std::nullopt;
}

std::optional<std::string> check_subscription_availability(const records::UserInfo& user, const rt::Clock& clock) {
    return check_subscription_availability(user.pc_sub, user.class_expire, clock);
}

// Best effort: errors are swallowed, and a file that cannot be removed does not stop the others.
// Only the folder's own entries are visited, not those of its subfolders.
void remove_backup_files(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    // Advanced by hand because the ++ of a range-for loop throws on an error, while increment
    // reports it in `ec`.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        // Goes through UTF-8 so that the comparison also works where paths are stored as wide
        // characters.
        const std::u8string raw = path.filename().u8string();
        const std::string name = text::from_utf8_lossy(
            std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
        // Each suffix needs its own test, since "config.bak2" does not end with ".bak".
        if (!name.ends_with(".bak") && !name.ends_with(".bak2") && !name.ends_with(".bak3")) {
            continue;
        }
        std::error_code type_ec;
        // A directory with such a name is kept; fs::remove would delete it if it were empty.
        if (it->is_directory(type_ec)) continue;
        std::error_code remove_ec;
        fs::remove(path, remove_ec);
    }
}

}  // namespace velq::subscription
