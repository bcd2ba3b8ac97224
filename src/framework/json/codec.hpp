#pragma once
// Typed reading and writing of the program's JSON records.
//
// One description per record (a table of fields, see `Record` and `field`) drives every form:
//   - reading from a node, from JSON text (`read_text`) or from a parsed value (`read_value`):
//     fields found by exact key, unknown keys skipped, strict types and integer ranges, absent
//     or null optional fields empty, the positional array form, records nested in either form;
//     a field key repeated in one object is refused (only text can repeat a key: a parsed value
//     has already kept the last one);
//   - writing compact text (`write_text`): keys in declaration order, every field present, an
//     empty optional as null;
//   - writing a value (`write_value`): an object whose keys come out in ascending byte order.
//
// Failure texts, one wording everywhere; reads from text add " at line L column C":
//   missing field `code`
//   duplicate field `code`
//   invalid type: string "200", expected u32
//   invalid value: integer `4294967296`, expected u32
//   invalid length 2, expected struct DecodedEnvelope with 3 elements
//   invalid length 4, expected fewer elements in array
//   unknown variant `Global`, expected one of `smart`, `global`, `advanced`
// Text errors come from `parse` ("trailing characters at line 1 column 5", ...).
//
// Include this header from implementation files; record headers need only value_fwd.hpp.

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/json/node.hpp"
#include "framework/json/value.hpp"

namespace velq::json {

struct Failure {
    std::string message;
    Pos at;

    // The message, with " at line L column C" when the position is known.
    std::string text() const;
};

// What a node is, as failure texts name it: null, boolean `true`, integer `5`,
// floating point `1.5`, string "a", sequence, map.
std::string describe(const Node& node);

// Each fills the failure and returns false, so a reader can `return fail_...(...)`.
bool fail(Failure& f, std::string message, Pos at);
bool fail_type(Failure& f, const Node& got, std::string_view expected);
bool fail_value(Failure& f, const Node& got, std::string_view expected);
bool fail_length(Failure& f, std::size_t length, std::string_view expected, Pos at);
bool fail_missing(Failure& f, std::string_view key, Pos at);
bool fail_duplicate(Failure& f, std::string_view key, Pos at);
bool fail_variant(Failure& f, std::string_view got, std::span<const std::string_view> names, Pos at);

template <class T>
struct Tag {};

// Codec<T>: may_be_absent, expected(), read(node, out, failure), write(text, v), to_value(v).
template <class T>
struct Codec;

template <>
struct Codec<bool> {
    static constexpr bool may_be_absent = false;
    static std::string expected() { return "a boolean"; }
    static bool read(const Node& n, bool& out, Failure& f);
    static void write(std::string& out, bool v) { out.append(v ? "true" : "false"); }
    static Value to_value(bool v);
};

template <>
struct Codec<std::string> {
    static constexpr bool may_be_absent = false;
    static std::string expected() { return "a string"; }
    static bool read(const Node& n, std::string& out, Failure& f);
    static void write(std::string& out, const std::string& v) { write_string(out, v); }
    static Value to_value(const std::string& v);
};

template <>
struct Codec<double> {
    static constexpr bool may_be_absent = false;
    static std::string expected() { return "f64"; }
    // Any number; an integer becomes the nearest double.
    static bool read(const Node& n, double& out, Failure& f);
    static void write(std::string& out, double v) { write_double(out, v); }
    static Value to_value(double v);
};

// Any JSON value, null included, taken unchanged.
template <>
struct Codec<Value> {
    static constexpr bool may_be_absent = false;
    static std::string expected() { return "any valid JSON value"; }
    static bool read(const Node& n, Value& out, Failure& f);
    static void write(std::string& out, const Value& v);
    static Value to_value(const Value& v);
};

template <class I>
constexpr std::string_view integer_name() {
    if constexpr (std::is_signed_v<I>) {
        if constexpr (sizeof(I) == 1) return "i8";
        else if constexpr (sizeof(I) == 2) return "i16";
        else if constexpr (sizeof(I) == 4) return "i32";
        else return "i64";
    } else {
        if constexpr (sizeof(I) == 1) return "u8";
        else if constexpr (sizeof(I) == 2) return "u16";
        else if constexpr (sizeof(I) == 4) return "u32";
        else return "u64";
    }
}

// Only a number written without fraction or exponent, within the type's range.
template <class I>
requires(std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char>) struct Codec<I> {
    static constexpr bool may_be_absent = false;
    static std::string expected() { return std::string(integer_name<I>()); }
    static bool read(const Node& n, I& out, Failure& f) {
        if (n.kind == Node::Kind::PosInt) {
            if (n.pos_int <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
                out = static_cast<I>(n.pos_int);
                return true;
            }
            return fail_value(f, n, integer_name<I>());
        }
        if (n.kind == Node::Kind::NegInt) {
            if constexpr (std::is_signed_v<I>) {
                if (n.neg_int >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
                    out = static_cast<I>(n.neg_int);
                    return true;
                }
            }
            return fail_value(f, n, integer_name<I>());
        }
        return fail_type(f, n, integer_name<I>());
    }
    static void write(std::string& out, I v) {
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, end);
    }
    static Value to_value(I v) { return Value(v); }
};

