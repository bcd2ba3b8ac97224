/*
 * Pins the exact JSON written for core status, port conflicts, power status and proxy selection.
 * Records are filled field by field and then written, some both straight to text and through a
 * generic JSON value. The straight text keeps a fixed field order, while dumping the generic value
 * sorts the keys, so the same record has two expected texts. An optional that is not set stays in
 * the output as a null key, so readers can count on the key being there.
 */
#include "records/status.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "framework/json/value.hpp"
#include "records/proxy_selection.hpp"

namespace velq::records {
namespace {

// The straight text starts with "ready" and the dumped value with "conflicts", since the latter is
// sorted by key. A new field has to be added to both forms.
TEST(CoreStatusRecord, TextAndValueForms) {
    // An untouched record is the baseline: both flags false, no error, no conflicts, and an
    // errorId of 0.
    CoreStatus idle;
    EXPECT_EQ(serialize_core_status(idle),
              R"({"ready":false,"starting":false,"error":null,"conflicts":[],"errorId":0})");
    EXPECT_EQ(json::dump(core_status_to_value(idle)),
              R"({"conflicts":[],"error":null,"errorId":0,"ready":false,"starting":false})");

    CoreStatus failed;
    failed.error = "port busy\n\"mixed\" \xE7\xAB\xAF\xE5\x8F\xA3 \\ \x1b[0m";
    // The largest 64-bit value, 18446744073709551615, does not fit a signed integer and would be
    // rounded as a double, so its digits show that it is written as unsigned.
    failed.error_id = std::numeric_limits<std::uint64_t>::max();
    // One owner has a pid and one has none, so the array shows both a number and a null.
    failed.conflicts = {
        PortConflict{"http", "127.0.0.1:4780", "tcp", 1234, "nginx.exe"},
        PortConflict{"controller", "127.0.0.1:4788", "tcp", std::nullopt, "Unknown process"},
    };
    // The expected text is pieced together because raw literals do not process \x escapes; the
    // UTF-8 bytes need an ordinary literal between them.
    EXPECT_EQ(serialize_core_status(failed),
              R"({"ready":false,"starting":false,"error":"port busy\n\"mixed\" )"
              "\xE7\xAB\xAF\xE5\x8F\xA3"
              R"( \\ \u001b[0m","conflicts":[{"service":"http","address":"127.0.0.1:4780","protocol":"tcp",)"
              R"("pid":1234,"processName":"nginx.exe"},{"service":"controller","address":"127.0.0.1:4788",)"
              R"("protocol":"tcp","pid":null,"processName":"Unknown process"}],"errorId":18446744073709551615})");
    // Sorting reaches the nested conflicts too: each begins with "address" here, but with
    // "service" in the straight text.
    EXPECT_EQ(json::dump(core_status_to_value(failed)),
              R"({"conflicts":[{"address":"127.0.0.1:4780","pid":1234,"processName":"nginx.exe","protocol":"tcp",)"
              R"("service":"http"},{"address":"127.0.0.1:4788","pid":null,"processName":"Unknown process",)"
              R"("protocol":"tcp","service":"controller"}],"error":"port busy\n\"mixed\" )"
              "\xE7\xAB\xAF\xE5\x8F\xA3"
              R"( \\ \u001b[0m","errorId":18446744073709551615,"ready":false,"starting":false})");

    CoreStatus ready;
    ready.ready = true;
    EXPECT_EQ(serialize_core_status(ready),
              R"({"ready":true,"starting":false,"error":null,"conflicts":[],"errorId":0})");
}

TEST(PortConflictRecord, OwnerUnknownKeepsTheKey) {
    const PortConflict c{"socks", "0.0.0.0:4781", "udp", std::nullopt, "?"};
    EXPECT_EQ(serialize_port_conflict(c),
              R"({"service":"socks","address":"0.0.0.0:4781","protocol":"udp","pid":null,"processName":"?"})");
    EXPECT_EQ(json::dump(port_conflict_to_value(c)),
              R"({"address":"0.0.0.0:4781","pid":null,"processName":"?","protocol":"udp","service":"socks"})");
    // The top of the 32-bit range must come out as 4294967295 and not as -1.
    const PortConflict max{"s", "a", "tcp", 4294967295u, "p"};
    EXPECT_EQ(serialize_port_conflict(max),
              R"({"service":"s","address":"a","protocol":"tcp","pid":4294967295,"processName":"p"})");
}

TEST(PowerStatusRecord, Text) {
    // The default record writes "unknown" for both enums and null for the rest. A charge of 0 is
    // written as 0, distinct from the null of a machine with no battery.
    const std::pair<PowerStatus, const char*> cases[] = {
        {PowerStatus{},
         R"({"state":"unknown","powerSource":"unknown","hasBattery":null,"isCharging":null,"batteryPercent":null})"},
        {PowerStatus{PowerState::Charging, PowerSource::Ac, true, true, 42},
         R"({"state":"charging","powerSource":"ac","hasBattery":true,"isCharging":true,"batteryPercent":42})"},
        {PowerStatus{PowerState::OnBattery, PowerSource::Battery, true, false, 100},
         R"({"state":"on_battery","powerSource":"battery","hasBattery":true,"isCharging":false,"batteryPercent":100})"},
        {PowerStatus{PowerState::PluggedIn, PowerSource::Ac, true, false, 0},
         R"({"state":"plugged_in","powerSource":"ac","hasBattery":true,"isCharging":false,"batteryPercent":0})"},
        {PowerStatus{PowerState::NoBattery, PowerSource::Ac, false, std::nullopt, std::nullopt},
         R"({"state":"no_battery","powerSource":"ac","hasBattery":false,"isCharging":null,"batteryPercent":null})"},
    };
    for (const auto& [status, text] : cases) {
        EXPECT_EQ(serialize_power_status(status), text);
        // The second function must give the same text as the first.
        EXPECT_EQ(power_status_to_json(status), text);
    }
}

TEST(ProxySelectionRecord, Text) {
    ProxySelection advanced;
    advanced.mode = ProxyMode::Advanced;
    advanced.main_group = "Proxy";
    EXPECT_EQ(proxy_selection_to_json(advanced),
              R"({"mode":"advanced","mainGroup":"Proxy","selector":null,"selected":null,"nodes":[]})");

    ProxySelection global;
    global.mode = ProxyMode::Global;
    global.selector = "GLOBAL";
    global.selected = "\xE9\xA6\x99\xE6\xB8\xAF 01";
    // Nodes are held as generic values, so their keys come out sorted: the first arrives as type,
    // name, history, alive and leaves as alive, history, name, type. The fields around them keep
    // their fixed order.
    global.nodes = {*json::parse_value(
                        R"({"type":"Shadowsocks","name":"HK \"01\"","history":[{"delay":12}],"alive":true})"),
                    *json::parse_value(R"({"name":"DIRECT","udp":false})")};
    EXPECT_EQ(proxy_selection_to_json(global),
              R"({"mode":"global","mainGroup":null,"selector":"GLOBAL","selected":")"
              "\xE9\xA6\x99\xE6\xB8\xAF 01"
              R"(","nodes":[{"alive":true,"history":[{"delay":12}],"name":"HK \"01\"","type":"Shadowsocks"},)"
              R"({"name":"DIRECT","udp":false}]})");

    // No mode is set here, so the expected "smart" also pins the default mode.
    ProxySelection smart;
    smart.main_group = "Auto";
    smart.selector = "Auto";
    EXPECT_EQ(proxy_selection_to_json(smart),
              R"({"mode":"smart","mainGroup":"Auto","selector":"Auto","selected":null,"nodes":[]})");
}

}  // namespace
}  // namespace velq::records
