#include "framework/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace velq::text {
namespace {

TEST(Utf8Lossy, OneReplacementPerMaximalInvalidSubpart) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string R = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"a\x80"
         "b",
         "a" + R + "b"},
        {"\xFF\xFE", R + R},
        // A truncated 3-byte sequence is one subpart, the byte after it starts afresh.
        {"\xE2\x82"
         "A",
         R + "A"},
        {"\xE2\x82", R},
        // Overlong and surrogate encodings: the lead byte alone is invalid, then each tail byte.
        {"\xC0\xAF", R + R},
        {"\xED\xA0\x80", R + R + R},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xF0\x9F\x98", R},
        {"\xF4\x90\x80\x80", R + R + R + R},
        // Long ASCII runs, read eight bytes a step, around sequences at every alignment.
        {std::string(16, 'a') + "\x80" + std::string(9, 'b'), std::string(16, 'a') + R + std::string(9, 'b')},
        {std::string(7, 'a') + "\xF0\x9F\x98\x80" + std::string(8, 'c') + "\xE2\x82",
         std::string(7, 'a') + "\xF0\x9F\x98\x80" + std::string(8, 'c') + R},
        {"\xFF" + std::string(24, 'z') + "\xC3\xA9", R + std::string(24, 'z') + "\xC3\xA9"},
        {std::string(31, 'q') + "\xC3", std::string(31, 'q') + R},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(from_utf8_lossy(c.in), c.out) << c.in;
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
    }
}

TEST(UnicodeWhitespace, TrimAndBlank) {
    // U+3000 ideographic space, U+00A0 no-break space, U+2029 paragraph separator.
    EXPECT_EQ(trim("\xE3\x80\x80 \tword x\xC2\xA0\n\xE2\x80\xA9"), "word x");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim("\xE2\x80\x8B"
                   "a"),
              "\xE2\x80\x8B"
              "a");  // zero-width space is not white space
    EXPECT_TRUE(is_blank("\xC2\x85\x0B\x0C"));
    EXPECT_FALSE(is_blank(" . "));
    EXPECT_TRUE(is_whitespace(0x1680));
    EXPECT_FALSE(is_whitespace(0x180E));
}

TEST(Utf8Chars, TakeAndCount) {
    const std::string three = "\xE4\xB8\xAD\xE6\x96\x87\xF0\x9F\x98\x80";  // 2 CJK + emoji
    EXPECT_EQ(char_count(three), 3u);
    EXPECT_EQ(take_chars(three, 2), "\xE4\xB8\xAD\xE6\x96\x87");
    EXPECT_EQ(take_chars(three, 5), three);
    EXPECT_EQ(take_chars("abc", 0), "");
}

TEST(AsciiText, FoldsOnlyAsciiLetters) {
    // "É" in UTF-8 and the bytes around 'A'..'Z' stay as they are.
    EXPECT_EQ(ascii_lower("Rule-GLOBAL_@[\xC3\x89]"), "rule-global_@[\xC3\x89]");
    EXPECT_TRUE(iequals("Max-Age", "max-AGE"));
    EXPECT_FALSE(iequals("Path", "Paths"));
    EXPECT_FALSE(iequals("\xC3\x89", "\xC3\xA9"));  // É and é differ outside ASCII
    const std::pair<char, int> digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {'/', -1}, {':', -1}};
    for (const auto& [c, value] : digits) EXPECT_EQ(hex_value(c), value) << c;
}

TEST(AsciiText, PercentDecodeKeepsMalformedEscapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"%41%2f%zz%4", "A/%zz%4"},    {"a%20b", "a b"}, {"%41", "A"}, {"%", "%"}, {"100%", "100%"},
        {"%e4%B8%ad", "\xE4\xB8\xAD"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

TEST(AsciiText, ParsePortTakesDigitsUpTo65535) {
    const std::pair<std::string, std::optional<std::uint16_t>> cases[] = {
        {"0", 0},
        {"80", 80},
        {"65535", 65535},
        {"0000000080", 80},
        {"65536", std::nullopt},
        {"", std::nullopt},
        {"+1", std::nullopt},
        {"8a", std::nullopt},
        {" 80", std::nullopt},
        {"99999999999", std::nullopt},
    };
    for (const auto& [in, port] : cases) EXPECT_EQ(parse_port(in), port) << in;
}

}  // namespace
}  // namespace velq::text
