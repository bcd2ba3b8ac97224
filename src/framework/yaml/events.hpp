#pragma once
// The reader's view of libyaml: a text's parse events one at a time, and the first error as
// "line L, column C: reason". Kept inside framework/yaml so that nothing else sees libyaml.
// libyaml drops a possible implicit key once it passes 1,024 characters or its line ends, so
// it holds a bounded number of tokens whatever the text: no look-ahead needs guarding here.

#include <cstddef>
#include <string>
#include <string_view>

#include <yaml.h>

namespace velq::yaml::detail {

// 1-based position in the text; line 0 when unknown.
struct Mark {
    int line = 0;
    int column = 0;
};

std::string located(const Mark& mark, std::string_view message);

// A libyaml mark (0-based, columns in code points) as a Mark.
Mark mark_of(const yaml_mark_t& mark);

class EventStream {
public:
    // `text` must outlive the stream; it is not copied.
    explicit EventStream(std::string_view text);
    ~EventStream();
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // The next event, valid until the next call; null at the end of the stream or at an error,
    // which error() then tells.
    const yaml_event_t* next();
    const std::string& error() const { return error_; }

private:
    std::size_t byte_offset(std::size_t char_index);
    bool escapes_known(const yaml_event_t& event);
    bool tag_spaced_from_comma(const yaml_event_t& event);

    std::string_view text_;
    // Where byte_offset stands: libyaml's marks count characters.
    std::size_t cursor_char_ = 0;
    std::size_t cursor_byte_ = 0;
    yaml_parser_t parser_{};
    yaml_event_t event_{};
    bool live_ = false;
    bool done_ = false;
    std::string error_;
};

inline std::string_view as_text(const yaml_char_t* s) {
    return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

// A scalar event's text, with escapes and folding applied.
inline std::string_view scalar_text(const yaml_event_t& event) {
    return {reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length};
}

// A tag as it would be written back: "!!name" for the core schema's, "!name" for a local one,
// "!" for the non-specific tag, otherwise the verbatim "!<...>".
std::string short_tag(std::string_view tag);

// The anchor and tag of a node event; empty for none.
std::string_view anchor_of(const yaml_event_t& event);
std::string_view tag_of(const yaml_event_t& event);

}  // namespace velq::yaml::detail
