/*
 * Pins down how account records are read from parsed JSON and written back as text, including the
 * exact wording of errors. Each table pairs an input with one expected string, and a shared helper
 * runs parse, read and write and folds whichever stage ends the run into that string. Together the
 * tables fix which fields may be null or absent, when arrays may stand in for objects, and the key
 * order of the output.
 */
#include "records/account.hpp"

#include <gtest/gtest.h>

#include "framework/json/value.hpp"

namespace velq::records {
namespace {

// A complete account record as a JSON object; `key` gets `value` instead, or is left out when null.
std::string user_text(const std::string& key, const char* value) {
    // The entries stand in the order in which the writer puts out its keys. Values are raw JSON
    // text, so strings carry their own quotes and a replacement can be of another type:
    // `user_text("class", "-1")` gives `"class":-1`. A key that matches no entry, such as "",
    // leaves the record complete.
    const std::pair<const char*, const char*> fields[] = {
        {"username", R"("u@x")"},
        {"true_name", R"("U")"},
        {"traffic", R"({"total":1073741824,"used":0})"},
        {"last_checkin", R"("2024-05-01 10:00:00")"},
        {"reg_date", R"("2023-01-01")"},
        {"balance", R"("0.00")"},
        {"class", "1"},
        {"class_expire", R"("2025-06-30 23:59:59")"},
        {"node_speedlimit", "0"},
        {"node_connector", "3"},
        {"pc_sub", R"("https://sub.test/x")"},
        {"android_sub", R"(["a"])"},
        {"defaultProxy", R"("auto")"},
    };
    std::string out = "{";
    for (const auto& [k, v] : fields) {
        const char* text = k == key ? value : v;
        if (text == nullptr) continue;
        // The opening brace makes the size 1, so a comma is added only once a field has been
        // written. This stays right when the first field, `username`, is the one left out.
        if (out.size() > 1) out += ",";
        out += std::string("\"") + k + "\":" + text;
    }
    return out + "}";
}

// `T` has to be named by the caller because it can't be deduced from the reader or writer. The
// prefix tells the stages apart: "parse:" for text that isn't JSON, "err:" for JSON that the
// reader refuses, and no prefix for the written record.
template <class T, class Read, class Write>
std::string outcome(const std::string& text, Read read, Write write) {
    auto value = json::parse_value(text);
    if (!value) return "parse:" + value.error();
    std::expected<T, std::string> r = read(*value);
    if (!r) return "err:" + r.error();
    return write(*r);
}

std::string user_outcome(const std::string& text) {
    return outcome<UserInfo>(text, read_user_info, serialize_user_info);
}

// The part of the output that stays the same in the table below. Traffic figures end in `.0` here
// although the input has whole numbers, because they are held as doubles.
constexpr const char* kHead = R"({"username":"u@x","true_name":"U","traffic":{"total":1073741824.0,"used":0.0},)"
                              R"("last_checkin":"2024-05-01 10:00:00","reg_date":"2023-01-01","balance":"0.00",)";
// Arguments are raw JSON text for the four fields that the cases vary; all other fields keep their
// values from `user_text`.
std::string user_out(const char* cls, const char* speed, const char* connector, const char* android) {
    return std::string(kHead) + R"("class":)" + cls + R"(,"class_expire":"2025-06-30 23:59:59","node_speedlimit":)" +
           speed + R"(,"node_connector":)" + connector + R"(,"pc_sub":"https://sub.test/x","android_sub":)" + android +
           R"(,"defaultProxy":"auto"})";
}

TEST(UserInfoRecord, ReadAndWriteBack) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // `node_speedlimit` may be null but not absent, so null and missing are different cases.
    // `node_connector` takes any JSON and comes back with its object keys sorted at each depth:
    // `z,a` turns into `a,z`, and the inner `y,x` into `x,y`. `class` must be an integer token
    // within 32 signed bits: 2147483648 is one past the maximum, and 3.0 is refused even though
    // its value is whole.
    const Case cases[] = {
        {user_text("", nullptr), user_out("1", "0", "3", R"(["a"])")},
        // Unknown keys are read past and gone when written back.
        {R"({"theme":{"x":[1]},"zzz":null,)" + user_text("", nullptr).substr(1), user_out("1", "0", "3", R"(["a"])")},
        {user_text("defaultProxy", nullptr), "err:missing field `defaultProxy`"},
        {user_text("pc_sub", "null"), "err:invalid type: null, expected a string"},
        {user_text("node_speedlimit", "null"), user_out("1", "null", "3", R"(["a"])")},
        {user_text("node_speedlimit", nullptr), "err:missing field `node_speedlimit`"},
        {user_text("node_connector", R"({"z":[1,{"y":2,"x":1.5}],"a":"b"})"),
         user_out("1", "0", R"({"a":"b","z":[1,{"x":1.5,"y":2}]})", R"(["a"])")},
        {user_text("class", "-1"), user_out("-1", "0", "3", R"(["a"])")},
        {user_text("class", "2147483648"), "err:invalid value: integer `2147483648`, expected i32"},
        {user_text("class", "1.5"), "err:invalid type: floating point `1.5`, expected i32"},
        {user_text("class", "3.0"), "err:invalid type: floating point `3.0`, expected i32"},
        {user_text("class", R"("1")"), "err:invalid type: string \"1\", expected i32"},
        {user_text("traffic", "[1073741824,0]"), user_out("1", "0", "3", R"(["a"])")},
        {user_text("traffic", R"({"total":"1","used":0})"), "err:invalid type: string \"1\", expected f64"},
        {user_text("traffic", R"({"total":1})"), "err:missing field `used`"},
        {user_text("android_sub", "[]"), user_out("1", "0", "3", "[]")},
        {user_text("android_sub", "[1]"), "err:invalid type: integer `1`, expected a string"},
        {user_text("android_sub", "[null]"), "err:invalid type: null, expected a string"},
        {user_text("android_sub", "null"), "err:invalid type: null, expected a sequence"},
        {"{}", "err:missing field `username`"},
        {user_text("username", nullptr), "err:missing field `username`"},
    };
    // EXPECT lets the loop go on after a mismatch, and the streamed input tells which case failed.
    for (const auto& c : cases) EXPECT_EQ(user_outcome(c.input), c.expected) << c.input;
}

// A record may also come as an array whose elements follow the field order. All 13 are needed: 12
// is reported as too short for the struct and 14 as too long, each with its own wording.
TEST(UserInfoRecord, PositionalFormAndTextEscapes) {
    const std::string positional = R"(["u","T",[5,2.5],"c","r","b",0,"e",{"k":1},[true],"s",[],"p"])";
    EXPECT_EQ(user_outcome(positional),
              R"({"username":"u","true_name":"T","traffic":{"total":5.0,"used":2.5},"last_checkin":"c",)"
              R"("reg_date":"r","balance":"b","class":0,"class_expire":"e","node_speedlimit":{"k":1},)"
              R"("node_connector":[true],"pc_sub":"s","android_sub":[],"defaultProxy":"p"})");
    EXPECT_EQ(user_outcome(R"(["u","T",[5,2.5],"c","r","b",0,"e",null,null,"s",[]])"),
              "err:invalid length 12, expected struct UserInfo with 13 elements");
    EXPECT_EQ(user_outcome(R"(["u","T",[5,2.5],"c","r","b",0,"e",null,null,"s",[],"p",1])"),
              "err:invalid length 14, expected fewer elements in array");

    UserInfo u;
    u.username = "line\nquote\"back\\slash\x01";
    u.true_name = "\xE5\xBC\xA0\xE4\xB8\x89";
    EXPECT_EQ(serialize_user_info(u),
              R"({"username":"line\nquote\"back\\slash\u0001","true_name":")"
              "\xE5\xBC\xA0\xE4\xB8\x89"
              R"(","traffic":{"total":0.0,"used":0.0},"last_checkin":"","reg_date":"","balance":"","class":0,)"
              R"("class_expire":"","node_speedlimit":null,"node_connector":null,"pc_sub":"","android_sub":[],)"
              R"("defaultProxy":""})");
    // Both ways of writing must give the same bytes, so a change to one has to be made in the
    // other.
    EXPECT_EQ(user_info_to_json(u), serialize_user_info(u));
}

// Numbers may arrive as integers, decimals or exponents and leave as decimals, so 1.5e3 is written
// as 1500.0. 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer can hold, and
// must still be read as a double. Output order is `total`, `used` whatever the input order.
TEST(TrafficRecord, FloatsReadAndWritten) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"total":1073741824,"used":0})", R"({"total":1073741824.0,"used":0.0})"},
        {R"([1073741824,0])", R"({"total":1073741824.0,"used":0.0})"},
        {R"({"used":1.5e3,"total":0.1})", R"({"total":0.1,"used":1500.0})"},
        {R"({"total":18446744073709551616,"used":-1})", R"({"total":18446744073709551616.0,"used":-1.0})"},
        {R"({"total":true,"used":0})", "err:invalid type: boolean `true`, expected f64"},
        {R"({"total":null,"used":0})", "err:invalid type: null, expected f64"},
        {R"([1])", "err:invalid length 1, expected struct Traffic with 2 elements"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(outcome<Traffic>(in, read_traffic, serialize_traffic), out) << in;
    }
    // JSON has no infinity, so it is written as null. That text doesn't read back, since the table
    // above shows null being refused for `total`.
    EXPECT_EQ(serialize_traffic(Traffic{std::numeric_limits<double>::infinity(), 1}), R"({"total":null,"used":1.0})");
}

