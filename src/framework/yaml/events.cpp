#include "framework/yaml/events.hpp"

#include <fmt/format.h>

namespace velq::yaml::detail {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// Errors are collected, not printed.
void discard_output(fy_diag*, void*, const char*, size_t) {}

Mark mark_of(const fy_mark* m) {
    if (!m) return {};
    return Mark{m->input_pos, m->line + 1, m->column + 1};
}

}  // namespace

std::string located(const Mark& mark, std::string_view message) {
    if (mark.line <= 0) return std::string(message);
    return fmt::format("line {}, column {}: {}", mark.line, mark.column, message);
}

EventStream::EventStream(std::string_view text) : text_(text) {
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
    // libfyaml takes an empty input for no input at all; an empty stream is a valid one.
    static constexpr char kEmpty[] = "\n";
    if (parser_ &&
        fy_parser_set_string(parser_, text.empty() ? kEmpty : text.data(), text.empty() ? 1 : text.size()) != 0) {
        fy_parser_destroy(parser_);
        parser_ = nullptr;
    }
    if (!parser_) error_ = "cannot start the YAML parser";
}

EventStream::~EventStream() {
    if (parser_) fy_parser_destroy(parser_);
    if (diag_) fy_diag_destroy(diag_);
}

EventStream::Event EventStream::next() {
    if (!parser_ || !error_.empty()) return Event(nullptr, EventDeleter{parser_});
    Event event(fy_parser_parse(parser_), EventDeleter{parser_});
    if (!event && fy_parser_get_stream_error(parser_)) {
        void* iter = nullptr;
        while (fy_diag_error* e = diag_ ? fy_diag_errors_iterate(diag_, &iter) : nullptr) {
            if (e->type < FYET_ERROR || !e->msg) continue;
            error_ = located(Mark{0, e->line, e->column}, e->msg);
            break;
        }
        if (error_.empty()) error_ = "invalid YAML";
    }
    return event;
}

Mark EventStream::node_mark(fy_event* event) const {
    Mark best;
    auto consider = [&](fy_token* token) {
        if (!token) return;
        Mark m = mark_of(fy_token_start_mark(token));
        if (m.line > 0 && (best.line <= 0 || m.pos < best.pos)) best = m;
    };
    consider(fy_event_get_anchor_token(event));
    consider(fy_event_get_tag_token(event));
    fy_token* main = fy_event_get_token(event);
    Mark content = mark_of(main ? fy_token_start_mark(main) : nullptr);
    // The content's mark is past the opening quote or the alias's star.
    if (content.line > 0 && content.pos > 0 && content.column > 1 && content.pos <= text_.size()) {
        char before = text_[content.pos - 1];
        bool quoted = event->type == FYET_SCALAR && (fy_token_scalar_style(main) == FYSS_SINGLE_QUOTED ||
                                                     fy_token_scalar_style(main) == FYSS_DOUBLE_QUOTED);
        if ((quoted && (before == '"' || before == '\'')) || (event->type == FYET_ALIAS && before == '*')) {
            --content.pos;
            --content.column;
        }
    }
    if (content.line > 0 && (best.line <= 0 || content.pos < best.pos)) best = content;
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
