/*
 * Checks how a service reply becomes a typed envelope by turning each outcome into one line of
 * text and comparing it with a table. A reply is parsed to a generic value, read as an envelope
 * around the payload type, and then printed as code, info and the payload written back as JSON, so
 * successes and failures fit the same rows. The first test works through the rules of the envelope
 * itself with a user record inside; the second keeps the envelope plain and varies the payload
 * type.
 */
#include "records/envelope.hpp"

#include <gtest/gtest.h>

#include "framework/json/codec.hpp"

namespace velq::records {
namespace {

// A valid account record and how it is written back.
constexpr const char* kUser =
    R"({"username":"u@x","true_name":"U","traffic":{"total":10,"used":0},"last_checkin":"a",)"
    R"("reg_date":"b","balance":"0.00","class":1,"class_expire":"2025-06-30 23:59:59",)"
    R"("node_speedlimit":0,"node_connector":null,"pc_sub":"s","android_sub":[],"defaultProxy":"auto"})";
// Differs from the input only in "traffic": total 10 and used 0 come back as 10.0 and 0.0, so
// whole numbers are accepted there but written as floating point. Other numbers, such as class 1,
// keep their integer form.
constexpr const char* kUserOut =
    R"({"username":"u@x","true_name":"U","traffic":{"total":10.0,"used":0.0},"last_checkin":"a",)"
    R"("reg_date":"b","balance":"0.00","class":1,"class_expire":"2025-06-30 23:59:59",)"
    R"("node_speedlimit":0,"node_connector":null,"pc_sub":"s","android_sub":[],"defaultProxy":"auto"})";

// The reply text goes through a generic value first, as the service client does.
template <class T>
std::string read_reply(const std::string& text) {
    auto value = json::parse_value(text);
    // A "parse:" result means the text was not JSON at all, while "err:" means it was JSON that
    // did not fit the envelope. Keeping them apart stops a typo in a row from passing as an
    // envelope error.
    if (!value) return "parse:" + value.error();
    auto env = read_decoded_envelope<T>(*value);
    if (!env) return "err:" + env.error();
    // Writing the payload back as JSON also pins field order and number format. A missing and a
    // null "data" both print as "none".
    return "code=" + std::to_string(env->code) + " info=" + env->info +
           " data=" + (env->data ? json::write_text(*env->data) : "none");
}

struct Case {
    std::string reply;
    std::string expected;
};

// The head must stop right after `"data":`, because the record and the closing brace of the
// envelope are added here.
std::string with_user(const std::string& head) { return head + kUser + "}"; }

// The object form ignores unknown keys and matches names by case, so "Code":"x" does no harm, and
// a repeated "code" of 200 then 401 gives 401. The array form is positional and needs exactly
// three elements: [200,"ok",null] reads, yet [200,"ok"] fails although an object may leave "data"
// out. Codes end at 4294967295; one more is refused.
TEST(DecodedEnvelope, UserInfoReplies) {
    const Case cases[] = {
        {with_user(R"({"code":200,"info":"ok","data":)"), std::string("code=200 info=ok data=") + kUserOut},
        {R"({"code":200,"info":"ok"})", "code=200 info=ok data=none"},
        {R"({"code":200,"info":"ok","data":null})", "code=200 info=ok data=none"},
        {R"({"code":401,"info":"expired","data":null})", "code=401 info=expired data=none"},
        // A payload that does not fit fails the envelope whatever the code.
        {R"({"code":401,"info":"expired","data":{}})", "err:missing field `username`"},
        {R"({"code":0,"info":""})", "code=0 info= data=none"},
        {R"({"code":4294967295,"info":"x"})", "code=4294967295 info=x data=none"},
        {R"({"code":200.0,"info":"x"})", "err:invalid type: floating point `200.0`, expected u32"},
        {R"({"code":"200","info":"x"})", "err:invalid type: string \"200\", expected u32"},
        {R"({"code":-1,"info":"x"})", "err:invalid value: integer `-1`, expected u32"},
        {R"({"code":4294967296,"info":"x"})", "err:invalid value: integer `4294967296`, expected u32"},
        {R"({"code":true,"info":"x"})", "err:invalid type: boolean `true`, expected u32"},
        {R"({"code":null,"info":"x"})", "err:invalid type: null, expected u32"},
        {R"({"code":200,"info":null})", "err:invalid type: null, expected a string"},
        {R"({"code":200,"info":5})", "err:invalid type: integer `5`, expected a string"},
        {R"({"info":"x"})", "err:missing field `code`"},
        {R"({"code":200})", "err:missing field `info`"},
        {R"({"data":null})", "err:missing field `code`"},
        {R"({"code":200,"info":"ok","extra":{"a":[1,{"b":null}]},"Code":"x","sign":false})",
         "code=200 info=ok data=none"},
        {R"({"code":200,"info":"ok","code":401})", "code=401 info=ok data=none"},
        {std::string(R"([200,"ok",)") + kUser + "]", std::string("code=200 info=ok data=") + kUserOut},
        {R"([200,"ok",null])", "code=200 info=ok data=none"},
        {R"([200,"ok"])", "err:invalid length 2, expected struct DecodedEnvelope with 3 elements"},
        {R"([])", "err:invalid length 0, expected struct DecodedEnvelope with 3 elements"},
        {R"([200,"ok",null,1])", "err:invalid length 4, expected fewer elements in array"},
        {R"("ok")", "err:invalid type: string \"ok\", expected struct DecodedEnvelope"},
        {R"(200)", "err:invalid type: integer `200`, expected struct DecodedEnvelope"},
        {R"(true)", "err:invalid type: boolean `true`, expected struct DecodedEnvelope"},
        {R"(null)", "err:invalid type: null, expected struct DecodedEnvelope"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_reply<UserInfo>(c.reply), c.expected) << c.reply;
}

TEST(DecodedEnvelope, ListAndMapPayloads) {
    // List elements may be objects or positional arrays, even mixed in one list; both are written
    // back as objects.
    const Case lists[] = {
        {R"({"code":200,"info":"","data":[{"date":"d","markdown":"m"},["d2","m2"]]})",
         R"(code=200 info= data=[{"date":"d","markdown":"m"},{"date":"d2","markdown":"m2"}])"},
        {R"({"code":200,"info":"","data":{"date":"d","markdown":"m"}})", "err:invalid type: map, expected a sequence"},
    };
    for (const auto& c : lists) EXPECT_EQ(read_reply<AnnouncementList>(c.reply), c.expected) << c.reply;

    // The input has "b" before "a" and the output the reverse, so the map is written in key order
    // and not in order of arrival.
    const Case maps[] = {
        {R"({"code":200,"info":"","data":{"b":{"text":"t","color":"red"},"a":["t2","blue"]}})",
         R"(code=200 info= data={"a":{"text":"t2","color":"blue"},"b":{"text":"t","color":"red"}})"},
        {R"({"code":200,"info":"","data":[]})", "err:invalid type: sequence, expected a map"},
    };
    for (const auto& c : maps) EXPECT_EQ(read_reply<OnlineMap>(c.reply), c.expected) << c.reply;

    // A one-element array is enough here: true fills "show", and the two fields after it become
    // null.
    EXPECT_EQ(read_reply<PcAlert>(R"({"code":200,"info":"","data":[true]})"),
              R"(code=200 info= data={"show":true,"title":null,"content":null})");
    // The misfit in the payload hides code 500 and info "down", so a caller sees just the type
    // error.
    EXPECT_EQ(read_reply<PcUpdate>(R"({"code":500,"info":"down","data":{"update":"yes"}})"),
              "err:invalid type: string \"yes\", expected a boolean");
}

}  // namespace
}  // namespace velq::records
