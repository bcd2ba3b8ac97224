#include "framework/yaml/events.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace velq::yaml::detail {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// The parser is fed in pieces so that it cannot read far past the last complete node: about
// 400 bytes a token are held while it looks ahead, so 128 KiB of `0,0,…` hold some tens of
// megabytes. A single long scalar may pass; a long one-line flow collection is reflowed and
// read again, a few times at most.
constexpr std::size_t kChunk = 4096;
constexpr std::size_t kLookAhead = 128u << 10;
constexpr int kMaxReflows = 16;
// Properties, indicators and separators that may stand before the node the parser waits on.
constexpr int kMaxLeadingTokens = 16;
// A reflowed line is indented past its block; deeper than this is not worth reading.
constexpr std::size_t kMaxReflowIndent = 1024;

// Errors are collected, not printed.
void discard_output(fy_diag*, void*, const char*, size_t) {}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool blank_or_end(std::string_view s, std::size_t i) { return i >= s.size() || is_blank(s[i]) || line_break_at(s, i); }

bool at_line_start(std::string_view s, std::size_t i) { return i == 0 || s[i - 1] == '\n' || s[i - 1] == '\r'; }

std::size_t skip_to_line_end(std::string_view s, std::size_t i) {
    while (i < s.size() && !line_break_at(s, i)) ++i;
    return i;
}

// Past blanks, line breaks and comments from a token boundary.
std::size_t skip_space(std::string_view s, std::size_t i) {
    while (i < s.size()) {
        if (std::size_t br = line_break_at(s, i)) {
            i += br;
        } else if (is_blank(s[i])) {
            ++i;
        } else if (s[i] == '#' && (i == 0 || is_blank(s[i - 1]) || at_line_start(s, i))) {
            i = skip_to_line_end(s, i);
        } else {
            break;
        }
    }
    return i;
}

std::size_t indentation_at(std::string_view s, std::size_t line) {
    std::size_t i = line;
    while (i < s.size() && s[i] == ' ') ++i;
    return i - line;
}

// Where a block scalar whose header starts at `i` ends, for a block indented `block` (-1 at the
// top). Never past its real end: an unsure case ends it earlier.
std::size_t skip_block_scalar(std::string_view s, std::size_t i, int block) {
    ++i;
    std::size_t explicit_indent = 0;
    while (i < s.size() && (s[i] == '+' || s[i] == '-' || (s[i] >= '1' && s[i] <= '9'))) {
        if (s[i] != '+' && s[i] != '-') explicit_indent = static_cast<std::size_t>(s[i] - '0');
        ++i;
    }
    i = skip_to_line_end(s, i);
    const std::size_t base = static_cast<std::size_t>(std::max(block, 0));
    std::size_t content = explicit_indent ? base + explicit_indent : 0;
    std::size_t end = i;
    while (i < s.size()) {
        std::size_t line = i + line_break_at(s, i);
        if (line == i) break;
        std::size_t indent = indentation_at(s, line);
        std::size_t after = skip_to_line_end(s, line + indent);
        bool empty = after == line + indent;
        if (!empty) {
            if (content == 0) {
                if (static_cast<int>(indent) <= block) break;
                content = indent;
            }
            if (indent < content) break;
        }
        i = after;
        if (!empty) end = after;
    }
    return end;
}

// Where the scalar starting at `i` ends. A plain one is taken to end with its first line.
std::size_t skip_scalar(std::string_view s, std::size_t i, bool in_flow, int block) {
    char c = s[i];
    if (c == '"' || c == '\'') {
        std::size_t line_start = 0;
        return skip_quoted(s, i, line_start);
    }
    if ((c == '|' || c == '>') && !in_flow) return skip_block_scalar(s, i, block);
    std::size_t j = i;
    while (j < s.size() && !line_break_at(s, j)) {
        char d = s[j];
        if (d == ':' && blank_or_end(s, j + 1)) break;
        if (d == '#' && j > i && is_blank(s[j - 1])) break;
        if (in_flow && (d == ',' || d == '[' || d == ']' || d == '{' || d == '}')) break;
        ++j;
    }
    return j;
}

}  // namespace