// Absent or null reads as empty; written as null when empty.
template <class T>
struct Codec<std::optional<T>> {
    static constexpr bool may_be_absent = true;
    static std::string expected() { return Codec<T>::expected(); }
    static bool read(const Node& n, std::optional<T>& out, Failure& f) {
        if (n.kind == Node::Kind::Null) {
            out.reset();
            return true;
        }
        T v{};
        if (!Codec<T>::read(n, v, f)) return false;
        out = std::move(v);
        return true;
    }
    static void write(std::string& out, const std::optional<T>& v) {
        if (v) Codec<T>::write(out, *v);
        else out.append("null");
    }
    static Value to_value(const std::optional<T>& v) { return v ? Codec<T>::to_value(*v) : Value(nullptr); }
};

// Only an array; the list keeps its order.
template <class T>
struct Codec<std::vector<T>> {
    static constexpr bool may_be_absent = false;
    static std::string expected() { return "a sequence"; }
    static bool read(const Node& n, std::vector<T>& out, Failure& f) {
        if (n.kind != Node::Kind::Array) return fail_type(f, n, expected());
        out.clear();
        out.reserve(n.items.size());
        for (const Node& item : n.items) {
            T v{};
            if (!Codec<T>::read(item, v, f)) return false;
            out.push_back(std::move(v));
        }
        return true;
    }
    static void write(std::string& out, const std::vector<T>& v) {
        out.push_back('[');
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out.push_back(',');
            Codec<T>::write(out, v[i]);
        }
        out.push_back(']');
    }
    static Value to_value(const std::vector<T>& v) {
        Value a = Value::array();
        for (const T& e : v) a.push_back(Codec<T>::to_value(e));
        return a;
    }
};

// Only an object; a key given twice keeps its last value. Written in key order.
template <class T>
struct Codec<std::map<std::string, T>> {
    static constexpr bool may_be_absent = false;
    static std::string expected() { return "a map"; }
    static bool read(const Node& n, std::map<std::string, T>& out, Failure& f) {
        if (n.kind != Node::Kind::Object) return fail_type(f, n, expected());
        out.clear();
        for (const Member& m : n.members) {
            T v{};
            if (!Codec<T>::read(m.value, v, f)) return false;
            out.insert_or_assign(m.key, std::move(v));
        }
        return true;
    }
    static void write(std::string& out, const std::map<std::string, T>& v) {
        out.push_back('{');
        bool first = true;
        for (const auto& [k, e] : v) {
            if (!first) out.push_back(',');
            first = false;
            write_string(out, k);
            out.push_back(':');
            Codec<T>::write(out, e);
        }
        out.push_back('}');
    }
    static Value to_value(const std::map<std::string, T>& v) {
        Value o = Value::object();
        for (const auto& [k, e] : v) o[k] = Codec<T>::to_value(e);
        return o;
    }
};

// ---- records -------------------------------------------------------------------------------

template <class R>
struct Field {
    std::string_view key;
    bool may_be_absent;
    bool (*read)(const Node&, R&, Failure&);
    void (*write)(std::string&, const R&);
    Value (*to_value)(const R&);
};

template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
    using Class = C;
    using Type = T;
};

// The field of member M under `key`, e.g. field<&DecodedEnvelope::code>("code").
template <auto M>
constexpr Field<typename MemberOf<decltype(M)>::Class> field(std::string_view key) {
    using R = typename MemberOf<decltype(M)>::Class;
    using T = typename MemberOf<decltype(M)>::Type;
    return Field<R>{
        key,
        Codec<T>::may_be_absent,
        [](const Node& n, R& r, Failure& f) { return Codec<T>::read(n, r.*M, f); },
        [](std::string& out, const R& r) { Codec<T>::write(out, r.*M); },
        [](const R& r) { return Codec<T>::to_value(r.*M); },
    };
}

inline constexpr std::size_t kAllFields = static_cast<std::size_t>(-1);

template <class R>
struct Record {
    std::string_view name;  // as failure texts name it: "struct {name}"
    std::span<const Field<R>> fields;
    // How many leading elements the positional form must give; the rest may be left off.
    std::size_t required_elements = kAllFields;
};

// A record type R is described by `json_record(Tag<R>)`, found by argument-dependent lookup
// and returning `const Record<R>&`.
template <class R>
concept Described = requires {
    { json_record(Tag<R>{}) } -> std::convertible_to<const Record<R>&>;
};

std::string positional_expectation(std::string_view name, std::size_t fields);

