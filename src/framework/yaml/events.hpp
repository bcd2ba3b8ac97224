#pragma once
// The reader's view of libfyaml: a text's parse events one at a time, and the first error as
// "line L, column C: reason". Kept inside framework/yaml so that nothing else sees libfyaml.

#include <memory>
#include <string>
#include <string_view>

#include <libfyaml.h>

namespace velq::yaml::detail {

// 1-based position in the text; line 0 when unknown.
struct Mark {
    std::size_t pos = 0;
    int line = 0;
    int column = 0;
};

std::string located(const Mark& mark, std::string_view message);

class EventStream {
public:
    // `text` must outlive the stream; it is not copied.
    explicit EventStream(std::string_view text);
    ~EventStream();
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    struct EventDeleter {
        fy_parser* parser;
        void operator()(fy_event* event) const { fy_parser_event_free(parser, event); }
    };
    using Event = std::unique_ptr<fy_event, EventDeleter>;

    // The next event; null at the end of the stream or at an error, which error() then tells.
    Event next();
    const std::string& error() const { return error_; }

    // Where a node starts: its anchor, tag or content, whichever comes first (a quoted scalar
    // and an alias start at their quote or star).
    Mark node_mark(fy_event* event) const;

private:
    std::string_view text_;
    fy_diag* diag_ = nullptr;
    fy_parser* parser_ = nullptr;
    std::string error_;
};

// Text of a token (a scalar's value with escapes and folding applied); empty for none.
std::string_view token_text(fy_token* token);

// A tag as it would be written back: "!!name" for the core schema's, "!name" for a local one,
// "!" for the non-specific tag, otherwise the verbatim "!<...>".
std::string short_tag(fy_token* tag);

}  // namespace velq::yaml::detail
