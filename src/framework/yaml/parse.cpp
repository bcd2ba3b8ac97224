#include <cstddef>
#include <span>
#include <spanstream>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "framework/yaml/detail.hpp"
#include "framework/yaml/yaml.hpp"

namespace velq::yaml {
namespace {

// Deeper documents, and alias expansions beyond this many bytes, are refused: every alias is a
// full copy of its anchor, so a small document could otherwise take gigabytes (many aliases of
// one long string) or grow exponentially (aliases of aliases). Each copied node counts its own
// size as well as its text, so many small nodes count too.
constexpr std::size_t kMaxDepth = 1024;
constexpr std::size_t kMaxAliasBytes = 32u << 20;

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

struct BuildError {
    YAML::Mark mark;
    std::string message;
};

struct Shape {
    std::size_t depth = 1;
    // What a copy takes in memory: every node and its text.
    std::size_t bytes = 0;
};

Shape shape_of(const Value& v) {
    Shape s;
    s.bytes = sizeof(Value) + v.scalar_text().size();
    std::size_t child_depth = 0;
    auto add = [&](const Value& child) {
        Shape c = shape_of(child);
        s.bytes += c.bytes;
        child_depth = std::max(child_depth, c.depth);
    };
    for (const auto& item : v.items()) add(item);
    for (const auto& e : v.entries()) {
        add(e.key);
        add(e.value);
    }
    s.depth += child_depth;
    return s;
}

// Identity of a scalar key for the duplicate check: equal typed values collide.
std::optional<std::string> key_identity(const Value& key) {
    switch (key.kind()) {
        case Kind::Null: return std::string("n");
        case Kind::Bool: return std::string(*key.as_bool() ? "b1" : "b0");
        case Kind::Int:
            if (auto n = key.as_int()) return fmt::format("i{}", *n);
            return "I" + key.scalar_text();
        case Kind::Float:
            if (auto d = key.as_float()) return "f" + detail::canonical_float(*d);
            return "F" + key.scalar_text();
        case Kind::String: return "s" + key.scalar_text();
        default: return std::nullopt;
    }
}

class Builder final : public YAML::EventHandler {
public:
    explicit Builder(std::string_view source) : source_(source) {
        // Stream positions do not count a byte-order mark.
        if (source_.starts_with("\xEF\xBB\xBF")) source_.remove_prefix(3);
    }

    std::optional<Value> take_root() { return std::move(root_); }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { complete(Value::null(), anchor, mark); }

    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        if (open_.contains(anchor)) throw BuildError{mark, "alias refers to a node that contains it"};
        auto it = anchors_.find(anchor);
        if (it == anchors_.end()) throw BuildError{mark, "alias to an unknown anchor"};
        expanded_bytes_ += it->second.shape.bytes;
        if (expanded_bytes_ > kMaxAliasBytes) {
            throw BuildError{mark, fmt::format("aliases expand to more than {} MiB", kMaxAliasBytes >> 20)};
        }
        if (stack_.size() + it->second.shape.depth > kMaxDepth) {
            throw BuildError{mark, "document nested too deeply"};
        }
        complete(Value(it->second.value), 0, mark);
    }

    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& text) override {
        complete(typed_scalar(mark, tag, text), anchor, mark);
    }

    void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        check_collection_tag(mark, tag, "seq");
        open(Value::sequence(), anchor, mark);
    }

    void OnSequenceEnd() override { close(); }

    void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        check_collection_tag(mark, tag, "map");
        open(Value::mapping(), anchor, mark);
    }

    void OnMapEnd() override { close(); }

