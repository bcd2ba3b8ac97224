/*
 * Checks that a proxy mode is read from a plain name, a JSON string or a one-key JSON object, and
 * written back as a name, JSON text or a JSON value. The read tests reduce each result to a short
 * "ok:" or "err:" text, so accepted and refused inputs share a table. The write test then reads
 * its own output again, which ties the two directions together.
 */
#include "records/proxy_mode.hpp"

#include <gtest/gtest.h>

#include "framework/json/value.hpp"

namespace velq::records {
namespace {

// The mode is turned back into its name, so a row proves both that the input was accepted and
// which mode it chose.
std::string outcome(const std::expected<ProxyMode, std::string>& r) {
    if (!r) return "err:" + r.error();
    return std::string("ok:") + std::string(proxy_mode_name(*r));
}

// Common tail of the unknown-name message. It lists the accepted names in order, so adding or
// reordering modes changes this text.
constexpr const char* kUnknown = ", expected one of `smart`, `global`, `advanced`";

// Names match exactly: a capital letter, a leading space, an empty text or a number in digits is
// refused, and the message quotes the input unchanged.
TEST(ProxyModeRead, ByName) {
    const std::pair<const char*, std::string> cases[] = {
        {"smart", "ok:smart"},
        {"global", "ok:global"},
        {"advanced", "ok:advanced"},
        {"Global", std::string("err:unknown variant `Global`") + kUnknown},
        {"GLOBAL", std::string("err:unknown variant `GLOBAL`") + kUnknown},
        {" global", std::string("err:unknown variant ` global`") + kUnknown},
        {"", std::string("err:unknown variant ``") + kUnknown},
        {"0", std::string("err:unknown variant `0`") + kUnknown},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(outcome(proxy_mode_from_str(name)), expected) << name;
        // The same text as a JSON string value reads the same way.
        EXPECT_EQ(outcome(read_proxy_mode(json::Value(name))), expected) << name;
    }
}

// An object must have exactly one key, the mode name, with null as its value. {"Advanced":null}
// fails on the name and {"advanced":true} on the value, while no keys and two keys give the same
// "single key" error.
TEST(ProxyModeRead, FromAnyJsonValue) {
    // Values as a settings file or a command argument would hold them.
    const std::pair<const char*, std::string> cases[] = {
        {R"("global")", "ok:global"},
        {R"({"advanced":null})", "ok:advanced"},
        {R"({"smart":null})", "ok:smart"},
        {R"({"advanced":true})", "err:invalid type: boolean `true`, expected unit"},
        {R"({"advanced":{}})", "err:invalid type: map, expected unit"},
        {R"({"Advanced":null})", std::string("err:unknown variant `Advanced`") + kUnknown},
        {R"({})", "err:invalid value: map, expected map with a single key"},
        {R"({"smart":null,"global":null})", "err:invalid value: map, expected map with a single key"},
        {R"(1)", "err:invalid type: integer `1`, expected string or map"},
        {R"(true)", "err:invalid type: boolean `true`, expected string or map"},
        {R"(null)", "err:invalid type: null, expected string or map"},
        {R"(["smart"])", "err:invalid type: sequence, expected string or map"},
    };
    for (const auto& [text, expected] : cases) {
        auto v = json::parse_value(text);
        // Stops the test before the dereference below, which has no defined result when parsing
        // failed.
        ASSERT_TRUE(v) << text;
        EXPECT_EQ(outcome(read_proxy_mode(*v)), expected) << text;
    }
}

// The map reader is narrower than the general one: the string "global", accepted there, is refused
// here as not being a map.
TEST(ProxyModeRead, MapForm) {
    const std::pair<const char*, std::string> cases[] = {
        {R"({"global":null})", "ok:global"},
        {R"({"global":"x"})", "err:invalid type: string \"x\", expected unit"},
        {R"({})", "err:invalid value: map, expected map with a single key"},
        {R"("global")", "err:invalid type: string \"global\", expected a map"},
    };
    for (const auto& [text, expected] : cases) {
        // The parse result is dereferenced unchecked, so rows in this table must be valid JSON.
        EXPECT_EQ(outcome(proxy_mode_from_map(*json::parse_value(text))), expected) << text;
    }
}

TEST(ProxyModeWrite, EveryForm) {
    // The bare name and the JSON text are separate columns because the JSON form carries quotes:
    // global against "global".
    const struct {
        ProxyMode mode;
        const char* name;
        const char* json;
    } cases[] = {
        {ProxyMode::Smart, "smart", "\"smart\""},
        {ProxyMode::Global, "global", "\"global\""},
        {ProxyMode::Advanced, "advanced", "\"advanced\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(proxy_mode_name(c.mode), c.name);
        EXPECT_EQ(proxy_mode_to_json(c.mode), c.json);
        const json::Value v = proxy_mode_to_value(c.mode);
        EXPECT_TRUE(v.is_string());
        EXPECT_EQ(json::dump(v), c.json);
        // What is written reads back as the same mode.
        EXPECT_EQ(read_proxy_mode(v), c.mode);
    }
}

}  // namespace
}  // namespace velq::records