// Only the leading flag is required in both records. The text fields may be absent or null and are
// then written as null, while an empty string stays an empty string.
TEST(NoticeRecords, UpdateAndAlert) {
    // Arrays may stop early here, unlike the account record: `[true]` fills the other five fields
    // with null, and `[true,"d",null,"m"]` sets `desc` and `mac`. An empty array fails because the
    // flag itself is missing, and a seventh element is refused.
    const std::pair<const char*, const char*> updates[] = {
        {R"({"update":true})", R"({"update":true,"desc":null,"pc":null,"mac":null,"mac-intel":null,"download":null})"},
        {R"({"update":false,"desc":"","pc":"p","mac":null,"mac-intel":"i","download":"d","x":1})",
         R"({"update":false,"desc":"","pc":"p","mac":null,"mac-intel":"i","download":"d"})"},
        {R"({"desc":"d"})", "err:missing field `update`"},
        {R"({"update":1})", "err:invalid type: integer `1`, expected a boolean"},
        {R"({"update":"true"})", "err:invalid type: string \"true\", expected a boolean"},
        {R"({"update":true,"pc":7})", "err:invalid type: integer `7`, expected a string"},
        {R"([true])", R"({"update":true,"desc":null,"pc":null,"mac":null,"mac-intel":null,"download":null})"},
        {R"([true,"d",null,"m"])",
         R"({"update":true,"desc":"d","pc":null,"mac":"m","mac-intel":null,"download":null})"},
        {R"([true,"1","2","3","4","5"])",
         R"({"update":true,"desc":"1","pc":"2","mac":"3","mac-intel":"4","download":"5"})"},
        {R"([true,"1","2","3","4","5","6"])", "err:invalid length 7, expected fewer elements in array"},
        {R"([])", "err:invalid length 0, expected struct PcUpdate with 6 elements"},
    };
    for (const auto& [in, out] : updates) {
        EXPECT_EQ(outcome<PcUpdate>(in, read_pc_update, pc_update_to_json), out) << in;
    }

    // The same rules with three fields. A fourth element is refused even when it is null, because
    // the length counts and not the content.
    const std::pair<const char*, const char*> alerts[] = {
        {R"({"show":true,"title":"t","content":""})", R"({"show":true,"title":"t","content":""})"},
        {R"({"show":false,"title":null})", R"({"show":false,"title":null,"content":null})"},
        {R"({"title":"t"})", "err:missing field `show`"},
        {R"([true])", R"({"show":true,"title":null,"content":null})"},
        {R"([true,"t"])", R"({"show":true,"title":"t","content":null})"},
        {R"([true,"t","c",null])", "err:invalid length 4, expected fewer elements in array"},
        {R"([])", "err:invalid length 0, expected struct PcAlert with 3 elements"},
    };
    for (const auto& [in, out] : alerts) {
        EXPECT_EQ(outcome<PcAlert>(in, read_pc_alert, pc_alert_to_json), out) << in;
    }
}

