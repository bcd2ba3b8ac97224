#include "framework/yaml/events.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace velq::yaml::detail {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

}  // namespace

std::string located(const Mark& mark, std::string_view message) {
    if (mark.line <= 0) return std::string(message);
    return fmt::format("line {}, column {}: {}", mark.line, mark.column, message);
}

Mark mark_of(const yaml_mark_t& mark) {
    return Mark{static_cast<int>(mark.line) + 1, static_cast<int>(mark.column) + 1};
}

EventStream::EventStream(std::string_view text) : text_(text) {
    // libyaml's marks do not count a byte-order mark.
    if (text.starts_with("\xEF\xBB\xBF")) cursor_byte_ = 3;
    if (!yaml_parser_initialize(&parser_)) {
        error_ = "cannot start the YAML parser";
        done_ = true;
        return;
    }
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

EventStream::~EventStream() {
    if (live_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
}

const yaml_event_t* EventStream::next() {
    if (live_) yaml_event_delete(&event_);
    live_ = false;
    if (done_) return nullptr;
    if (!yaml_parser_parse(&parser_, &event_)) {
        done_ = true;
        std::string reason = parser_.problem ? parser_.problem : "invalid YAML";
        if (parser_.context) reason = fmt::format("{} {}", parser_.context, reason);
        error_ = located(mark_of(parser_.problem_mark), reason);
        return nullptr;
    }
    live_ = true;
    // The core's library reads YAML 1.1 only; libyaml takes a %YAML 1.2 directive as well.
    if (event_.type == YAML_DOCUMENT_START_EVENT) {
        const yaml_version_directive_t* version = event_.data.document_start.version_directive;
        if (version && (version->major != 1 || version->minor != 1)) {
            done_ = true;
            error_ = located(mark_of(event_.start_mark), "found incompatible YAML document");
            return nullptr;
        }
    }
    if (event_.type == YAML_STREAM_END_EVENT) done_ = true;
    if (!escapes_known(event_) || !tag_spaced_from_comma(event_)) {
        done_ = true;
        return nullptr;
    }
    return &event_;
}

std::size_t EventStream::byte_offset(std::size_t char_index) {
    while (cursor_char_ < char_index && cursor_byte_ < text_.size()) {
        const auto lead = static_cast<unsigned char>(text_[cursor_byte_]);
        cursor_byte_ += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        ++cursor_char_;
    }
    return std::min(cursor_byte_, text_.size());
}

// libyaml takes the escape "\/" of YAML 1.2, which the core's library refuses.
bool EventStream::escapes_known(const yaml_event_t& event) {
    if (event.type != YAML_SCALAR_EVENT || event.data.scalar.style != YAML_DOUBLE_QUOTED_SCALAR_STYLE) return true;
    const std::size_t from = byte_offset(event.start_mark.index);
    const std::string_view source = text_.substr(from, byte_offset(event.end_mark.index) - from);
    for (std::size_t i = 0; i + 1 < source.size(); ++i) {
        if (source[i] != '\\') continue;
        if (source[i + 1] == '/') {
            yaml_mark_t at = event.start_mark;
            for (std::size_t k = 0; k < i; ++k) {
                if (source[k] == '\n') {
                    ++at.line;
                    at.column = 0;
                } else if ((static_cast<unsigned char>(source[k]) & 0xC0) != 0x80) {
                    ++at.column;
                }
            }
            error_ = located(mark_of(at), "found unknown escape character");
            return false;
        }
        ++i;
    }
    return true;
}

// In a flow collection libyaml ends a tag at a ',' ("[!!str, z]": an empty string, then "z"),
// where the core's library reads the ',' as part of the tag and tags the next node with it (or
// refuses the text). What the two read apart is refused. Such a tag is the last property of an
// empty scalar, which ends where the tag does.
bool EventStream::tag_spaced_from_comma(const yaml_event_t& event) {
    if (event.type != YAML_SCALAR_EVENT || event.data.scalar.tag == nullptr || event.data.scalar.length != 0) {
        return true;
    }
    const std::size_t start = byte_offset(event.start_mark.index);
    const std::size_t end = byte_offset(event.end_mark.index);
    if (end >= text_.size() || text_[end] != ',') return true;
    // The last property before the ',': a tag, or an anchor ("[!!str &a, z]" reads alike).
    std::size_t first = end;
    while (first > start && std::string_view(" \t\r\n").find(text_[first - 1]) == std::string_view::npos) --first;
    if (text_[first] != '!') return true;
    error_ = located(mark_of(event.end_mark), "did not find expected whitespace between a tag and ','");
    return false;
}

std::string short_tag(std::string_view tag) {
    if (tag.starts_with(kCoreTagPrefix)) return fmt::format("!!{}", tag.substr(kCoreTagPrefix.size()));
    if (tag.starts_with('!')) return std::string(tag);
    return fmt::format("!<{}>", tag);
}

std::string_view anchor_of(const yaml_event_t& event) {
    switch (event.type) {
        case YAML_SCALAR_EVENT: return as_text(event.data.scalar.anchor);
        case YAML_SEQUENCE_START_EVENT: return as_text(event.data.sequence_start.anchor);
        case YAML_MAPPING_START_EVENT: return as_text(event.data.mapping_start.anchor);
        default: return {};
    }
}

std::string_view tag_of(const yaml_event_t& event) {
    switch (event.type) {
        case YAML_SCALAR_EVENT: return as_text(event.data.scalar.tag);
        case YAML_SEQUENCE_START_EVENT: return as_text(event.data.sequence_start.tag);
        case YAML_MAPPING_START_EVENT: return as_text(event.data.mapping_start.tag);
        default: return {};
    }
}

}  // namespace velq::yaml::detail