std::string located(const Mark& mark, std::string_view message) {
    if (mark.line <= 0) return std::string(message);
    return fmt::format("line {}, column {}: {}", mark.line, mark.column, message);
}

EventStream::EventStream(std::string_view text) : reflow_(text.empty() ? std::string_view("\n") : text) {
    // libfyaml takes an empty input for no input at all; an empty stream is a valid one.
    if (!start_parser()) error_ = "cannot start the YAML parser";
}

EventStream::~EventStream() { stop_parser(); }

bool EventStream::start_parser() {
    stop_parser();
    fy_diag_cfg diag_cfg;
    fy_diag_cfg_default(&diag_cfg);
    diag_cfg.fp = nullptr;
    diag_cfg.output_fn = discard_output;
    diag_cfg.level = FYET_ERROR;
    diag_ = fy_diag_create(&diag_cfg);
    if (diag_) fy_diag_set_collect_errors(diag_, true);

    fy_parse_cfg cfg{};
    // A document without a %YAML directive is YAML 1.2, whose core schema the typing follows.
    cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE);
    cfg.diag = diag_;
    parser_ = fy_parser_create(&cfg);
    if (parser_ && fy_parser_set_input_callback(parser_, this, &EventStream::supply) != 0) stop_parser();
    fed_ = 0;
    fed_at_event_ = 0;
    allowed_until_ = 0;
    trip_ = Trip::None;
    return parser_ != nullptr;
}

void EventStream::stop_parser() {
    if (parser_) fy_parser_destroy(parser_);
    if (diag_) fy_diag_destroy(diag_);
    parser_ = nullptr;
    diag_ = nullptr;
}

ssize_t EventStream::supply(void* self, void* buf, std::size_t count) {
    return static_cast<EventStream*>(self)->supply(static_cast<char*>(buf), count);
}

// A tripped guard ends the input: libfyaml spins on a read error.
ssize_t EventStream::supply(char* buf, std::size_t count) {
    if (trip_ != Trip::None) return 0;
    // A replay reads no further than the run it repeats, which the guard has already passed.
    if (!replaying_ && fed_ > std::max(fed_at_event_, allowed_until_) + kLookAhead) {
        inspect();
        if (trip_ != Trip::None) return 0;
    }
    std::string_view in = reflow_.text();
    std::size_t n = std::min({count, kChunk, in.size() - fed_});
    std::memcpy(buf, in.data() + fed_, n);
    fed_ += n;
    return static_cast<ssize_t>(n);
}

EventStream::Nesting EventStream::nesting_now() const {
    Nesting nesting;
    for (auto it = frames_.rbegin(); it != frames_.rend() && it->flow; ++it) ++nesting.flow_levels;
    if (nesting.flow_levels < frames_.size())
        nesting.block_column = frames_[frames_.size() - nesting.flow_levels - 1].column;
    return nesting;
}

// The parser has read far past the last node it gave out. What stands there decides: a flow
// collection is reflowed, one long scalar may go on, anything else is refused.
void EventStream::inspect() {
    std::string_view s = reflow_.text();
    const Nesting nesting = nesting_now();
    const bool in_flow = nesting.flow_levels > 0;
    const int block = nesting.block_column;
    std::size_t i = handed_ ? reflow_.offset_of(last_end_) : 0;
    for (int tokens = 0;; ++tokens) {
        i = skip_space(s, i);
        if (i >= s.size()) {
            allowed_until_ = s.size();
            return;
        }
        const char c = s[i];
        if (c == '[' || c == '{') {
            trip_ = Trip::Stall;
            stall_at_ = i;
            return;
        }
        if (tokens == kMaxLeadingTokens) break;
        if (c == ',' || c == ']' || c == '}' || ((c == '-' || c == '?' || c == ':') && blank_or_end(s, i + 1)) ||
            (c == ':' && in_flow)) {
            ++i;
        } else if ((c == '&' || c == '!') && !blank_or_end(s, i + 1)) {
            while (i < s.size() && !blank_or_end(s, i)) ++i;
        } else if ((c == '-' || c == '.') && at_line_start(s, i) &&
                   (s.substr(i, 3) == "---" || s.substr(i, 3) == "...") && blank_or_end(s, i + 3)) {
            i += 3;
        } else if (c == '%' && at_line_start(s, i)) {
            i = skip_to_line_end(s, i);
        } else {
            std::size_t end = skip_scalar(s, i, in_flow, block);
            if (end >= fed_ || fed_ - end <= kLookAhead) {
                allowed_until_ = end;
                return;
            }
            break;
        }
    }
    trip_ = Trip::Refuse;
    trip_error_ = look_ahead_error(i);
}

