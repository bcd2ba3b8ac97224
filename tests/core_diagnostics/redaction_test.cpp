/*
 * Checks how core output is masked and then held in a bounded buffer. The first two tests call
 * redact_core_output directly. The buffer tests go through push_core_output, which masks the whole
 * text, cuts it into lines, drops blank ones and evicts the oldest when a limit is passed.
 * with_core_output_tail then appends the kept lines to a message. Several tests reuse one
 * RecentOutput, so a clear() separates steps that must not see earlier lines.
 */
#include "core_diagnostics/core_output.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velq::core_diagnostics {
namespace {

TEST(RedactCoreOutput, Table) {
    struct Case {
        std::string text;
        // Matched literally, with case, from left to right without overlap: "aa" in "aaa" masks
        // the first two letters and leaves the third.
        std::string secret;
        std::string out;
    };
    const std::string ideo = "\xE3\x80\x80";  // U+3000 ideographic space
    // A hex escape swallows every hex digit that follows it. Rows where the next character is one,
    // such as \x1b before b, are split into adjacent literals and must stay split.
    const Case cases[] = {
        // Secret: an empty one masks nothing; later steps still run.
        {"a b c", "", "a b c"},
        {"\x1b[1mtoken=x\x1b[0m", "", "token=[redacted]"},
        {"abab", "ab", "[redacted][redacted]"},
        {"aaa", "aa", "[redacted]a"},
        {"Secret-Case", "secret", "Secret-Case"},
        {"secret: s3cr3t", "s3cr3t", "secret: [redacted]"},
        {"GET http://127.0.0.1:4788/?x=k9 ok", "k9", "GET [URL redacted] ok"},
        // Terminal colours go; an escape without "[" stays.
        {"\x1b[31mERROR\x1b[0m x", "", "ERROR x"},
        {"\x1b[1;32;40mok", "", "ok"},
        {"a\x1b"
         "b \x1b[31",
         "",
         "a\x1b"
         "b \x1b[31"},
        // URLs, any scheme case, ending before white space, quotes and angle brackets.
        {"GET HTTPS://Example.com/p?q=1 done", "", "GET [URL redacted] done"},
        {"hTTp://a/b\"tail", "", "[URL redacted]\"tail"},
        {"<https://a/b>", "", "<[URL redacted]>"},
        {"'http://a/b' x", "", "'[URL redacted]' x"},
        {"ftp://a/b http:/x", "", "ftp://a/b http:/x"},
        // A URL ends at the URL: the punctuation of the text around it stays, inner punctuation
        // is part of it.
        {"error sending request for url (http://127.0.0.1:4788/proxies): operation timed out", "",
         "error sending request for url ([URL redacted]): operation timed out"},
        {"see http://a/b. then http://c/d, [http://e/f] {http://g/h}; http://i/j?!", "",
         "see [URL redacted]. then [URL redacted], [[URL redacted]] {[URL redacted]}; [URL redacted]?!"},
        {"GET http://a:1/b;c,d.e(f)g?h=i:j done", "", "GET [URL redacted] done"},
        // Assignments: the key and separator stay, the value goes.
        {"PassWord = hunter2 next", "", "PassWord = [redacted] next"},
        {"passwd:x", "", "passwd:[redacted]"},
        {"password: 'my pass' x", "", "password: [redacted] x"},
        {"token=\"a b\nc\" tail", "", "token=[redacted] tail"},
        {"password: \"abc def", "", "password: [redacted] def"},
        {"uuid=abc,def", "", "uuid=[redacted],def"},
        {"uuid=abc;def", "", "uuid=[redacted];def"},
        {"{uuid:abc}", "", "{uuid:[redacted]}"},
        {"private-key = MIIE rest", "", "private-key = [redacted] rest"},
        {"{\"auth-str\":\"xyz\"}", "", "{\"auth-str\":[redacted]}"},
        {"{'secret': 'a b', 'n': 1}", "", "{'secret': [redacted], 'n': 1}"},
        {"mytoken=abc", "", "mytoken=[redacted]"},
        {"tokens=abc secretary: bob", "", "tokens=abc secretary: bob"},
        {"token = ", "", "token = "},
        // URLs are replaced first.
        {"password: \"http://x.y/z\"", "", "password: [redacted]"},
        {"token=https://h/p?a=1 rest", "", "token=[redacted] rest"},
        {"password=http://h/p, uuid=x", "", "password=[redacted], uuid=[redacted]"},
        // Unicode white space ends values and URLs and counts around the separator.
        {"token=abc" + ideo + "next", "", "token=[redacted]" + ideo + "next"},
        {"http://a.b/c" + ideo + "tail", "", "[URL redacted]" + ideo + "tail"},
        {"password" + ideo + "=" + ideo + "v w", "", "password" + ideo + "=" + ideo + "[redacted] w"},
        {"password:\x0Bvalue", "", "password:\x0B[redacted]"},
        {"uuid=a\xC2\xA0"
         "b",
         "",
         "uuid=[redacted]\xC2\xA0"
         "b"},
        // Case folding is Unicode simple case folding (KELVIN SIGN folds to k).
        {"TO\xE2\x84\xAA"
         "EN=abc",
         "",
         "TO\xE2\x84\xAA"
         "EN=[redacted]"},
        // Bytes that are not UTF-8 are decoded lossily first.
        {"a\xFF token=x", "", "a\xEF\xBF\xBD token=[redacted]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact_core_output(c.text, c.secret), c.out) << c.text;
    }
}

TEST(RedactCoreOutput, IsIdempotentAndThreadSafeOnFirstUse) {
    // The secret "k" also occurs inside "token", but not in either placeholder, so a second pass
    // finds no secret left to mask.
    const std::string line = "time=\"2024\" level=info msg=\"[TCP] dial https://x.y/z token=abc\" secret: k";
    // Sized before any thread starts: each thread writes only its own element, so no lock is
    // needed as long as the vector is not resized.
    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        // The index is captured by value, because the loop goes on changing its own copy while the
        // threads run.
        threads.emplace_back([&, i] { results[i] = redact_core_output(line, "k"); });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, results[0]);
    EXPECT_EQ(redact_core_output(results[0], "k"), results[0]);
}

std::vector<std::string> lines_of(const RecentOutput& r) { return {r.lines().begin(), r.lines().end()}; }

TEST(RecentOutputBuffer, CutsLinesAndSkipsBlankOnes) {
    RecentOutput r;
    // The "\r" of a "\r\n" goes with the line end, the line of three spaces is dropped, and "c"
    // counts as a line without a final newline.
    push_core_output(r, "a\r\nb\n\n   \nc", "");
    EXPECT_EQ(lines_of(r), (std::vector<std::string>{"a", "b", "c"}));

    r.clear();
    // Only one "\r" directly before "\n" is removed, so "x\ry\r\r\n" keeps two of its three.
    // Blankness includes Unicode white space, indentation is kept, and the last "\r" stays because
    // no "\n" follows it.
    push_core_output(r, "x\ry\r\r\n\xE3\x80\x80\xC2\xA0\t\n  indented  \nz\r", "");
    EXPECT_EQ(lines_of(r), (std::vector<std::string>{"x\ry\r", "  indented  ", "z\r"}));

    // Redaction runs on the whole text before it is cut.
    r.clear();
    // The quoted value spans a newline. Cutting first would separate its second half from the key
    // and leave it readable.
    push_core_output(r, "password: \"a\nb\"\nnext sec\n", "sec");
    EXPECT_EQ(lines_of(r), (std::vector<std::string>{"password: [redacted]", "next [redacted]"}));
    // "password: " and "next " are 10 and 5 bytes, each plus 10 for "[redacted]". Line ends are
    // not counted.
    EXPECT_EQ(r.bytes(), 20u + 15u);

    r.clear();
    push_core_output(r, "", "");
    push_core_output(r, "\n\n", "");
    EXPECT_TRUE(r.empty());
}

TEST(RecentOutputBuffer, KeepsItsBounds) {
    RecentOutput r;
    push_core_output(r, std::string(1500, 'x'), "");
    ASSERT_EQ(r.lines().size(), 1u);
    EXPECT_EQ(r.lines()[0], std::string(1024, 'x'));

    r.clear();
    std::string wide;
    for (int i = 0; i < 1500; ++i) wide += "\xE4\xB8\xAD";
    // The line limit counts characters, not bytes: 1024 of these three-byte characters make 3072
    // bytes.
    push_core_output(r, wide, "");
    EXPECT_EQ(r.lines()[0].size(), 3072u);
    EXPECT_EQ(r.bytes(), 3072u);

    r.clear();
    for (int i = 0; i <= 40; ++i) push_core_output(r, "line " + std::to_string(i), "");
    ASSERT_EQ(r.lines().size(), 40u);
    EXPECT_EQ(r.lines().front(), "line 1");
    EXPECT_EQ(r.lines().back(), "line 40");

    r.clear();
    std::string nine;
    for (char c = '1'; c <= '9'; ++c) nine += std::string(1000, c) + "\n";
    // Nine lines are far below the line limit, but their 9000 bytes exceed the byte limit.
    // Dropping the oldest leaves 8000.
    push_core_output(r, nine, "");
    ASSERT_EQ(r.lines().size(), 8u);
    EXPECT_EQ(r.lines().front()[0], '2');
    EXPECT_EQ(r.bytes(), 8000u);

    // Byte and line limits together: the newest line always stays.
    for (int i = 0; i < 5; ++i) push_core_output(r, wide, "");
    EXPECT_LE(r.bytes(), kRecentOutputMaxBytes);
    // Two wide lines take 6144 bytes; a third would make 9216, more than the 9000 that already
    // forced an eviction above.
    EXPECT_EQ(r.lines().size(), 2u);
    EXPECT_EQ(r.bytes(), 6144u);
}

TEST(RecentOutputBuffer, Tail) {
    RecentOutput r;
    // With nothing kept, the message comes back without the heading.
    EXPECT_EQ(with_core_output_tail(r, "start failed"), "start failed");
    push_core_output(r, "x\ny", "");
    EXPECT_EQ(with_core_output_tail(r, "start failed"), "start failed\nRecent mihomo output:\nx\ny");
    EXPECT_EQ(r.lines().size(), 2u);
}

}  // namespace
}  // namespace velq::core_diagnostics
