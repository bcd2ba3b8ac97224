#pragma once
// libfyaml keeps every token after a flow collection that could still turn out to be a key
// until the collection ends or the line breaks, about 400 bytes a token: a one-line
// `[[0,0,…]]` of a few megabytes takes gigabytes. Such a collection is written over several
// lines before the parser reads it again; a line break after a comma between flow entries is
// only white space. Positions in the reflowed text are mapped back to the text as given.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velq::yaml::detail {

// 0-based; columns count code points, as libfyaml's marks do.
struct TextPos {
    int line = 0;
    int column = 0;
};

class Reflow {
public:
    explicit Reflow(std::string_view original) : original_(original) {}

    // What the parser reads: the original until a collection has been broken.
    std::string_view text() const { return breaks_.empty() ? original_ : std::string_view(fixed_); }
    bool changed() const { return !breaks_.empty(); }

    // Byte offset in text() of a position; cheap for positions that move forward.
    std::size_t offset_of(TextPos pos);

    // Breaks the flow collection that opens at `offset` of text(), and the `outer` flow
    // collections around it, after commas once a line is long; each new line is indented by
    // `indent` spaces. False when there was nothing left to break.
    bool break_collection(std::size_t offset, std::size_t outer, std::size_t indent);

    // The position of a byte offset of text(), counted from its start.
    TextPos position_of(std::size_t offset) const;

    // Where a position of text() stands in the original.
    TextPos original(TextPos pos) const;

    // The 0-based lines of text() that a break began, ascending.
    const std::vector<int>& inserted_lines() const { return inserted_lines_; }

private:
    struct Break {
        std::size_t at = 0;  // byte offset in the original, before which the break goes
        std::size_t indent = 0;
        int line = 0;       // the line of text() it begins
        int orig_line = 0;  // where its first character stands in the original
        int orig_column = 0;
    };

    void rebuild();
    std::size_t original_offset(std::size_t offset) const;

    std::string_view original_;
    std::string fixed_;
    std::vector<Break> breaks_;
    std::vector<int> inserted_lines_;
    // offset_of's place.
    TextPos cursor_pos_;
    std::size_t cursor_ = 0;
};

// One YAML line break at `i` of `s` ("\r\n" counts once); 0 when there is none.
std::size_t line_break_at(std::string_view s, std::size_t i);

// Where a quoted scalar opening at `i` ends (past its closing quote); the text's end when it
// does not close. `line_start` follows the line breaks inside it.
std::size_t skip_quoted(std::string_view s, std::size_t i, std::size_t& line_start);

}  // namespace velq::yaml::detail
