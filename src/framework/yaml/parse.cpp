#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "framework/yaml/detail.hpp"
#include "framework/yaml/events.hpp"
#include "framework/yaml/yaml.hpp"

namespace velq::yaml {
namespace {

using detail::EventStream;
using detail::Mark;

// A small document must not take a large amount of memory or time. Deeper documents are
// refused. An alias is a full copy of its anchored node, so every alias's copy (and what is
// kept to find an anchored node again) is charged to one budget: many aliases of one long
// string, or aliases of aliases, would otherwise take gigabytes. Each copied node counts its
// own size as well as its text, so many small nodes count too. Anchored nodes themselves are
// not copied; an alias copies its node from where it stands in the tree being built.
constexpr std::size_t kMaxDepth = 1024;
constexpr std::size_t kMaxAliasBytes = 32u << 20;
// Nodes built in all, copies included. Real subscriptions build thousands to a few hundred
// thousand (20,000 proxies of 15 keys are about 600,000); at roughly 150 bytes a node the
// tree stays under about 200 MB, where a 64 MiB download of `[0,0,…]` would build 32 million.
constexpr std::size_t kMaxNodes = 1'000'000;

struct BuildError {
    Mark mark;
    std::string message;
};

struct Shape {
    std::size_t depth = 1;
    std::size_t nodes = 1;
    // What a copy takes in memory: every node and its text.
    std::size_t bytes = sizeof(Value);
};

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
        case Kind::Timestamp: return "t" + key.scalar_text();
        case Kind::String: return "s" + key.scalar_text();
        default: return std::nullopt;
    }
}

// Whether two keys collide in the duplicate check: whether their identities are equal, without
// building them for the common case. Identities of different kinds never match (each kind has
// its own prefix), and a string's identity is its text. The core's library also takes two
// scalar keys of the same text for one ("1" and '1').
bool same_key(const Value& a, const Value& b) {
    if (a.is_scalar() && b.is_scalar() && a.scalar_text() == b.scalar_text() && !a.is_null() && !b.is_null()) {
        return true;
    }
    if (a.kind() != b.kind()) return false;
    if (a.kind() == Kind::String) return a.scalar_text() == b.scalar_text();
    auto id = key_identity(a);
    return id && *id == key_identity(b);
}

// Builds the tree of one document from its events.
class Builder {
public:
    // Feeds one node event; answers true once the root node is complete.
    bool feed(const yaml_event_t& event) {
        switch (event.type) {
            case YAML_SCALAR_EVENT: scalar(event); break;
            case YAML_ALIAS_EVENT: alias(event); break;
            case YAML_SEQUENCE_START_EVENT: open(event, Value::sequence()); break;
            case YAML_MAPPING_START_EVENT: open(event, Value::mapping()); break;
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT: close(); break;
            default: break;
        }
        return root_.has_value();
    }

    Value take_root() { return std::move(root_).value_or(Value::null()); }

private:
    enum class Slot : std::uint8_t { item, key, value };
    // One step from a collection to a child: a sequence index, or a mapping entry's key or value.
    struct Step {
        std::uint32_t index;
        Slot slot;
        friend bool operator==(const Step&, const Step&) = default;
    };

    struct Frame {
        Value value;
        std::string anchor;
        std::uint64_t anchor_serial = 0;
        Mark mark;
        std::optional<Value> key;
        Mark key_mark;
        // Identities of the keys taken, once the mapping has kLinearKeys of them.
        std::unordered_set<std::string> keys;
        bool keys_hashed = false;
        Shape shape;
    };

    struct Anchored {
        std::uint64_t serial = 0;
        bool open = true;
        // Where the node stands, from the root down.
        std::vector<Step> path;
        Shape shape;
    };

    void scalar(const yaml_event_t& event) {
        const std::string_view text = detail::scalar_text(event);
        const Mark mark = detail::mark_of(event.start_mark);
        const bool plain = event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        Value v = typed_scalar(mark, detail::tag_of(event), plain, text);
        count_nodes(1, mark);
        Shape shape;
        shape.bytes += text.size();
        complete(std::move(v), shape, std::string(detail::anchor_of(event)), next_serial(event), mark);
    }

    void alias(const yaml_event_t& event) {
        const Mark mark = detail::mark_of(event.start_mark);
        const std::string name(detail::as_text(event.data.alias.anchor));
        auto it = anchors_.find(name);
        if (it == anchors_.end()) throw BuildError{mark, "alias to an unknown anchor"};
        const Anchored& target = it->second;
        if (target.open) throw BuildError{mark, "alias refers to a node that contains it"};
        charge_copy(target.shape.bytes, mark);
        count_nodes(target.shape.nodes, mark);
        if (stack_.size() + target.shape.depth > kMaxDepth) throw BuildError{mark, "document nested too deeply"};
        Value copy = locate(target.path);
        complete(std::move(copy), target.shape, {}, 0, mark);
    }

