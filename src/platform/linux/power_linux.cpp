// Stand-in for GetSystemPowerStatus: the fields come from the power-supply class folder. A
// machine without any supply entry reads as Windows reports a desktop: on mains, no battery.

#include "platform/power.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace velq::platform {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_attribute(const fs::path& dir, const char* name) {
    std::ifstream in(dir / name);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    std::string value = text.str();
    auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!value.empty() && is_space(static_cast<unsigned char>(value.back()))) value.pop_back();
    value.erase(value.begin(), std::find_if(value.begin(), value.end(), [&](char c) { return !is_space(c); }));
    return value;
}

std::optional<int> read_number(const fs::path& dir, const char* name) {
    auto text = read_attribute(dir, name);
    if (!text || text->empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text->c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return std::nullopt;
    return static_cast<int>(std::clamp<long>(value, -1, 1000));
}

struct Battery {
    std::optional<int> capacity;  // 0 to 100
    std::string status;           // "Charging", "Discharging", "Full", "Not charging", "Unknown"
};

}  // namespace

std::expected<RawPowerStatus, std::string> read_system_power_status() {
    const char* override_dir = std::getenv("VELQUARRINE_POWER_SUPPLY_DIR");
    fs::path root = override_dir && *override_dir ? fs::path(override_dir) : fs::path("/sys/class/power_supply");

    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return std::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");

    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end());

    bool any_line = false, line_online = false;
    std::vector<Battery> batteries;
    for (const auto& dir : entries) {
        auto type = read_attribute(dir, "type");
        if (!type) continue;
        if (*type == "Battery") {
            // Batteries of mice and headsets are not the system's.
            if (read_attribute(dir, "scope").value_or("") == "Device") continue;
            if (read_number(dir, "present").value_or(1) == 0) continue;
            Battery b;
            if (auto c = read_number(dir, "capacity"); c && *c >= 0 && *c <= 100) b.capacity = *c;
            b.status = read_attribute(dir, "status").value_or("Unknown");
            batteries.push_back(std::move(b));
        } else if (auto online = read_number(dir, "online")) {
            any_line = true;
            line_online = line_online || *online == 1;
        }
    }

    RawPowerStatus raw;
    auto has_status = [&](const char* s) {
        return std::any_of(batteries.begin(), batteries.end(), [&](const Battery& b) { return b.status == s; });
    };
    if (any_line) {
        raw.ac_line_status = line_online ? 1 : 0;
    } else if (batteries.empty()) {
        raw.ac_line_status = 1;
    } else if (has_status("Discharging")) {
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
        if (b.capacity) sum += *b.capacity, ++known;
    }
    bool status_known = std::any_of(batteries.begin(), batteries.end(),
                                    [](const Battery& b) { return b.status != "Unknown"; });
    if (known == 0 && !status_known) {
        raw.battery_flag = 255;
        raw.battery_life_percent = 255;
        return raw;
    }
    std::uint8_t flag = 0;
    if (known > 0) {
        int percent = sum / known;
        raw.battery_life_percent = static_cast<std::uint8_t>(percent);
        if (percent > 66) flag |= 0x01;
        if (percent < 33) flag |= 0x02;
        if (percent < 5) flag |= 0x04;
    }
    if (has_status("Charging")) flag |= 0x08;
    raw.battery_flag = flag;
    return raw;
}

}  // namespace velq::platform
