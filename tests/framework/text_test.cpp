#include "framework/text.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velq::text