    // A tag on a collection is kept; the core's library reads the collection as it is.
    void open(const yaml_event_t& event, Value value) {
        const Mark mark = detail::mark_of(event.start_mark);
        if (const std::string_view tag = detail::tag_of(event); !tag.empty()) value.set_tag(detail::short_tag(tag));
        if (stack_.size() + 1 > kMaxDepth) throw BuildError{mark, "document nested too deeply"};
        count_nodes(1, mark);
        Frame frame{std::move(value),
                    std::string(detail::anchor_of(event)),
                    next_serial(event),
                    mark,
                    std::nullopt,
                    {},
                    {},
                    false,
                    Shape{}};
        if (!frame.anchor.empty()) anchors_[frame.anchor] = Anchored{frame.anchor_serial, true, {}, {}};
        stack_.push_back(std::move(frame));
    }

    void close() {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        complete(std::move(frame.value), frame.shape, std::move(frame.anchor), frame.anchor_serial, frame.mark);
    }

    std::uint64_t next_serial(const yaml_event_t& event) { return detail::anchor_of(event).empty() ? 0 : ++serial_; }
    void count_nodes(std::size_t n, const Mark& mark) {
        nodes_ += n;
        if (nodes_ > kMaxNodes) throw BuildError{mark, fmt::format("document has more than {} nodes", kMaxNodes)};
    }

    void charge_copy(std::size_t bytes, const Mark& mark) {
        copied_bytes_ += bytes;
        if (copied_bytes_ > kMaxAliasBytes) {
            throw BuildError{mark, fmt::format("aliases expand to more than {} MiB", kMaxAliasBytes >> 20)};
        }
    }

    // What the core's library makes of a scalar: a tag it resolves must fit the text (a float
    // tag takes an integer too), any other tag but "!" makes a string of the text.
    static Value typed_scalar(const Mark& mark, std::string_view tag, bool plain, std::string_view text) {
        std::string s(text);
        if (tag.empty() || tag == "!") {
            Value v = plain ? Value::plain(std::move(s)) : Value::string(std::move(s));
            if (!tag.empty()) v.set_tag("!");
            return v;
        }
        const std::string name = detail::short_tag(tag);
        Value v = plain ? Value::plain_string(s) : Value::string(s);
        const Kind resolved = resolve_plain(s);
        const auto fits = [&](std::string_view wanted, Kind kind) { return name == wanted && resolved == kind; };
        if (fits("!!null", Kind::Null) || fits("!!bool", Kind::Bool) || fits("!!int", Kind::Int) ||
            fits("!!float", Kind::Float) || fits("!!timestamp", Kind::Timestamp)) {
            v = Value::plain(std::move(s));
        } else if (name == "!!float" && resolved == Kind::Int && detail::plain_int(s)) {
            // Only an integer of 64 bits signed: the core's library takes no larger one as a float.
            v = Value::floating(Value::plain(std::move(s)).as_float().value_or(0.0));
        } else if (name == "!!null" || name == "!!bool" || name == "!!int" || name == "!!float" ||
                   name == "!!timestamp") {
            throw BuildError{mark, fmt::format("value does not fit its tag {}", name)};
        } else if (name == "!!binary" && !detail::binary_bytes(s)) {
            throw BuildError{mark, "a !!binary value must be base64"};
        }
        v.set_tag(name);
        return v;
    }

    // The slot that the node being built under `frame` goes into.
    static Step open_slot(const Frame& frame) {
        if (frame.value.is_seq()) return Step{static_cast<std::uint32_t>(frame.value.items().size()), Slot::item};
        return Step{static_cast<std::uint32_t>(frame.value.entries().size()), frame.key ? Slot::value : Slot::key};
    }

    static const Value& child(const Value& parent, const Step& step) {
        if (step.slot == Slot::item) return parent.items()[step.index];
        const Entry& entry = parent.entries()[step.index];
        return step.slot == Slot::key ? entry.key : entry.value;
    }

    // The completed node at `path`: down the open frames while the path follows them, then
    // down completed children (a key still waiting for its value is one of them).
    const Value& locate(const std::vector<Step>& path) const {
        std::size_t depth = 0;
        while (depth + 1 < stack_.size() && depth < path.size() && path[depth] == open_slot(stack_[depth])) ++depth;
        if (depth == path.size()) return stack_[depth].value;
        const Frame& frame = stack_[depth];
        const Step& step = path[depth];
        const Value* node = nullptr;
        if (step.slot == Slot::key && step.index == frame.value.entries().size()) {
            node = &*frame.key;
        } else {
            node = &child(frame.value, step);
        }
        for (std::size_t i = depth + 1; i < path.size(); ++i) node = &child(*node, path[i]);
        return *node;
    }

