#include "framework/yaml/yaml.hpp"
#include "framework/yaml/detail.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

namespace velq::yaml {
namespace detail {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

template <typename Pred>
bool all_of(std::string_view s, Pred pred) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!pred(c)) return false;
    }
    return true;
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
    for (auto w : words) {
        if (s == w) return true;
    }
    return false;
}

std::string_view skip_sign(std::string_view s) {
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    return s;
}

}  // namespace

bool is_core_int(std::string_view s) {
    if (s.starts_with("0o")) return all_of(s.substr(2), is_octal);
    if (s.starts_with("0x")) return all_of(s.substr(2), is_hex);
    return all_of(skip_sign(s), is_digit);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? | [-+]?\.(inf|Inf|INF) | \.(nan|NaN|NAN)
bool is_core_float(std::string_view s) {
    std::string_view t = skip_sign(s);
    // Each of these words is four characters starting with '.': others need no comparing.
    if (t.size() == 4 && t[0] == '.') {
        if (t.size() == s.size() && one_of(s, {".nan", ".NaN", ".NAN"})) return true;
        if (one_of(t, {".inf", ".Inf", ".INF"})) return true;
    }
    std::size_t i = 0;
    std::size_t int_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++int_digits;
    std::size_t frac_digits = 0;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_digit(t[i])) ++i, ++frac_digits;
        if (int_digits == 0 && frac_digits == 0) return false;
    } else if (int_digits == 0) {
        return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
        std::size_t exp_digits = 0;
        while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == t.size();
}

bool wider_reader_may_type(std::string_view plain) {
    if (plain == "<<" || resolve_plain(plain) != Kind::String) return true;
    const char first = plain.front();
    if (first == '.') return plain.size() > 1 && is_digit(plain[1]);
    if (!is_digit(first) && first != '-' && first != '+') return false;
    // A date or a time starts with a four-digit year.
    if (plain.size() > 4 && all_of(plain.substr(0, 4), is_digit) && plain[4] == '-') return true;
    std::string digits;
    for (char c : plain) {
        if (c != '_') digits += c;
    }
    const std::string_view number = skip_sign(digits);
    if (number.size() > 2 && number[0] == '0') {
        const std::string_view rest = number.substr(2);
        switch (number[1]) {
            case 'x':
            case 'X': return all_of(rest, is_hex);
            case 'o':
            case 'O': return all_of(rest, is_octal);
            case 'b':
            case 'B': return all_of(rest, [](char c) { return c == '0' || c == '1'; });
            default: break;
        }
    }
    return all_of(number, is_digit) || is_core_float(number);
}

