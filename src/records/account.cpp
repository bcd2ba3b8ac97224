/*
 * Maps the account service's records to and from JSON through constant tables: a field table pairs
 * members with their JSON keys, and a record joins that table with the type's name. The
 * json_record overloads hand the tables to the codec, which does the parsing, checking and
 * writing, so the readers and writers below just pick the type. UserInfo holds a Traffic, and the
 * list and the map hold other records, so reading one type can pass through the table of another.
 * The tables are constants, so calls share no changing state and may come in any order.
 */
#include "records/account.hpp"

#include "framework/json/codec.hpp"

namespace velq::records {
namespace {

using json::field;

// The order of the entries is part of the format: it sets the order of the written keys and the
// element each member takes in the positional array form, where [1.5, 0.5] reads as total 1.5 and
// used 0.5. Moving an entry changes both.
constexpr json::Field<Traffic> kTrafficFields[] = {
    field<&Traffic::total>("total"),
    field<&Traffic::used>("used"),
};
constexpr json::Record<Traffic> kTraffic{"Traffic", kTrafficFields};

// "traffic" is a nested record and goes through kTraffic. "class" is a C++ keyword, hence the
// member name class_level.
constexpr json::Field<UserInfo> kUserInfoFields[] = {
    field<&UserInfo::username>("username"),
    field<&UserInfo::true_name>("true_name"),
    field<&UserInfo::traffic>("traffic"),
    field<&UserInfo::last_checkin>("last_checkin"),
    field<&UserInfo::reg_date>("reg_date"),
    field<&UserInfo::balance>("balance"),
    field<&UserInfo::class_level>("class"),
    field<&UserInfo::class_expire>("class_expire"),
    field<&UserInfo::node_speedlimit>("node_speedlimit"),
    field<&UserInfo::node_connector>("node_connector"),
    field<&UserInfo::pc_sub>("pc_sub"),
    field<&UserInfo::android_sub>("android_sub"),
    field<&UserInfo::default_proxy>("defaultProxy"),
};
// Without a third argument the positional form has to hold all thirteen elements.
constexpr json::Record<UserInfo> kUserInfo{"UserInfo", kUserInfoFields};

constexpr json::Field<Announcement> kAnnouncementFields[] = {
    field<&Announcement::date>("date"),
    field<&Announcement::markdown>("markdown"),
};
constexpr json::Record<Announcement> kAnnouncement{"Announcement", kAnnouncementFields};

constexpr json::Field<OnlineEntry> kOnlineEntryFields[] = {
    field<&OnlineEntry::text>("text"),
    field<&OnlineEntry::color>("color"),
};
constexpr json::Record<OnlineEntry> kOnlineEntry{"OnlineEntry", kOnlineEntryFields};

constexpr json::Field<PcUpdate> kPcUpdateFields[] = {
    field<&PcUpdate::update>("update"),
    field<&PcUpdate::desc>("desc"),
    field<&PcUpdate::pc>("pc"),
    field<&PcUpdate::mac>("mac"),
    field<&PcUpdate::mac_intel>("mac-intel"),
    field<&PcUpdate::download>("download"),
};
// The 1 is the least number of elements the positional form needs: [true] reads as update = true
// with the five texts empty.
constexpr json::Record<PcUpdate> kPcUpdate{"PcUpdate", kPcUpdateFields, 1};

constexpr json::Field<PcAlert> kPcAlertFields[] = {
    field<&PcAlert::show>("show"),
    field<&PcAlert::title>("title"),
    field<&PcAlert::content>("content"),
};
// As with PcUpdate, one element is enough: [false] gives show = false and neither title nor
// content.
constexpr json::Record<PcAlert> kPcAlert{"PcAlert", kPcAlertFields, 1};

}  // namespace

// The Tag argument names a type of this namespace, so argument-dependent lookup finds these
// overloads from the codec's templates. The tables have static storage, so the references stay
// valid.
const json::Record<Traffic>& json_record(json::Tag<Traffic>) { return kTraffic; }
const json::Record<UserInfo>& json_record(json::Tag<UserInfo>) { return kUserInfo; }
const json::Record<Announcement>& json_record(json::Tag<Announcement>) { return kAnnouncement; }
const json::Record<OnlineEntry>& json_record(json::Tag<OnlineEntry>) { return kOnlineEntry; }
const json::Record<PcUpdate>& json_record(json::Tag<PcUpdate>) { return kPcUpdate; }
const json::Record<PcAlert>& json_record(json::Tag<PcAlert>) { return kPcAlert; }

std::expected<UserInfo, std::string> read_user_info(const json::Value& v) { return json::read_value<UserInfo>(v); }
std::expected<Traffic, std::string> read_traffic(const json::Value& v) { return json::read_value<Traffic>(v); }
std::expected<Announcement, std::string> read_announcement(const json::Value& v) {
    return json::read_value<Announcement>(v);
}
// The list is a plain vector with no table of its own; its elements go through kAnnouncement.
std::expected<AnnouncementList, std::string> read_announcement_list(const json::Value& v) {
    return json::read_value<AnnouncementList>(v);
}
std::expected<OnlineEntry, std::string> read_online_entry(const json::Value& v) {
    return json::read_value<OnlineEntry>(v);
}
// The map sorts its keys, so {"b": ..., "a": ...} is written back by online_map_to_json with "a"
// first.
std::expected<OnlineMap, std::string> read_online_map(const json::Value& v) { return json::read_value<OnlineMap>(v); }
std::expected<PcUpdate, std::string> read_pc_update(const json::Value& v) { return json::read_value<PcUpdate>(v); }
std::expected<PcAlert, std::string> read_pc_alert(const json::Value& v) { return json::read_value<PcAlert>(v); }

std::string serialize_user_info(const UserInfo& user) { return json::write_text(user); }
std::string serialize_traffic(const Traffic& traffic) { return json::write_text(traffic); }
std::string serialize_announcement(const Announcement& a) { return json::write_text(a); }
std::string serialize_online_entry(const OnlineEntry& entry) { return json::write_text(entry); }
std::string user_info_to_json(const UserInfo& user) { return serialize_user_info(user); }
std::string pc_update_to_json(const PcUpdate& update) { return json::write_text(update); }
std::string pc_alert_to_json(const PcAlert& alert) { return json::write_text(alert); }
std::string announcement_list_to_json(const AnnouncementList& list) { return json::write_text(list); }
std::string online_map_to_json(const OnlineMap& map) { return json::write_text(map); }

}  // namespace velq::records
