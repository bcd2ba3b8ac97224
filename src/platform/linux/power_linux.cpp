// Stand-in for GetSystemPowerStatus: the fields come from the power-supply class folder. A
// machine without any supply entry reads as Windows reports a desktop: on mains, no battery.
// The sleep watch: logind's PrepareForSleep on the system bus, through GDBus on a main loop of
// its own.

#include "platform/power.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace velq::platform {
namespace {

namespace fs = std::filesystem;

// None means the attribute could not be opened; an attribute holding only blanks gives an empty
// string. Trimming matters because sysfs ends its values with a newline, which would break the
// comparisons with "Battery" and the like.
std::optional<std::string> read_attribute(const fs::path& dir, const char* name) {
    std::ifstream in(dir / name);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    std::string value = text.str();
    // Takes unsigned char because isspace is undefined for negative values other than EOF.
    auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!value.empty() && is_space(static_cast<unsigned char>(value.back()))) value.pop_back();
    value.erase(value.begin(), std::find_if(value.begin(), value.end(), [&](char c) { return !is_space(c); }));
    return value;
}

std::optional<int> read_number(const fs::path& dir, const char* name) {
    auto text = read_attribute(dir, name);
    // Empty text has to be turned away here: strtol would return 0 with end at the terminator,
    // which looks like a valid zero.
    if (!text || text->empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text->c_str(), &end, 10);
    // The whole text must be a number, so "12abc" gives none, as does a value too large for long.
    if (errno != 0 || *end != '\0') return std::nullopt;
    // Clamping keeps the cast to int in range and still leaves bad values recognisable: 5000
    // becomes 1000, which the 0 to 100 check on capacity then drops.
    return static_cast<int>(std::clamp<long>(value, -1, 1000));
}

struct Battery {
    // None when the attribute is missing, unreadable or out of range; such a battery still counts
    // as present but stays out of the average.
    std::optional<int> capacity;  // 0 to 100
    std::string status;           // "Charging", "Discharging", "Full", "Not charging", "Unknown"
};

}  // namespace

// Collects the supplies first, then derives the mains state, and last the battery flag and
// percentage. The three results use 255 for unknown, and a battery flag of 128 means there is no
// battery.
std::expected<RawPowerStatus, std::string> read_system_power_status() {
    const char* override_dir = std::getenv("VELQUARRINE_POWER_SUPPLY_DIR");
    fs::path root = override_dir && *override_dir ? fs::path(override_dir) : fs::path("/sys/class/power_supply");

    std::error_code ec;
    fs::directory_iterator it(root, ec);
    // A folder that cannot be opened is an error; one that opens but is empty leads to the desktop
    // answer below.
    if (ec) return std::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");

    std::vector<fs::path> entries;
    // A failed step ends the walk, and the entries found up to then are still used.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        entries.push_back(it->path());
    }
    // Directory order is unspecified; sorting reads the supplies in the same order each time.
    std::sort(entries.begin(), entries.end());

    bool any_line = false, line_online = false;
    std::vector<Battery> batteries;
    for (const auto& dir : entries) {
        auto type = read_attribute(dir, "type");
        if (!type) continue;
        if (*type == "Battery") {
            // Batteries of mice and headsets are not the system's.
            if (read_attribute(dir, "scope").value_or("") == "Device") continue;
            // A missing "present" attribute counts as present; only an explicit 0 skips the
            // battery, as for an empty bay.
            if (read_number(dir, "present").value_or(1) == 0) continue;
            Battery b;
            if (auto c = read_number(dir, "capacity"); c && *c >= 0 && *c <= 100) b.capacity = *c;
            b.status = read_attribute(dir, "status").value_or("Unknown");
            batteries.push_back(std::move(b));
        } else if (auto online = read_number(dir, "online")) {
            any_line = true;
            // One supply that is online is enough, so an unplugged second adapter does not turn
            // the result to battery power.
            line_online = line_online || *online == 1;
        }
    }

    RawPowerStatus raw;
    auto has_status = [&](const char* s) {
        return std::any_of(batteries.begin(), batteries.end(), [&](const Battery& b) { return b.status == s; });
    };
    // A line supply decides alone when there is one: an adapter with online 1 gives 1 even while a
    // battery reports "Discharging". Battery states are consulted only without such an entry.
    if (any_line) {
        raw.ac_line_status = line_online ? 1 : 0;
    } else if (batteries.empty()) {
        // This must come before the status checks, which find nothing in an empty list and would
        // end at 255.
        raw.ac_line_status = 1;
    } else if (has_status("Discharging")) {
        // Tested before the charging states, so with one battery discharging and another full the
        // machine counts as running on battery.
        raw.ac_line_status = 0;
    } else if (has_status("Charging") || has_status("Full") || has_status("Not charging")) {
        raw.ac_line_status = 1;
    } else {
        raw.ac_line_status = 255;
    }

    if (batteries.empty()) {
        raw.battery_flag = 128;
        raw.battery_life_percent = 255;
        return raw;
    }
    int sum = 0, known = 0;
    for (const auto& b : batteries) {
        // Both the sum and the count belong to the if, so batteries without a capacity do not pull
        // the average down.
        if (b.capacity) sum += *b.capacity, ++known;
    }
    bool status_known = std::any_of(batteries.begin(), batteries.end(),
                                    [](const Battery& b) { return b.status != "Unknown"; });
    // Either a capacity or a usable status is enough to go on; with neither, battery and charge
    // are both reported as unknown.
    if (known == 0 && !status_known) {
        raw.battery_flag = 255;
        raw.battery_life_percent = 255;
        return raw;
    }
    std::uint8_t flag = 0;
    if (known > 0) {
        // A plain average in whole percent, not weighted by battery size: 80 and 21 give 101 / 2 =
        // 50, which sets no level bit. At 4 percent the low and critical bits are both set, giving
        // 0x06. The division is guarded by known > 0.
        int percent = sum / known;
        raw.battery_life_percent = static_cast<std::uint8_t>(percent);
        if (percent > 66) flag |= 0x01;
        if (percent < 33) flag |= 0x02;
        if (percent < 5) flag |= 0x04;
    }
    // Added to the level bits, so 80 percent while charging gives 0x01 | 0x08 = 0x09.
    if (has_status("Charging")) flag |= 0x08;
    raw.battery_flag = flag;
    return raw;
}

namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kDefaultSystemBus = "unix:path=/run/dbus/system_bus_socket";

// The first variable that is set and not empty wins, and the well-known socket path is the last
// resort.
std::string system_bus_address() {
    for (const char* variable : {kSystemBusVariable, "DBUS_SYSTEM_BUS_ADDRESS"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') return value;
    }
    return kDefaultSystemBus;
}

// Takes ownership of the error and frees it after copying the message, so the caller must not use
// the pointer again. Null is accepted.
std::string take_error(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
}

// Owns a main context, a loop and a private bus connection. The handler is called on the watch's
// own thread. The subscription holds a raw pointer to the object, so it must stay at one address
// while subscribed.
class LogindSleepWatch final : public SleepWatch {
public:
    explicit LogindSleepWatch(SleepHandler handler)
        : handler_(std::move(handler)), context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

    // Must run on a thread other than the watch's own, because it waits for that thread to end. It
    // also copes with a start that failed halfway, when there may be no thread, subscription or
    // connection.
    ~LogindSleepWatch() override {
        if (thread_.joinable()) {
            // Quit from inside the loop, so a quit before the loop ran is not lost.
            g_main_context_invoke(
                context_,
                [](gpointer loop) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                loop_);
            // Joined before the connection is torn down: afterwards no callback can still be using
            // the handler or this object.
            thread_.join();
        }
        if (bus_ != nullptr) {
            if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    // Meant to be called once per object. On failure no thread is started, and the destructor
    // releases what was set up.
    std::expected<void, std::string> start() {
        // The connection and the subscription belong to this context: their callbacks run on the
        // watch's own thread.
        g_main_context_push_thread_default(context_);
        auto started = connect_and_subscribe();
        // Popped on failure too, so the calling thread gets its former default context back.
        g_main_context_pop_thread_default(context_);
        if (!started) return started;
        // A signal that arrives between the subscription and this point waits in the context and
        // is dispatched once the loop runs.
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
        return {};
    }

private:
    std::expected<void, std::string> connect_and_subscribe() {
        GError* error = nullptr;
        const std::string address = system_bus_address();
        // The message-bus flag makes GDBus perform the bus's Hello handshake, without which the
        // bus would not route signals here.
        bus_ = g_dbus_connection_new_for_address_sync(address.c_str(),
                                                      static_cast<GDBusConnectionFlags>(
                                                          G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                      nullptr, nullptr, &error);
        if (bus_ == nullptr) return std::unexpected("system bus: " + take_error(error));
        // Losing the bus must not end the process, which GDBus would do with this setting on.
        g_dbus_connection_set_exit_on_close(bus_, FALSE);
        subscription_ = g_dbus_connection_signal_subscribe(bus_, kLogindName, kManagerInterface, "PrepareForSleep",
                                                           kLogindPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                           &LogindSleepWatch::on_signal, this, nullptr);
        // One round trip to the bus: the match rule the subscription sent is in force after it.
        GVariant* id = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE("(s)"),
                                                   G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (id == nullptr) return std::unexpected("system bus: " + take_error(error));
        g_variant_unref(id);
        return {};
    }

    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer self) {
        // Reading a value with a format that does not fit its type is a programming error in GLib,
        // so other signatures are ignored.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
        gboolean going_to_sleep = FALSE;
        g_variant_get(parameters, "(b)", &going_to_sleep);
        // True comes before the machine sleeps, false after it has woken up.
        static_cast<LogindSleepWatch*>(self)->handler_(going_to_sleep != FALSE);
    }

    // The order of these members matters: they are initialised as declared, and loop_ is created
    // from context_.
    SleepHandler handler_;
    GMainContext* context_;
    GMainLoop* loop_;
    GDBusConnection* bus_ = nullptr;
    guint subscription_ = 0;
    std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<SleepWatch>, std::string> watch_sleep(SleepHandler handler) {
    auto watch = std::make_unique<LogindSleepWatch>(std::move(handler));
    // On failure the unique_ptr destroys the half-started watch before the error reaches the
    // caller.
    if (auto started = watch->start(); !started) return std::unexpected(std::move(started.error()));
    return watch;
}

}  // namespace velq::platform
