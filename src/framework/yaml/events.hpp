#pragma once
// The reader's view of libfyaml: a text's parse events one at a time, and the first error as
// "line L, column C: reason". Kept inside framework/yaml so that nothing else sees libfyaml.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <libfyaml.h>

#include "framework/yaml/reflow.hpp"

namespace velq::yaml::detail {

// 1-based position in the text; line 0 when unknown.
struct Mark {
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
    // An event must be released before the next call.
    Event next();
    const std::string& error() const { return error_; }

    // Where a node starts: its anchor, tag or content, whichever comes first (a quoted scalar
    // and an alias start at their quote or star).
    Mark node_mark(fy_event* event) const;

private:
    struct Frame {
        bool flow = false;
        int column = 0;
    };
    enum class Trip { None, Stall, Refuse };
    // The flow collections open inside the innermost block collection, and that block's column
    // (-1 at the top).
    struct Nesting {
        std::size_t flow_levels = 0;
        int block_column = -1;
    };
    Nesting nesting_now() const;

    bool start_parser();
    void stop_parser();
    fy_event* pull();
    static ssize_t supply(void* self, void* buf, std::size_t count);
    ssize_t supply(char* buf, std::size_t count);
    void inspect();
    bool reflow_and_replay();
    bool take(fy_event* event);
    bool breaks_kept(fy_event* event);
    Mark mark_at(TextPos pos) const;
    std::string look_ahead_error(std::size_t offset) const;
    std::string parser_error() const;

    Reflow reflow_;
    fy_diag* diag_ = nullptr;
    fy_parser* parser_ = nullptr;
    std::string error_;

    // Look-ahead guard: bytes handed to the parser, where counting starts, and what tripped it.
    std::size_t fed_ = 0;
    std::size_t fed_at_event_ = 0;
    std::size_t allowed_until_ = 0;
    Trip trip_ = Trip::None;
    std::size_t stall_at_ = 0;
    std::string trip_error_;
    int reflows_ = 0;
    bool replaying_ = false;

    // What the events handed out so far say.
    std::size_t handed_ = 0;
    TextPos last_end_;
    std::vector<Frame> frames_;
    std::size_t next_check_ = 0;
};

// Text of a token (a scalar's value with escapes and folding applied); empty for none.
std::string_view token_text(fy_token* token);

// A tag as it would be written back: "!!name" for the core schema's, "!name" for a local one,
// "!" for the non-specific tag, otherwise the verbatim "!<...>".
std::string short_tag(fy_token* tag);

}  // namespace velq::yaml::detail