std::string EventStream::look_ahead_error(std::size_t offset) const {
    return located(mark_at(reflow_.original(reflow_.position_of(offset))),
                   fmt::format("this node needs more than {} KiB of look-ahead to read", kLookAhead >> 10));
}

fy_event* EventStream::pull() {
    fy_event* event = fy_parser_parse(parser_);
    if (event && trip_ != Trip::None) {
        fy_parser_event_free(parser_, event);
        return nullptr;
    }
    if (event) fed_at_event_ = fed_;
    return event;
}

// Breaks the collection the parser stalled on and reads up to where it was again.
bool EventStream::reflow_and_replay() {
    const Nesting nesting = nesting_now();
    const auto indent = static_cast<std::size_t>(nesting.block_column + 1);
    if (++reflows_ > kMaxReflows || indent > kMaxReflowIndent ||
        !reflow_.break_collection(stall_at_, nesting.flow_levels, indent)) {
        error_ = look_ahead_error(stall_at_);
        return false;
    }
    if (!start_parser()) {
        error_ = "cannot start the YAML parser";
        return false;
    }
    replaying_ = true;
    for (std::size_t i = 0; i < handed_; ++i) {
        fy_event* event = pull();
        if (!event) {
            error_ = parser_error();
            if (error_.empty()) error_ = "invalid YAML";
            break;
        }
        fy_parser_event_free(parser_, event);
    }
    replaying_ = false;
    return error_.empty();
}

EventStream::Event EventStream::next() {
    while (parser_ && error_.empty()) {
        fy_event* event = pull();
        if (!event && trip_ == Trip::Stall) {
            if (!reflow_and_replay()) break;
            continue;
        }
        if (!event) {
            error_ = trip_ == Trip::Refuse ? trip_error_ : parser_error();
            break;
        }
        if (!take(event)) {
            fy_parser_event_free(parser_, event);
            break;
        }
        return Event(event, EventDeleter{parser_});
    }
    return Event(nullptr, EventDeleter{parser_});
}

std::string EventStream::parser_error() const {
    if (!fy_parser_get_stream_error(parser_)) return {};
    void* iter = nullptr;
    while (fy_diag_error* e = diag_ ? fy_diag_errors_iterate(diag_, &iter) : nullptr) {
        if (e->type < FYET_ERROR || !e->msg) continue;
        if (e->line <= 0) return e->msg;
        return located(mark_at(reflow_.original(TextPos{e->line - 1, e->column - 1})), e->msg);
    }
    return "invalid YAML";
}

// Notes what an event handed out tells the guard and the checks of a reflowed text.
bool EventStream::take(fy_event* event) {
    ++handed_;
    if (const fy_mark* end = fy_event_end_mark(event)) {
        TextPos p{end->line, end->column};
        if (p.line > last_end_.line || (p.line == last_end_.line && p.column > last_end_.column)) last_end_ = p;
    }
    if (reflow_.changed() && !breaks_kept(event)) return false;
    switch (event->type) {
        case FYET_SEQUENCE_START:
        case FYET_MAPPING_START: {
            const fy_mark* start = fy_event_start_mark(event);
            frames_.push_back(Frame{fy_event_get_node_style(event) == FYNS_FLOW, start ? start->column : 0});
            break;
        }
        case FYET_SEQUENCE_END:
        case FYET_MAPPING_END:
            if (!frames_.empty()) frames_.pop_back();
            break;
        default: break;
    }
    return true;
}