template <class R>
bool read_record(const Record<R>& rec, const Node& n, R& out, Failure& f) {
    const std::size_t count = rec.fields.size();
    if (n.kind == Node::Kind::Object) {
        std::uint64_t seen = 0;  // one bit per field
        if (count > 64) return fail(f, "record " + std::string(rec.name) + " has more than 64 fields", n.end);
        for (const Member& m : n.members) {
            std::size_t i = 0;
            while (i < count && rec.fields[i].key != m.key) ++i;
            if (i == count) continue;
            if (seen & (std::uint64_t{1} << i)) return fail_duplicate(f, m.key, m.key_end);
            seen |= std::uint64_t{1} << i;
            if (!rec.fields[i].read(m.value, out, f)) return false;
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (!(seen & (std::uint64_t{1} << i)) && !rec.fields[i].may_be_absent) {
                return fail_missing(f, rec.fields[i].key, n.end);
            }
        }
        return true;
    }
    if (n.kind == Node::Kind::Array) {
        const std::size_t len = n.items.size();
        for (std::size_t i = 0; i < len && i < count; ++i) {
            if (!rec.fields[i].read(n.items[i], out, f)) return false;
        }
        const std::size_t required = rec.required_elements < count ? rec.required_elements : count;
        if (len < required) return fail_length(f, len, positional_expectation(rec.name, count), n.end);
        if (len > count) return fail_length(f, len, "fewer elements in array", n.end);
        return true;
    }
    return fail_type(f, n, "struct " + std::string(rec.name));
}

template <class R>
void write_record(const Record<R>& rec, std::string& out, const R& r) {
    out.push_back('{');
    for (std::size_t i = 0; i < rec.fields.size(); ++i) {
        if (i) out.push_back(',');
        write_string(out, rec.fields[i].key);
        out.push_back(':');
        rec.fields[i].write(out, r);
    }
    out.push_back('}');
}

template <class R>
Value record_to_value(const Record<R>& rec, const R& r) {
    Value o = Value::object();
    for (const Field<R>& fd : rec.fields) o[std::string(fd.key)] = fd.to_value(r);
    return o;
}

template <Described R>
struct Codec<R> {
    static constexpr bool may_be_absent = false;
    static const Record<R>& description() { return json_record(Tag<R>{}); }
    static std::string expected() { return "struct " + std::string(description().name); }
    static bool read(const Node& n, R& out, Failure& f) { return read_record(description(), n, out, f); }
    static void write(std::string& out, const R& r) { write_record(description(), out, r); }
    static Value to_value(const R& r) { return record_to_value(description(), r); }
};

// ---- enumerations without data -------------------------------------------------------------

// Names of an enumeration's values, in the order of the values (0, 1, ...).
template <class E>
struct Variants {
    std::string_view name;
    std::span<const std::string_view> names;
};

// An enumeration E is described by `json_variants(Tag<E>)` returning `const Variants<E>&`.
template <class E>
concept Enumerated = std::is_enum_v<E> && requires {
    { json_variants(Tag<E>{}) } -> std::convertible_to<const Variants<E>&>;
};

// The index of the name equal to `name` byte for byte, else the unknown-variant failure.
bool variant_from_str(std::string_view name, std::span<const std::string_view> names, std::size_t& index, Failure& f,
                      Pos at = {});

// A string holding a name, or an object of exactly one key (a name) whose value is null.
bool read_variant(const Node& n, std::span<const std::string_view> names, std::size_t& index, Failure& f);

template <Enumerated E>
struct Codec<E> {
    static constexpr bool may_be_absent = false;
    static const Variants<E>& description() { return json_variants(Tag<E>{}); }
    static std::string expected() { return "enum " + std::string(description().name); }
    static std::string_view name(E v) { return description().names[static_cast<std::size_t>(v)]; }
    static bool read(const Node& n, E& out, Failure& f) {
        std::size_t index = 0;
        if (!read_variant(n, description().names, index, f)) return false;
        out = static_cast<E>(index);
        return true;
    }
    static void write(std::string& out, E v) { write_string(out, name(v)); }
    static Value to_value(E v) { return Value(std::string(name(v))); }
};

// ---- entry points --------------------------------------------------------------------------

template <class T>
std::expected<T, std::string> read_node(const Node& n) {
    T out{};
    Failure f;
    if (!Codec<T>::read(n, out, f)) return std::unexpected(f.text());
    return out;
}

// Straight from text: a field key repeated in one object is refused.
template <class T>
std::expected<T, std::string> read_text(std::string_view text) {
    auto node = parse(text);
    if (!node) return std::unexpected(std::move(node.error()));
    return read_node<T>(*node);
}

// From a parsed value, in which a repeated key has already kept its last value.
template <class T>
std::expected<T, std::string> read_value(const Value& v) {
    return read_node<T>(to_node(v));
}

template <class T>
std::string write_text(const T& v) {
    std::string out;
    Codec<T>::write(out, v);
    return out;
}

template <class T>
Value write_value(const T& v) {
    return Codec<T>::to_value(v);
}

}  // namespace velq::json
