/*
 * Masks sensitive parts of the core's output and keeps a bounded tail of it for error messages.
 * push_core_output() redacts a piece of text as a whole, splits it into lines and hands them to
 * RecentOutput, which drops old lines to stay within its limits. with_core_output_tail() later
 * appends what is left to a message. The order of the redaction steps matters, because later
 * patterns recognise the masks that earlier steps wrote.
 */
#include "core_diagnostics/core_output.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <re2/re2.h>

#include "framework/text.hpp"

namespace velq::core_diagnostics {
namespace {

// Unicode White_Space as a class body: RE2's \s is ASCII-only and lacks \v.
#define VELQ_UNICODE_SPACE \
    "\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"

// Matches ESC, "[", digits or semicolons and one closing letter, such as ESC[31m.
constexpr const char* kAnsiEscape = R"(\x1b\[[0-9;]*[A-Za-z])";
// The match runs to the next white space, quote or angle bracket, so it can swallow closing
// punctuation, which replace_urls() gives back.
constexpr const char* kUrl = "(?i)https?://[^" VELQ_UNICODE_SPACE "\"'<>]+";
// A value that is an already replaced URL is masked whole, not up to its inner blank.
constexpr const char* kSecretAssignment =
    "(?i)((?:password|passwd|secret|token|uuid|private-key|auth-str)[\"']?[" VELQ_UNICODE_SPACE
    "]*[:=][" VELQ_UNICODE_SPACE "]*)(?:\"[^\"]*\"|'[^']*'|\\[URL redacted\\]|[^" VELQ_UNICODE_SPACE ",;}]+)";

#undef VELQ_UNICODE_SPACE

struct Patterns {
    RE2 ansi{kAnsiEscape};
    RE2 url{kUrl};
    RE2 assignment{kSecretAssignment};
};

// Built once, on first use, by whichever thread comes first.
const Patterns& patterns() {
    // The object is not deleted, so the returned reference stays valid until the process ends,
    // even while other statics are destroyed.
    static const Patterns* compiled = [] {
        auto* p = new Patterns;
        if (!p->ansi.ok() || !p->url.ok() || !p->assignment.ok()) {
            std::fprintf(stderr, "core output patterns do not compile: %s %s %s\n", p->ansi.error().c_str(),
                         p->url.error().c_str(), p->assignment.error().c_str());
            std::abort();
        }
        return p;
    }();
    return *compiled;
}

// Replaces each URL with "[URL redacted]". The punctuation that closes the text around a URL
// stays outside it ("(http://h/p): timed out" keeps its "):"); a secret masked at its end
// ("[redacted]") stays inside.
void replace_urls(std::string& text, const RE2& url) {
    constexpr std::string_view kClosing = ")].,;:!?}";
    std::string out;
    std::size_t from = 0;
    re2::StringPiece match;
    while (from < text.size() && url.Match(text, from, text.size(), RE2::UNANCHORED, &match, 1)) {
        std::string_view found(match.data(), match.size());
        // The loop cannot empty the match: it stops at the latest at the slash of "://", which is
        // not in kClosing.
        while (!found.ends_with("[redacted]") && kClosing.find(found.back()) != std::string_view::npos) {
            found.remove_suffix(1);
        }
        const std::size_t at = static_cast<std::size_t>(match.data() - text.data());
        out.append(text, from, at - from);
        out += "[URL redacted]";
        // The search resumes after the shortened URL, so the punctuation cut from the match is
        // copied with the next stretch of text.
        from = at + found.size();
    }
    // A replaced URL always moves from past 0, so 0 means nothing matched and text stays as it is.
    if (from == 0) return;
    out.append(text, from, std::string::npos);
    text = std::move(out);
}

void replace_secret(std::string& text, std::string_view secret) {
    // An empty secret would be found at every position and the loop below would not advance.
    if (secret.empty()) return;
    std::size_t at = text.find(secret);
    if (at == std::string::npos) return;
    constexpr std::string_view kMask = "[redacted]";
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    while (at != std::string::npos) {
        out.append(text, from, at - from);
        out += kMask;
        from = at + secret.size();
        // The search goes on in the input, not in out, so a secret that occurs within "[redacted]"
        // does not match the mask itself.
        at = text.find(secret, from);
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
}

}  // namespace

void RecentOutput::clear() {
    lines_.clear();
    bytes_ = 0;
}

// A single line above the byte limit would empty the buffer, itself included. A line cut to 1024
// characters has at most 4096 bytes in UTF-8, so it stays.
void RecentOutput::push_line(std::string line) {
    bytes_ += line.size();
    lines_.push_back(std::move(line));
    while (lines_.size() > kRecentOutputMaxLines || bytes_ > kRecentOutputMaxBytes) {
        bytes_ -= lines_.front().size();
        lines_.pop_front();
    }
}

std::string redact_core_output(std::string_view text, std::string_view secret) {
    std::string out = velq::text::is_valid_utf8(text) ? std::string(text) : velq::text::from_utf8_lossy(text);
    replace_secret(out, secret);
    // Each pattern needs a character that most lines lack; skipping the search then is cheap.
    const Patterns& p = patterns();
    // Escapes go before the two searches that follow, since a colour code between "token" and "="
    // would hide the assignment from its pattern.
    if (out.find('\x1b') != std::string::npos) RE2::GlobalReplace(&out, p.ansi, "");
    if (out.find("://") != std::string::npos) replace_urls(out, p.url);
    if (out.find_first_of(":=") != std::string::npos) {
        // Group 1 holds the name and separator and is written back: "token: abc, ok" becomes
        // "token: [redacted], ok".
        RE2::GlobalReplace(&out, p.assignment, "\\1[redacted]");
    }
    return out;
}

void push_core_output(RecentOutput& recent, std::string_view text, std::string_view secret) {
    // Redaction precedes the cut to the character limit; cutting first could leave part of a
    // secret that no longer matches.
    const std::string redacted = redact_core_output(text, secret);
    std::string_view rest = redacted;
    while (!rest.empty()) {
        std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        // Text after the last line feed counts as a line of its own, and a CR at its end stays.
        // "a\r\n\nb" gives "a" and "b".
        if (lf == std::string_view::npos) {
            rest = {};
        } else {
            rest.remove_prefix(lf + 1);
            if (line.ends_with('\r')) line.remove_suffix(1);
        }
        if (velq::text::is_blank(line)) continue;
        recent.push_line(std::string(velq::text::take_chars(line, kRecentOutputMaxLineChars)));
    }
}

std::string with_core_output_tail(const RecentOutput& recent, std::string_view message) {
    std::string out(message);
    if (recent.empty()) return out;
    out += "\nRecent mihomo output:\n";
    bool first = true;
    for (const auto& line : recent.lines()) {
        if (!first) out += '\n';
        first = false;
        out += line;
    }
    return out;
}

}  // namespace velq::core_diagnostics