// A break is only white space between entries of a flow collection: it must fall inside one,
// and inside no token. Anything else means the text was misread; it is refused, not guessed.
bool EventStream::breaks_kept(fy_event* event) {
    const std::vector<int>& lines = reflow_.inserted_lines();
    auto refuse = [&](int line) {
        error_ = located(mark_at(reflow_.original(TextPos{line, 0})),
                         "a long flow collection here must be written over several lines");
        return false;
    };
    if (const fy_mark* start = fy_event_start_mark(event)) {
        while (next_check_ < lines.size() && lines[next_check_] <= start->line) {
            if (frames_.empty() || !frames_.back().flow) return refuse(lines[next_check_]);
            ++next_check_;
        }
    }
    for (fy_token* token :
         {fy_event_get_token(event), fy_event_get_anchor_token(event), fy_event_get_tag_token(event)}) {
        if (!token) continue;
        const fy_mark* from = fy_token_start_mark(token);
        const fy_mark* to = fy_token_end_mark(token);
        if (!from || !to || to->line <= from->line) continue;
        auto inside = std::upper_bound(lines.begin(), lines.end(), from->line);
        if (inside != lines.end() && *inside <= to->line) return refuse(*inside);
    }
    return true;
}

Mark EventStream::mark_at(TextPos pos) const { return Mark{pos.line + 1, pos.column + 1}; }

Mark EventStream::node_mark(fy_event* event) const {
    Mark best;
    auto before = [](const Mark& a, const Mark& b) {
        return a.line < b.line || (a.line == b.line && a.column < b.column);
    };
    auto mark_of = [&](const fy_mark* m) {
        if (!m) return Mark{};
        return mark_at(reflow_.original(TextPos{m->line, m->column}));
    };
    auto consider = [&](fy_token* token) {
        if (!token) return;
        Mark m = mark_of(fy_token_start_mark(token));
        if (m.line > 0 && (best.line <= 0 || before(m, best))) best = m;
    };
    consider(fy_event_get_anchor_token(event));
    consider(fy_event_get_tag_token(event));
    fy_token* main = fy_event_get_token(event);
    Mark content = mark_of(main ? fy_token_start_mark(main) : nullptr);
    // The content's mark is past the opening quote or the alias's star.
    bool quoted = event->type == FYET_SCALAR && (fy_token_scalar_style(main) == FYSS_SINGLE_QUOTED ||
                                                 fy_token_scalar_style(main) == FYSS_DOUBLE_QUOTED);
    if (content.line > 0 && content.column > 1 && (quoted || event->type == FYET_ALIAS)) --content.column;
    if (content.line > 0 && (best.line <= 0 || before(content, best))) best = content;
    return best;
}

std::string_view token_text(fy_token* token) {
    if (!token) return {};
    size_t len = 0;
    const char* text = fy_token_get_text(token, &len);
    if (!text) return {};
    return {text, len};
}

std::string short_tag(fy_token* tag) {
    std::string_view resolved = token_text(tag);
    size_t handle_len = 0;
    size_t suffix_len = 0;
    const char* handle_ptr = fy_tag_token_handle(tag, &handle_len);
    const char* suffix_ptr = fy_tag_token_suffix(tag, &suffix_len);
    std::string_view handle = handle_ptr ? std::string_view(handle_ptr, handle_len) : std::string_view();
    std::string_view suffix = suffix_ptr ? std::string_view(suffix_ptr, suffix_len) : std::string_view();
    if (handle == "!!" && resolved.starts_with(kCoreTagPrefix) && resolved.substr(kCoreTagPrefix.size()) == suffix) {
        return fmt::format("!!{}", suffix);
    }
    if (handle == "!" && resolved.size() == suffix.size() + 1 && resolved.starts_with('!') &&
        resolved.substr(1) == suffix) {
        return fmt::format("!{}", suffix);
    }
    return fmt::format("!<{}>", resolved);
}

}  // namespace velq::yaml::detail