    void complete(Value value, const Shape& shape, std::string anchor, std::uint64_t serial, const Mark& mark) {
        // A node anchored again inside this one is the name's latest definition.
        if (!anchor.empty()) {
            if (auto it = anchors_.find(anchor); it == anchors_.end() || it->second.serial <= serial) {
                Anchored anchored{serial, false, {}, shape};
                anchored.path.reserve(stack_.size());
                for (const Frame& frame : stack_) anchored.path.push_back(open_slot(frame));
                charge_copy(anchored.path.size() * sizeof(Step), mark);
                anchors_[anchor] = std::move(anchored);
            }
        }
        if (stack_.empty()) {
            root_ = std::move(value);
            return;
        }
        Frame& parent = stack_.back();
        parent.shape.nodes += shape.nodes;
        parent.shape.bytes += shape.bytes;
        parent.shape.depth = std::max(parent.shape.depth, shape.depth + 1);
        if (parent.value.is_seq()) {
            parent.value.items().push_back(std::move(value));
            return;
        }
        if (!parent.key) {
            // The core's library keeps a mapping in a Go map, which cannot take one as a key.
            if (!value.is_scalar()) throw BuildError{mark, "a mapping key must be a scalar"};
            parent.key = std::move(value);
            parent.key_mark = mark;
            return;
        }
        check_new_key(parent);
        // A mapping of a document has a few entries or more (a proxy's fields): room for four
        // at once spares the reallocations, and the moves of entries, of growing from one.
        if (parent.value.entries().empty()) parent.value.entries().reserve(4);
        parent.value.entries().emplace_back(std::move(*parent.key), std::move(value));
        parent.key.reset();
    }

    // A mapping's keys are few (a proxy's fields): compared with the entries directly, they need
    // no identity string and no hash node each. A longer mapping hashes them, staying linear.
    static constexpr std::size_t kLinearKeys = 16;

    static void check_new_key(Frame& parent) {
        const Value& key = *parent.key;
        const std::vector<Entry>& entries = parent.value.entries();
        if (entries.size() < kLinearKeys) {
            for (const Entry& e : entries) {
                if (same_key(e.key, key)) throw BuildError{parent.key_mark, "duplicate mapping key"};
            }
            return;
        }
        if (!parent.keys_hashed) {
            for (const Entry& e : entries) {
                if (auto id = key_identity(e.key)) parent.keys.insert(std::move(*id));
            }
            parent.keys_hashed = true;
        }
        if (auto id = key_identity(key)) {
            if (!parent.keys.insert(std::move(*id)).second) throw BuildError{parent.key_mark, "duplicate mapping key"};
        }
    }

    std::vector<Frame> stack_;
    std::optional<Value> root_;
    std::unordered_map<std::string, Anchored> anchors_;
    std::uint64_t serial_ = 0;
    std::size_t nodes_ = 0;
    std::size_t copied_bytes_ = 0;
};

struct Read {
    Value root;
    // False when the text holds no document at all (only comments or blank lines).
    bool document = false;
};

std::expected<Read, std::string> read_document(std::string_view text, bool single) {
    EventStream events(text);
    Builder builder;
    Read read;
    bool in_document = false;
    try {
        while (const yaml_event_t* event = events.next()) {
            switch (event->type) {
                case YAML_DOCUMENT_START_EVENT:
                    if (read.document) return std::unexpected(std::string("more than one YAML document in the text"));
                    in_document = true;
                    read.document = true;
                    break;
                case YAML_DOCUMENT_END_EVENT:
                    in_document = false;
                    // Only the first document counts; what follows is read only to refuse it.
                    if (!single) {
                        read.root = builder.take_root();
                        return read;
                    }
                    break;
                case YAML_STREAM_END_EVENT: read.root = builder.take_root(); return read;
                default:
                    if (in_document) builder.feed(*event);
                    break;
            }
        }
    } catch (const BuildError& e) {
        return std::unexpected(detail::located(e.mark, e.message));
    }
    return std::unexpected(events.error().empty() ? std::string("invalid YAML") : events.error());
}

std::expected<Value, std::string> root_of(std::expected<Read, std::string> read) {
    if (!read) return std::unexpected(std::move(read.error()));
    return std::move(read->root);
}

// Paths of the nulls below `v` that stood as a word; nodes under a key that is no scalar have
// none.
void collect_null_words(const Value& v, Path& path, std::vector<Path>& found) {
    if (v.is_null() && !v.scalar_text().empty()) found.push_back(path);
    for (std::size_t i = 0; i < v.items().size(); ++i) {
        path.emplace_back(i);
        collect_null_words(v.items()[i], path, found);
        path.pop_back();
    }
    for (const Entry& e : v.entries()) {
        if (!e.key.is_scalar()) continue;
        path.emplace_back(e.key.scalar_text());
        collect_null_words(e.value, path, found);
        path.pop_back();
    }
}

}  // namespace

std::expected<Value, std::string> parse(std::string_view text) { return root_of(read_document(text, false)); }

std::expected<Value, std::string> parse_single_document(std::string_view text) {
    return root_of(read_document(text, true));
}

std::expected<std::optional<std::vector<Path>>, std::string> null_word_paths(std::string_view text) {
    auto read = read_document(text, false);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!read->document) return std::nullopt;
    std::vector<Path> found;
    Path path;
    collect_null_words(read->root, path, found);
    return found;
}

}  // namespace velq::yaml
