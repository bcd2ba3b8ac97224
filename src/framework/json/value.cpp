/*
 * Moves JSON between three forms: text, the library's generic Value, and the Node tree that the
 * typed readers walk. parse_value hands ValueBuild to the shared text parser as a set of static
 * hooks, so the value is assembled directly while the text is read. to_node and from_node each
 * copy a finished tree recursively, one call per element, so their depth follows the nesting of
 * the data. dump turns a value back into text.
 */
#include "framework/json/value.hpp"

#include "framework/json/text_parser.hpp"

namespace velq::json {
namespace {

// The value form, built as it is read: no positions and no second pass.
struct ValueBuild {
    using Out = Value;
    static Value null(Pos) { return Value(nullptr); }
    static Value boolean(bool b, Pos) { return Value(b); }
    // Unsigned and signed integers stay separate library types, which is how to_node can later
    // tell them apart.
    static Value pos_int(std::uint64_t v, Pos) { return Value(v); }
    static Value neg_int(std::int64_t v, Pos) { return Value(v); }
    static Value floating(double v, Pos) { return Value(v); }
    static Value string(std::string text, Pos) { return Value(std::move(text)); }
    static Value array() { return Value::array(); }
    static Value object() { return Value::object(); }
    // get_ref reaches the stored vector without copying it and throws if the value holds another
    // type, so the target must come from array().
    static void push(Value& array, Value item) { array.get_ref<Value::array_t&>().push_back(std::move(item)); }
    static void member(Value& object, std::string key, Pos, Value value) {
        // A repeated key keeps its last value.
        object.get_ref<Value::object_t&>().insert_or_assign(std::move(key), std::move(value));
    }
    static void end(Value&, Pos) {}
};

}  // namespace

Node to_node(const Value& v) {
    Node n;
    switch (v.type()) {
        case Value::value_t::null:
        // Both leave the node as default construction made it.
        case Value::value_t::discarded: break;
        case Value::value_t::boolean:
            n.kind = Node::Kind::Bool;
            n.boolean = v.get<bool>();
            break;
        case Value::value_t::number_unsigned:
            n.kind = Node::Kind::PosInt;
            n.pos_int = v.get<std::uint64_t>();
            break;
        case Value::value_t::number_integer: {
            const auto i = v.get<std::int64_t>();
            // A signed value may still be non-negative, as Value(5) built from an int is. It
            // becomes PosInt 5, while -5 becomes NegInt, so NegInt here means below zero.
            if (i >= 0) {
                n.kind = Node::Kind::PosInt;
                n.pos_int = static_cast<std::uint64_t>(i);
            } else {
                n.kind = Node::Kind::NegInt;
                n.neg_int = i;
            }
            break;
        }
        case Value::value_t::number_float:
            n.kind = Node::Kind::Float;
            n.number = v.get<double>();
            break;
        case Value::value_t::string:
            n.kind = Node::Kind::String;
            n.text = v.get_ref<const std::string&>();
            break;
        case Value::value_t::array:
        case Value::value_t::binary:
            n.kind = Node::Kind::Array;
            // Binary data shares this case but is no array to the library. Its bytes become
            // numbers, so 01 FF gives the items 1 and 255, and from_node then returns a plain
            // array.
            if (v.is_array()) {
                n.items.reserve(v.size());
                for (const Value& e : v) n.items.push_back(to_node(e));
            } else {
                for (auto byte : v.get_binary()) {
                    Node b;
                    b.kind = Node::Kind::PosInt;
                    b.pos_int = byte;
                    n.items.push_back(std::move(b));
                }
            }
            break;
        case Value::value_t::object:
            n.kind = Node::Kind::Object;
            n.members.reserve(v.size());
            for (const auto& [key, e] : v.items()) n.members.push_back(Member{key, Pos{}, to_node(e)});
            break;
    }
    return n;
}

Value from_node(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null: return Value(nullptr);
        case Node::Kind::Bool: return Value(n.boolean);
        case Node::Kind::PosInt: return Value(n.pos_int);
        case Node::Kind::NegInt: return Value(n.neg_int);
        case Node::Kind::Float: return Value(n.number);
        case Node::Kind::String: return Value(n.text);
        case Node::Kind::Array: {
            Value a = Value::array();
            for (const Node& e : n.items) a.push_back(from_node(e));
            return a;
        }
        case Node::Kind::Object: {
            Value o = Value::object();
            // operator[] creates a missing key or finds the existing one, so members a=1, a=2
            // leave a=2.
            for (const Member& m : n.members) o[m.key] = from_node(m.value);
            return o;
        }
    }
    // Reached only when kind holds none of the enumerators above.
    return Value(nullptr);
}

std::expected<Value, std::string> parse_value(std::string_view text) { return detail::parse_text<ValueBuild>(text); }

// Indent -1 selects the one-line form, and false keeps non-ASCII characters as UTF-8. The
// library's default handler would throw on invalid UTF-8.
std::string dump(const Value& value) { return value.dump(-1, ' ', false, Value::error_handler_t::replace); }

}  // namespace velq::json