namespace {

std::optional<std::int64_t> parse_core_int(std::string_view s) {
    int base = 10;
    bool negative = false;
    if (s.starts_with("0o")) {
        base = 8;
        s.remove_prefix(2);
    } else if (s.starts_with("0x")) {
        base = 16;
        s.remove_prefix(2);
    } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > max + 1) return std::nullopt;
        return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::optional<double> parse_core_float(std::string_view s) {
    if (one_of(s, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
    bool negative = !s.empty() && s[0] == '-';
    std::string_view t = skip_sign(s);
    if (one_of(t, {".inf", ".Inf", ".INF"})) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    double d = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    if (end != t.data() + t.size()) return std::nullopt;
    // Out of range still gives the nearest representable value.
    if (ec != std::errc{} && ec != std::errc::result_out_of_range) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        d = std::strtod(std::string(t).c_str(), nullptr);
    }
    return negative ? -d : d;
}

}  // namespace

std::string canonical_float(double d) {
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
    std::string s = fmt::format("{}", d);
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

}  // namespace detail

using namespace detail;

Kind resolve_plain(std::string_view text) {
    if (text.empty()) return Kind::Null;
    // The first character tells which words the text could be: a word of one kind is then
    // compared with that kind's words only, and most plain scalars (names, addresses, types)
    // are strings found so without comparing any. A number starts with a digit, a sign or '.'.
    switch (text.front()) {
        case '~': return text.size() == 1 ? Kind::Null : Kind::String;
        case 'n':
        case 'N': return one_of(text, {"null", "Null", "NULL"}) ? Kind::Null : Kind::String;
        case 't':
        case 'T':
        case 'f':
        case 'F': return one_of(text, {"true", "True", "TRUE", "false", "False", "FALSE"}) ? Kind::Bool : Kind::String;
        case '+':
        case '-':
        case '.': break;
        default:
            if (!is_digit(text.front())) return Kind::String;
            break;
    }
    if (is_core_int(text)) return Kind::Int;
    if (is_core_float(text)) return Kind::Float;
    return Kind::String;
}

Value Value::null() { return Value{}; }

Value Value::boolean(bool b) {
    Value v;
    v.kind_ = Kind::Bool;
    v.text_ = b ? "true" : "false";
    return v;
}

Value Value::integer(std::int64_t n) {
    Value v;
    v.kind_ = Kind::Int;
    v.text_ = fmt::format("{}", n);
    return v;
}

Value Value::floating(double d) {
    Value v;
    v.kind_ = Kind::Float;
    v.text_ = canonical_float(d);
    return v;
}

Value Value::string(std::string s, Style style) {
    Value v;
    v.kind_ = Kind::String;
    v.style_ = style;
    v.text_ = std::move(s);
    return v;
}

Value Value::plain(std::string text) {
    Value v;
    v.kind_ = resolve_plain(text);
    v.from_plain_ = true;
    v.text_ = std::move(text);
    return v;
}

Value Value::sequence(std::vector<Value> items) {
    Value v;
    v.kind_ = Kind::Sequence;
    v.items_ = std::move(items);
    return v;
}

Value Value::mapping(std::vector<Entry> entries) {
    Value v;
    v.kind_ = Kind::Mapping;
    v.entries_ = std::move(entries);
    return v;
}

std::optional<std::string> Value::as_string() const {
    if (kind_ != Kind::String) return std::nullopt;
    return text_;
}

std::optional<bool> Value::as_bool() const {
    if (kind_ != Kind::Bool) return std::nullopt;
    return text_[0] == 't' || text_[0] == 'T';
}

std::optional<std::int64_t> Value::as_int() const {
    if (kind_ != Kind::Int) return std::nullopt;
    return parse_core_int(text_);
}

std::optional<double> Value::as_float() const {
    if (kind_ == Kind::Float) {
        // A float tag on integer text keeps that text.
        if (is_core_int(text_)) {
            if (auto n = parse_core_int(text_)) return static_cast<double>(*n);
            return parse_core_float(text_);
        }
        return parse_core_float(text_);
    }
    if (kind_ == Kind::Int) {
        if (auto n = parse_core_int(text_)) return static_cast<double>(*n);
        return parse_core_float(text_);
    }
    return std::nullopt;
}

const Value* Value::get(std::string_view key) const {
    for (const auto& e : entries_) {
        if (e.key.kind_ == Kind::String && e.key.text_ == key) return &e.value;
    }
    return nullptr;
}

Value* Value::get(std::string_view key) { return const_cast<Value*>(static_cast<const Value&>(*this).get(key)); }

std::size_t Value::size() const {
    if (kind_ == Kind::Sequence) return items_.size();
    if (kind_ == Kind::Mapping) return entries_.size();
    return 0;
}

Value& Value::set(std::string_view key, Value value) {
    if (kind_ == Kind::Null) *this = mapping();
    if (kind_ != Kind::Mapping) {
        std::fputs("velq::yaml::Value::set on a value that is not a mapping\n", stderr);
        std::abort();
    }
    if (Value* existing = get(key)) {
        *existing = std::move(value);
        return *existing;
    }
    entries_.push_back(Entry{string(std::string(key)), std::move(value)});
    return entries_.back().value;
}

bool Value::erase(std::string_view key) {
    if (kind_ != Kind::Mapping) return false;
    auto before = entries_.size();
    std::erase_if(entries_, [&](const Entry& e) { return e.key.kind_ == Kind::String && e.key.text_ == key; });
    return entries_.size() != before;
}

void Value::push_back(Value value) {
    if (kind_ == Kind::Null) *this = sequence();
    if (kind_ != Kind::Sequence) {
        std::fputs("velq::yaml::Value::push_back on a value that is not a sequence\n", stderr);
        std::abort();
    }
    items_.push_back(std::move(value));
}

bool operator==(const Value& a, const Value& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_ && a.items_ == b.items_ && a.entries_ == b.entries_;
}

namespace {

// Only a plain "<<" merges; a quoted one, or one under a tag of its own, is an ordinary key.
bool is_merge_key(const Value& key) {
    if (!key.is_string() || !key.from_plain() || key.scalar_text() != "<<") return false;
    return key.tag().empty() || key.tag() == "!!merge" || key.tag() == "tag:yaml.org,2002:merge";
}

// Keys already in a mapping; scalars by hash, so merging a large mapping stays linear.
class KeySet {
public:
    bool insert(const Value& key) {
        if (key.is_scalar()) {
            return scalars_.insert(std::to_string(static_cast<int>(key.kind())) + ":" + key.scalar_text()).second;
        }
        if (std::find(others_.begin(), others_.end(), key) != others_.end()) return false;
        others_.push_back(key);
        return true;
    }

private:
    std::unordered_set<std::string> scalars_;
    std::vector<Value> others_;
};

}  // namespace

std::expected<void, std::string> expand_merge_keys(Value& value) {
    for (Value& item : value.items()) {
        if (auto done = expand_merge_keys(item); !done) return done;
    }
    if (!value.is_map()) return {};
    bool merges = false;
    for (Entry& e : value.entries()) {
        if (auto done = expand_merge_keys(e.value); !done) return done;
        merges = merges || is_merge_key(e.key);
    }
    if (!merges) return {};

    KeySet taken;
    for (const Entry& e : value.entries()) {
        if (!is_merge_key(e.key)) taken.insert(e.key);
    }
    std::vector<Entry> out;
    out.reserve(value.entries().size());
    for (Entry& e : value.entries()) {
        if (!is_merge_key(e.key)) {
            out.push_back(std::move(e));
            continue;
        }
        std::vector<Value*> sources;
        if (e.value.is_map()) {
            sources.push_back(&e.value);
        } else if (e.value.is_seq()) {
            for (Value& item : e.value.items()) sources.push_back(&item);
        }
        const bool all_maps = !sources.empty() &&
                              std::all_of(sources.begin(), sources.end(), [](const Value* v) { return v->is_map(); });
        if (!all_maps && !(e.value.is_seq() && e.value.size() == 0)) {
            return std::unexpected(std::string("a merge key needs a mapping or a list of mappings"));
        }
        // The mapping's own keys win, then the earlier of the merged mappings.
        for (Value* source : sources) {
            for (Entry& merged : source->entries()) {
                if (taken.insert(merged.key)) out.push_back(std::move(merged));
            }
        }
    }
    value.entries() = std::move(out);
    return {};
}

}  // namespace velq::yaml
