// Questions about a YAML text that the typed Value cannot answer, asked of the parser's events.

#include <span>
#include <spanstream>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include "framework/yaml/yaml.hpp"

namespace velq::yaml {
namespace {

// Sees the events of a document and keeps nothing.
class IgnoreEvents final : public YAML::EventHandler {
public:
    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

bool has_second_document(std::string_view text) {
    std::ispanstream in(std::span<const char>(text.data(), text.size()));
    IgnoreEvents ignore;
    try {
        YAML::Parser parser(in);
        if (!parser.HandleNextDocument(ignore)) return false;
        return parser.HandleNextDocument(ignore);
    } catch (const std::exception&) {
        // The first document parsed already; anything unreadable after it is more than one
        // document's worth of text.
        return true;
    }
}

// Records the path of every null written as a word while it follows the document's nesting.
class NullWordScan final : public YAML::EventHandler {
public:
    explicit NullWordScan(std::string_view source) : source_(source) {}

    std::vector<Path> found;

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t) override {
        if (in_key_position()) {
            stack_.back().key.reset();
        } else if (child_addressable() && is_null_word(mark)) {
            found.push_back(child_path());
        }
        node_done();
    }
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {
        if (in_key_position()) stack_.back().key.reset();
        node_done();
    }
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string& value) override {
        if (in_key_position()) stack_.back().key = value;
        node_done();
    }
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
        open(false);
    }
    void OnSequenceEnd() override { close(); }
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
        open(true);
    }
    void OnMapEnd() override { close(); }

private:
    struct Frame {
        bool is_map = false;
        // False inside a key that is itself a collection, and below a key that is no scalar.
        bool addressable = true;
        bool want_key = true;
        std::optional<std::string> key;
        std::size_t index = 0;
    };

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

    // An empty node's mark points at the next token; a written null points at the word.
    bool is_null_word(const YAML::Mark& mark) const {
        if (mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= source_.size()) return false;
        std::string_view rest = source_.substr(static_cast<std::size_t>(mark.pos));
        for (std::string_view word : {"~", "null", "Null", "NULL"}) {
            if (!rest.starts_with(word)) continue;
            if (rest.size() == word.size()) return true;
            char next = rest[word.size()];
            if (std::string_view(" \t\r\n,]}#").find(next) != std::string_view::npos) return true;
        }
        return false;
    }

    std::string_view source_;
    std::vector<Frame> stack_;
};

}  // namespace

std::expected<Value, std::string> parse_single_document(std::string_view text) {
    auto doc = parse(text);
    if (!doc) return std::unexpected(doc.error());
    if (has_second_document(text)) return std::unexpected(std::string("more than one YAML document in the text"));
    return doc;
}

std::expected<std::optional<std::vector<Path>>, std::string> null_word_paths(std::string_view text) {
    std::ispanstream in(std::span<const char>(text.data(), text.size()));
    NullWordScan scan(text);
    try {
        YAML::Parser parser(in);
        if (!parser.HandleNextDocument(scan)) return std::nullopt;
    } catch (const YAML::Exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return std::move(scan.found);
}

}  // namespace velq::yaml
