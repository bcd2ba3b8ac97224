/*
 * Puts line breaks after commas in long flow collections of a YAML text and maps positions in the
 * broken text back to the text as given. break_collection turns its offset into one of the
 * original, scans on from there and records breaks as original offsets; rebuild then writes the
 * new text and works out each break's line and column. The breaks stay sorted by offset, which
 * original_offset, rebuild and original rely on. The original is only viewed, so its buffer must
 * outlive the object, and a successful break_collection puts earlier views of text() and offsets
 * into it out of date.
 */
#include "framework/yaml/reflow.hpp"

#include <algorithm>

namespace velq::yaml::detail {
namespace {

// A line of a broken collection ends at the first comma past this many bytes.
constexpr std::size_t kLineBytes = 1024;

bool is_blank_or_break(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A UTF-8 continuation byte has the form 10xxxxxx, so the two bytes of "é" (C3 A9) count as one
// column: C3 starts it, A9 does not.
bool starts_code_point(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// Moves `i` up to `to`, keeping `pos` at its line and column.
void advance(std::string_view s, std::size_t& i, std::size_t to, TextPos& pos) {
    while (i < to && i < s.size()) {
        if (std::size_t br = line_break_at(s, i)) {
            i += br;
            ++pos.line;
            pos.column = 0;
        } else {
            if (starts_code_point(s[i])) ++pos.column;
            ++i;
        }
    }
}

}  // namespace

std::size_t skip_quoted(std::string_view s, std::size_t i, std::size_t& line_start) {
    const char quote = s[i];
    std::size_t j = i + 1;
    while (j < s.size()) {
        if (std::size_t br = line_break_at(s, j)) {
            j += br;
            line_start = j;
            continue;
        }
        char c = s[j];
        // Only double quotes know backslash escapes. A backslash as the last byte takes j past the
        // end, which ends the loop and gives s.size().
        if (quote == '"' && c == '\\') {
            j += 2;
            continue;
        }
        if (c == quote) {
            // A doubled quote inside single quotes stands for one, so 'it''s' is one scalar of
            // seven bytes.
            if (quote == '\'' && j + 1 < s.size() && s[j + 1] == '\'') {
                j += 2;
                continue;
            }
            return j + 1;
        }
        ++j;
    }
    return s.size();
}

std::size_t line_break_at(std::string_view s, std::size_t i) {
    if (i >= s.size()) return 0;
    if (s[i] == '\n') return 1;
    if (s[i] == '\r') return i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
    return 0;
}

std::size_t Reflow::offset_of(TextPos pos) {
    std::string_view s = text();
    // The cursor only moves forward, so an earlier position starts again from the top of the text.
    if (pos.line < cursor_pos_.line || (pos.line == cursor_pos_.line && pos.column < cursor_pos_.column)) {
        cursor_pos_ = {};
        cursor_ = 0;
    }
    while (cursor_ < s.size() && cursor_pos_.line < pos.line) {
        if (std::size_t br = line_break_at(s, cursor_)) {
            cursor_ += br;
            ++cursor_pos_.line;
            cursor_pos_.column = 0;
        } else {
            ++cursor_;
        }
    }
    // A column past the end of its line stops at the line break instead of running into the next
    // line.
    while (cursor_ < s.size() && cursor_pos_.column < pos.column && !line_break_at(s, cursor_)) {
        ++cursor_;
        while (cursor_ < s.size() && !starts_code_point(s[cursor_])) ++cursor_;
        ++cursor_pos_.column;
    }
    return cursor_;
}

TextPos Reflow::position_of(std::size_t offset) const {
    TextPos pos;
    std::size_t i = 0;
    advance(text(), i, offset, pos);
    return pos;
}

// shift counts the bytes inserted so far. With one break at 10 and indent 2, offsets 10 to 12
// (line break and two spaces) give 10, offset 13 gives 13 - 3 = 10 and offset 14 gives 11.
std::size_t Reflow::original_offset(std::size_t offset) const {
    std::size_t shift = 0;
    for (const Break& b : breaks_) {
        std::size_t fixed_at = b.at + shift;
        if (fixed_at > offset) break;
        std::size_t width = 1 + b.indent;
        if (offset < fixed_at + width) return b.at;
        shift += width;
    }
    return offset - shift;
}

bool Reflow::break_collection(std::size_t offset, std::size_t outer, std::size_t indent) {
    const std::string_view s = original_;
    const std::size_t from = original_offset(offset);
    if (from >= s.size()) return false;

    // A line begins after the last line break or earlier break before `from`.
    std::size_t line_start = from;
    while (line_start > 0 && s[line_start - 1] != '\n' && s[line_start - 1] != '\r') --line_start;
    auto existing = std::upper_bound(breaks_.begin(), breaks_.end(), from,
                                     [](std::size_t at, const Break& b) { return at < b.at; });
    if (existing != breaks_.begin() && std::prev(existing)->at > line_start) line_start = std::prev(existing)->at;

    std::vector<Break> added;
    std::size_t depth = outer;
    char prev = from > 0 ? s[from - 1] : '\n';
    char before_prev = from > 1 ? s[from - 2] : '\n';
    std::size_t i = from;
    while (i < s.size()) {
        while (existing != breaks_.end() && existing->at <= i) {
            line_start = existing->at;
            ++existing;
        }
        if (std::size_t br = line_break_at(s, i)) {
            i += br;
            line_start = i;
            before_prev = prev;
            prev = '\n';
            continue;
        }
        const char c = s[i];
        // Brackets, quotes and commas in a comment must not be counted.
        if (c == '#' && is_blank_or_break(prev)) {
            while (i < s.size() && !line_break_at(s, i)) ++i;
            continue;
        }
        // A quote opens a scalar only where a token may start; elsewhere it is part of a plain one.
        bool token_start = is_blank_or_break(prev) || prev == '[' || prev == '{' || prev == ',' ||
                           (prev == ':' &&
                            (before_prev == '"' || before_prev == '\'' || before_prev == ']' || before_prev == '}'));
        // In {"a":'b'} the quote after the colon opens a scalar, as a closing quote stands before
        // the colon; in {a:'b'} it does not.
        if ((c == '"' || c == '\'') && token_start) {
            i = skip_quoted(s, i, line_start);
            before_prev = c;
            prev = c;
            continue;
        }
        // A verbatim tag such as !<tag:example.com,1:x> can hold a comma, and a break there would
        // cut the tag in two.
        if (c == '!' && i + 1 < s.size() && s[i + 1] == '<') {
            while (i < s.size() && s[i] != '>' && !line_break_at(s, i)) ++i;
            continue;
        }
        if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            // With outer 0 the scan ends at the bracket closing the collection at `from`; with
            // outer 2 the depth inside it is 3, and the scan goes on until both collections around
            // it are closed.
            if (depth == 0 || --depth == 0) break;
        } else if (c == ',' && depth > 0 && i + 1 - line_start >= kLineBytes) {
            added.push_back(Break{i + 1, indent});
            line_start = i + 1;
        }
        before_prev = prev;
        prev = c;
        ++i;
    }
    if (added.empty()) return false;
    breaks_.insert(breaks_.end(), added.begin(), added.end());
    // The new breaks ascend among themselves but can fall before older ones.
    std::sort(breaks_.begin(), breaks_.end(), [](const Break& a, const Break& b) { return a.at < b.at; });
    rebuild();
    return true;
}

void Reflow::rebuild() {
    const std::string_view s = original_;
    std::size_t extra = 0;
    for (const Break& b : breaks_) extra += 1 + b.indent;
    fixed_.clear();
    fixed_.reserve(s.size() + extra);
    inserted_lines_.clear();
    inserted_lines_.reserve(breaks_.size());

    TextPos at;
    std::size_t i = 0;
    for (std::size_t k = 0; k < breaks_.size(); ++k) {
        Break& b = breaks_[k];
        // As the breaks ascend, i and at carry on from one to the next and the original is walked
        // once.
        advance(s, i, b.at, at);
        b.orig_line = at.line;
        b.orig_column = at.column;
        b.line = at.line + static_cast<int>(k) + 1;
        inserted_lines_.push_back(b.line);
    }
    std::size_t copied = 0;
    for (const Break& b : breaks_) {
        fixed_.append(s.substr(copied, b.at - copied));
        fixed_.push_back('\n');
        fixed_.append(b.indent, ' ');
        copied = b.at;
    }
    fixed_.append(s.substr(copied));
    // The cursor was counted in the text before the new breaks, so it starts over.
    cursor_pos_ = {};
    cursor_ = 0;
}

TextPos Reflow::original(TextPos pos) const {
    auto after = std::upper_bound(inserted_lines_.begin(), inserted_lines_.end(), pos.line);
    const auto k = static_cast<std::size_t>(after - inserted_lines_.begin());
    if (k == 0) return pos;
    const Break& b = breaks_[k - 1];
    if (b.line == pos.line) {
        // With indent 2 and orig_column 2050, column 5 of the new line is 2050 + 3 = 2053 in the
        // original; a column inside the indent gives 2050.
        int past_indent = std::max(0, pos.column - static_cast<int>(b.indent));
        return TextPos{b.orig_line, b.orig_column + past_indent};
    }
    // A line that no break began keeps its columns and only loses the k lines inserted above it.
    return TextPos{pos.line - static_cast<int>(k), pos.column};
}

}  // namespace velq::yaml::detail
