// Questions about a YAML text that the typed Value cannot answer, asked of the parser's events.

#include "framework/yaml/events.hpp"
#include "framework/yaml/yaml.hpp"

namespace velq::yaml {
namespace {

// Records the path of every null written as a word while it follows the document's nesting.
class NullWordScan {
public:
    std::vector<Path> found;

    void feed(fy_event* event) {
        switch (event->type) {
            case FYET_SCALAR: scalar(event); break;
            case FYET_ALIAS:
                if (in_key_position()) stack_.back().key.reset();
                node_done();
                break;
            case FYET_SEQUENCE_START: open(false); break;
            case FYET_MAPPING_START: open(true); break;
            case FYET_SEQUENCE_END:
            case FYET_MAPPING_END: close(); break;
            default: break;
        }
    }

private:
    struct Frame {
        bool is_map = false;
        // False inside a key that is itself a collection, and below a key that is no scalar.
        bool addressable = true;
        bool want_key = true;
        std::optional<std::string> key;
        std::size_t index = 0;
    };

    void scalar(fy_event* event) {
        fy_token* token = fy_event_get_token(event);
        std::string_view text = detail::token_text(token);
        if (in_key_position()) {
            stack_.back().key = std::string(text);
        } else if (child_addressable() && is_null_word(event, token, text)) {
            found.push_back(child_path());
        }
        node_done();
    }

    // An untagged plain null other than the empty one.
    static bool is_null_word(fy_event* event, fy_token* token, std::string_view text) {
        if (fy_event_get_tag_token(event) || fy_token_scalar_style(token) != FYSS_PLAIN) return false;
        return text == "~" || text == "null" || text == "Null" || text == "NULL";
    }

    bool in_key_position() const { return !stack_.empty() && stack_.back().is_map && stack_.back().want_key; }

    // Whether the node that starts now (as a value) has a path.
    bool child_addressable() const {
        if (stack_.empty()) return true;
        const Frame& parent = stack_.back();
        return parent.addressable && (!parent.is_map || parent.key.has_value());
    }

    Path child_path() const {
        Path path;
        for (const Frame& frame : stack_) {
            if (frame.is_map) {
                path.emplace_back(*frame.key);
            } else {
                path.emplace_back(frame.index);
            }
        }
        return path;
    }

    void open(bool is_map) {
        Frame frame;
        frame.is_map = is_map;
        if (in_key_position()) {
            frame.addressable = false;
            stack_.back().key.reset();
        } else {
            frame.addressable = child_addressable();
        }
        stack_.push_back(std::move(frame));
    }

    void close() {
        if (!stack_.empty()) stack_.pop_back();
        node_done();
    }

    void node_done() {
        if (stack_.empty()) return;
        Frame& parent = stack_.back();
        if (parent.is_map) {
            parent.want_key = !parent.want_key;
        } else {
            ++parent.index;
        }
    }

    std::vector<Frame> stack_;
};

}  // namespace

std::expected<std::optional<std::vector<Path>>, std::string> null_word_paths(std::string_view text) {
    detail::EventStream events(text);
    NullWordScan scan;
    bool in_document = false;
    while (auto event = events.next()) {
        switch (event->type) {
            case FYET_DOCUMENT_START: in_document = true; break;
            // Only the first document counts.
            case FYET_DOCUMENT_END: return std::move(scan.found);
            case FYET_STREAM_END: return std::nullopt;
            default:
                if (in_document) scan.feed(event.get());
                break;
        }
    }
    return std::unexpected(events.error().empty() ? std::string("invalid YAML") : events.error());
}

}  // namespace velq::yaml
