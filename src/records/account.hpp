#pragma once
// The account record and the notices of the account service, with their JSON forms.
//
// Readers take a parsed JSON value and give the record or the JSON reader's message. Writers give
// compact JSON text with keys in declaration order; an empty optional text is written as null.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/json/fwd.hpp"
#include "framework/json/value.hpp"

namespace velq::records {

struct Traffic {
    double total = 0;
    double used = 0;
    bool operator==(const Traffic&) const = default;
};

// Keys keep the service's names: snake_case, but "defaultProxy".
struct UserInfo {
    std::string username;
    std::string true_name;
    Traffic traffic;
    std::string last_checkin;
    std::string reg_date;
    std::string balance;
    std::int32_t class_level = 0;  // "class"
    std::string class_expire;      // "%Y-%m-%d %H:%M:%S" in UTC+8, kept as the service's text
    json::Value node_speedlimit;   // any JSON value, passed on unchanged
    json::Value node_connector;    // any JSON value, passed on unchanged
    std::string pc_sub;            // the subscription address
    std::vector<std::string> android_sub;
    std::string default_proxy;  // "defaultProxy"
    bool operator==(const UserInfo&) const = default;
};

struct Announcement {
    std::string date;
    std::string markdown;
    bool operator==(const Announcement&) const = default;
};

struct OnlineEntry {
    std::string text;
    std::string color;
    bool operator==(const OnlineEntry&) const = default;
};

// The positional form may end after "update".
struct PcUpdate {
    bool update = false;
    std::optional<std::string> desc;
    std::optional<std::string> pc;
    std::optional<std::string> mac;
    std::optional<std::string> mac_intel;  // "mac-intel"
    std::optional<std::string> download;
    bool operator==(const PcUpdate&) const = default;
};

// The positional form may end after "show".
struct PcAlert {
    bool show = false;
    std::optional<std::string> title;
    std::optional<std::string> content;
    bool operator==(const PcAlert&) const = default;
};

using AnnouncementList = std::vector<Announcement>;
// One entry per key; the service's key order is not kept.
using OnlineMap = std::map<std::string, OnlineEntry>;

std::expected<UserInfo, std::string> read_user_info(const json::Value& value);
std::expected<Traffic, std::string> read_traffic(const json::Value& value);
std::expected<Announcement, std::string> read_announcement(const json::Value& value);
std::expected<AnnouncementList, std::string> read_announcement_list(const json::Value& value);
std::expected<OnlineEntry, std::string> read_online_entry(const json::Value& value);
std::expected<OnlineMap, std::string> read_online_map(const json::Value& value);
std::expected<PcUpdate, std::string> read_pc_update(const json::Value& value);
std::expected<PcAlert, std::string> read_pc_alert(const json::Value& value);

std::string serialize_user_info(const UserInfo& user);
std::string serialize_traffic(const Traffic& traffic);
std::string serialize_announcement(const Announcement& announcement);
std::string serialize_online_entry(const OnlineEntry& entry);
std::string user_info_to_json(const UserInfo& user);
std::string pc_update_to_json(const PcUpdate& update);
std::string pc_alert_to_json(const PcAlert& alert);
// A JSON array of announcements in list order.
std::string announcement_list_to_json(const AnnouncementList& list);
// One JSON object with a key per entry.
std::string online_map_to_json(const OnlineMap& map);

const json::Record<Traffic>& json_record(json::Tag<Traffic>);
const json::Record<UserInfo>& json_record(json::Tag<UserInfo>);
const json::Record<Announcement>& json_record(json::Tag<Announcement>);
const json::Record<OnlineEntry>& json_record(json::Tag<OnlineEntry>);
const json::Record<PcUpdate>& json_record(json::Tag<PcUpdate>);
const json::Record<PcAlert>& json_record(json::Tag<PcAlert>);

}  // namespace velq::records
