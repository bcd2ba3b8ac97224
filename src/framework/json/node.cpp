/*
 * Turns JSON text into a tree of nodes with positions, and writes strings and floating-point
 * numbers back as JSON. For reading, NodeBuild is handed to the shared parser, which calls its
 * functions as it finishes each piece: a container is created empty, filled through push or
 * member, and closed through end. The writers append to the caller's string, so a nested record
 * can be written into one buffer.
 */
#include "framework/json/node.hpp"

#include <charconv>
#include <cmath>

#include "framework/json/text_parser.hpp"
#include "framework/text.hpp"

namespace velq::json {
namespace {

// The node form: every member in source order, repeated keys included, with positions.
struct NodeBuild {
    using Out = Node;
    // Fills in only the kind and the end; the field that carries the value keeps its default until
    // the function for that kind sets it.
    static Node scalar(Node::Kind kind, Pos end) {
        Node n;
        n.kind = kind;
        n.end = end;
        return n;
    }
    static Node null(Pos end) { return scalar(Node::Kind::Null, end); }
    static Node boolean(bool b, Pos end) {
        Node n = scalar(Node::Kind::Bool, end);
        n.boolean = b;
        return n;
    }
    static Node pos_int(std::uint64_t v, Pos end) {
        Node n = scalar(Node::Kind::PosInt, end);
        n.pos_int = v;
        return n;
    }
    static Node neg_int(std::int64_t v, Pos end) {
        Node n = scalar(Node::Kind::NegInt, end);
        n.neg_int = v;
        return n;
    }
    static Node floating(double v, Pos end) {
        Node n = scalar(Node::Kind::Float, end);
        n.number = v;
        return n;
    }
    static Node string(std::string text, Pos end) {
        Node n = scalar(Node::Kind::String, end);
        n.text = std::move(text);
        return n;
    }
    // The closing bracket has not been read yet, so the position stays unknown until end stores
    // it.
    static Node array() { return scalar(Node::Kind::Array, Pos{}); }
    static Node object() { return scalar(Node::Kind::Object, Pos{}); }
    static void push(Node& array, Node item) { array.items.push_back(std::move(item)); }
    // The key's own end is kept beside the value's, so a repeated or unknown name can be reported
    // at the key.
    static void member(Node& object, std::string key, Pos key_end, Node value) {
        object.members.push_back(Member{std::move(key), key_end, std::move(value)});
    }
    static void end(Node& container, Pos end) { container.end = end; }
};

}  // namespace

std::expected<Node, std::string> parse(std::string_view text) { return detail::parse_text<NodeBuild>(text); }

void write_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c >= 0x80) {
            const std::size_t len = text::utf8_sequence_length(text, i);
            if (len == 0) {
                // These three bytes are U+FFFD in UTF-8. Only one input byte is skipped, so valid
                // text right after a broken byte is still kept.
                out.append("\xEF\xBF\xBD");
                ++i;
            } else {
                out.append(text.data() + i, len);
                i += len;
            }
            continue;
        }
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                if (c < 0x20) {
                    out.append("\\u00");
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

void write_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    char buf[64];
    // Without a format or precision, to_chars gives the shortest text that reads back to the same
    // double. That takes at most 24 characters, so the buffer cannot run out.
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string_view s(buf, static_cast<std::size_t>(ptr - buf));
    out.append(s);
    // A bare integer would read back as an integer; keep the float visible.
    if (s.find_first_of(".eEn") == std::string_view::npos) out.append(".0");
}

}  // namespace velq::json