TEST(NoticeRecords, AnnouncementsAndOnlineNotes) {
    // Entries keep their order, and objects and arrays may be mixed in one list. One bad entry
    // fails the whole list rather than being dropped, and a single object isn't taken as a list of
    // one.
    const std::pair<const char*, const char*> lists[] = {
        {R"([])", "[]"},
        {R"([{"date":"1","markdown":"a"},["2","b"],{"markdown":"c","date":"3"},["4","d"],{"date":"5","markdown":"e"}])",
         R"([{"date":"1","markdown":"a"},{"date":"2","markdown":"b"},{"date":"3","markdown":"c"},)"
         R"({"date":"4","markdown":"d"},{"date":"5","markdown":"e"}])"},
        {R"([{"date":"1","markdown":"a"},{"date":"2"}])", "err:missing field `markdown`"},
        {R"([["1"]])", "err:invalid length 1, expected struct Announcement with 2 elements"},
        {R"({"date":"1","markdown":"a"})", "err:invalid type: map, expected a sequence"},
    };
    for (const auto& [in, out] : lists) {
        EXPECT_EQ(outcome<AnnouncementList>(in, read_announcement_list, announcement_list_to_json), out) << in;
    }
    EXPECT_EQ(outcome<Announcement>(R"(["d","**m**"])", read_announcement, serialize_announcement),
              R"({"date":"d","markdown":"**m**"})");

    // Names come out sorted, so `b,a` is written as `a,b`. When a name is repeated the last entry
    // wins, and an entry may be an array in the order `text`, `color`.
    const std::pair<const char*, const char*> maps[] = {
        {R"({})", "{}"},
        {R"({"b":{"text":"x","color":"#fff"},"a":["y","red"]})",
         R"({"a":{"text":"y","color":"red"},"b":{"text":"x","color":"#fff"}})"},
        {R"({"a":{"text":"x","color":"1"},"a":{"text":"last","color":"2"}})", R"({"a":{"text":"last","color":"2"}})"},
        {R"({"a":{"text":"x"}})", "err:missing field `color`"},
        {R"([])", "err:invalid type: sequence, expected a map"},
    };
    for (const auto& [in, out] : maps) {
        EXPECT_EQ(outcome<OnlineMap>(in, read_online_map, online_map_to_json), out) << in;
    }
    // Input has `color` first, which shows that the written order comes from the record and not
    // from the text.
    EXPECT_EQ(outcome<OnlineEntry>(R"({"color":"c","text":"t"})", read_online_entry, serialize_online_entry),
              R"({"text":"t","color":"c"})");
}

}  // namespace
}  // namespace velq::records