private:
    struct Frame {
        Value value;
        YAML::anchor_t anchor = 0;
        YAML::Mark mark;
        std::optional<Value> key;
        YAML::Mark key_mark;
        std::unordered_set<std::string> keys;
    };

    struct Anchored {
        Value value;
        Shape shape;
    };

    // Whether the scalar at `mark` is written in quotes, looking past its tag and anchor.
    bool quoted_at(const YAML::Mark& mark) const {
        if (mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= source_.size()) return false;
        std::size_t i = static_cast<std::size_t>(mark.pos);
        while (i < source_.size()) {
            char c = source_[i];
            if (c == '!' || c == '&') {
                while (i < source_.size() && source_[i] != ' ' && source_[i] != '\t' && source_[i] != '\n' &&
                       source_[i] != '\r') {
                    ++i;
                }
            } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++i;
            } else if (c == '#') {
                while (i < source_.size() && source_[i] != '\n') ++i;
            } else {
                return c == '"' || c == '\'';
            }
        }
        return false;
    }

    Value typed_scalar(const YAML::Mark& mark, const std::string& tag, const std::string& text) {
        if (tag == "?") return Value::plain(text);
        if (tag == "!") return Value::string(text);
        if (tag.starts_with(kCoreTagPrefix)) {
            std::string_view name = std::string_view(tag).substr(kCoreTagPrefix.size());
            if (name == "str") return Value::string(text);
            Kind as_plain = resolve_plain(text);
            if (name == "null" && as_plain == Kind::Null) return Value::null();
            if (name == "bool" && as_plain == Kind::Bool) return Value::plain(text);
            if (name == "int" && as_plain == Kind::Int) return Value::plain(text);
            if (name == "float" && (as_plain == Kind::Float || as_plain == Kind::Int)) {
                Value v = Value::plain(text);
                if (as_plain == Kind::Int) {
                    auto d = v.as_float();
                    return Value::floating(d.value_or(0.0));
                }
                return v;
            }
            if (name == "null" || name == "bool" || name == "int" || name == "float" || name == "seq" ||
                name == "map") {
                throw BuildError{mark, fmt::format("value does not fit its tag !!{}", name)};
            }
        }
        // Any other tag: the value as it would be without the tag.
        return quoted_at(mark) ? Value::string(text) : Value::plain(text);
    }

    static void check_collection_tag(const YAML::Mark& mark, const std::string& tag, std::string_view kind) {
        if (!tag.starts_with(kCoreTagPrefix)) return;
        std::string_view name = std::string_view(tag).substr(kCoreTagPrefix.size());
        if (name == kind) return;
        if (name == "str" || name == "null" || name == "bool" || name == "int" || name == "float" || name == "seq" ||
            name == "map") {
            throw BuildError{mark, fmt::format("value does not fit its tag !!{}", name)};
        }
    }

    void open(Value value, YAML::anchor_t anchor, const YAML::Mark& mark) {
        if (stack_.size() + 1 > kMaxDepth) throw BuildError{mark, "document nested too deeply"};
        if (anchor != 0) open_.insert(anchor);
        stack_.push_back(Frame{std::move(value), anchor, mark, std::nullopt, {}, {}});
    }

    void close() {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        if (frame.anchor != 0) open_.erase(frame.anchor);
        complete(std::move(frame.value), frame.anchor, frame.mark);
    }

    void complete(Value value, YAML::anchor_t anchor, const YAML::Mark& mark) {
        if (anchor != 0) anchors_[anchor] = Anchored{value, shape_of(value)};
        if (stack_.empty()) {
            if (!root_) root_ = std::move(value);
            return;
        }
        Frame& parent = stack_.back();
        if (parent.value.is_seq()) {
            parent.value.items().push_back(std::move(value));
            return;
        }
        if (!parent.key) {
            parent.key = std::move(value);
            parent.key_mark = mark;
            return;
        }
        if (auto id = key_identity(*parent.key)) {
            if (!parent.keys.insert(std::move(*id)).second) {
                throw BuildError{parent.key_mark, "duplicate mapping key"};
            }
        }
        parent.value.entries().push_back(Entry{std::move(*parent.key), std::move(value)});
        parent.key.reset();
    }

    std::string_view source_;
    std::vector<Frame> stack_;
    std::optional<Value> root_;
    std::unordered_map<YAML::anchor_t, Anchored> anchors_;
    std::unordered_set<YAML::anchor_t> open_;
    std::size_t expanded_bytes_ = 0;
};

std::string located(const YAML::Mark& mark, std::string_view message) {
    if (mark.is_null()) return std::string(message);
    return fmt::format("line {}, column {}: {}", mark.line + 1, mark.column + 1, message);
}

}  // namespace

std::expected<Value, std::string> parse(std::string_view text) {
    std::ispanstream in(std::span<const char>(text.data(), text.size()));
    Builder builder(text);
    try {
        YAML::Parser parser(in);
        parser.HandleNextDocument(builder);
    } catch (const BuildError& e) {
        return std::unexpected(located(e.mark, e.message));
    } catch (const YAML::Exception& e) {
        return std::unexpected(located(e.mark, e.msg));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return builder.take_root().value_or(Value::null());
}

}  // namespace velq::yaml
