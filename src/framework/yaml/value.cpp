/*
 * Types plain YAML scalars, implements the value tree that holds them, and replaces merge keys by
 * the entries they bring. A scalar keeps its text rather than a converted number: resolve_plain
 * picks the kind by trying the timestamp, integer and float readers in turn, and as_int and
 * as_float run the number readers over the text again when asked. A change to one of these readers
 * therefore alters both how a document is typed and what its values read as. The readers report
 * failure as an empty optional, while set and push_back abort on a value of the wrong kind.
 */
#include "framework/yaml/yaml.hpp"
#include "framework/yaml/detail.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "framework/codec/base64_rc4.hpp"

namespace velq::yaml {
namespace detail {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

template <typename Pred>
bool all_of(std::string_view s, Pred pred) {
    // Unlike std::all_of, this fails on an empty text, so a missing field is not taken for a run
    // of digits.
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

// Takes off one sign at most: "+-5" leaves "-5", which go_parse_uint refuses.
std::string_view skip_sign(std::string_view s) {
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    return s;
}

// Go's strconv.ParseUint with base 0: a 0x, 0o or 0b prefix in either case, or a leading 0
// for octal.
std::optional<std::uint64_t> go_parse_uint(std::string_view s) {
    int base = 10;
    if (s.size() > 1 && s[0] == '0') {
        // Setting bit 0x20 lowers an ASCII letter and leaves a digit as it is, so "0X" and "0x"
        // choose the same base.
        const char p = static_cast<char>(s[1] | 0x20);
        // Without one of the letters the text is octal and loses just its leading 0: "0777" is 777
        // in base 8, so 511, while "089" fails here and ends up typed as the float 89.
        base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
        s.remove_prefix(p == 'x' || p == 'b' || p == 'o' ? 2 : 1);
        if (s.empty()) return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
    // The whole text must be used up. For an empty one from_chars reports an error, so front() is
    // not reached.
    if (ec != std::errc{} || end != s.data() + s.size() || s.front() == '-' || s.front() == '+') return std::nullopt;
    return magnitude;
}

// Go's strconv.ParseInt with base 0.
std::optional<std::int64_t> go_parse_int(std::string_view s) {
    const bool negative = !s.empty() && s[0] == '-';
    const std::optional<std::uint64_t> magnitude = go_parse_uint(skip_sign(s));
    if (!magnitude) return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The negative side reaches one further than the positive: 9223372036854775808 fits only with
    // a minus. It is returned as min() because casting it to the signed type and negating the
    // result would overflow.
    if (negative) {
        if (*magnitude > max + 1) return std::nullopt;
        return *magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                                     : -static_cast<std::int64_t>(*magnitude);
    }
    if (*magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_decimal_float(std::string_view s) {
    std::string_view t = skip_sign(s);
    std::size_t i = 0;
    std::size_t int_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++int_digits;
    std::size_t frac_digits = 0;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_digit(t[i])) ++i, ++frac_digits;
        // "1." and ".5" pass, but a lone "." has no digit on either side.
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

// A decimal float that does not overflow; a value too small becomes 0, as Go takes it.
std::optional<double> finite_float(std::string_view s) {
    // strtod needs a terminated string, which a view does not promise. It also takes hexadecimal
    // and words such as "inf", so callers check is_decimal_float first.
    const std::string copy(s);
    errno = 0;
    char* end = nullptr;
    const double d = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size() || (errno == ERANGE && std::isinf(d))) return std::nullopt;
    return d;
}

// Go's underscoreOK for a decimal float: each '_' stands between two digits.
bool underscores_between_digits(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_' && (i == 0 || !is_digit(s[i - 1]) || i + 1 == s.size() || !is_digit(s[i + 1]))) return false;
    }
    return true;
}

std::string without_underscores(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c != '_') out += c;
    }
    return out;
}

// 1 or 2 digits, as Go's time parsing reads an unpadded field.
bool take_number(std::string_view s, std::size_t& i, int& out) {
    if (i >= s.size() || !is_digit(s[i])) return false;
    out = s[i++] - '0';
    // A third digit is left unread and makes the caller's next check fail.
    if (i < s.size() && is_digit(s[i])) out = out * 10 + (s[i++] - '0');
    return true;
}

bool take_two_digits(std::string_view s, std::size_t& i, int& out) {
    if (i + 2 > s.size() || !is_digit(s[i]) || !is_digit(s[i + 1])) return false;
    out = (s[i] - '0') * 10 + (s[i + 1] - '0');
    i += 2;
    return true;
}

}  // namespace

// The layouts "2006-1-2T15:4:5.999999999Z07:00" (also with 't'), "2006-1-2 15:4:5.999999999"
// and "2006-1-2", as Go's time.Parse takes them.
bool is_timestamp(std::string_view s) {
    // The length is tested first because s[4] is read in the same condition.
    if (s.size() < 5 || !all_of(s.substr(0, 4), is_digit) || s[4] != '-') return false;
    const int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
    std::size_t i = 5;
    int month = 0;
    int day = 0;
    // Each part of this chain moves i for the next one, so the parts cannot be reordered.
    if (!take_number(s, i, month) || i >= s.size() || s[i++] != '-' || !take_number(s, i, day)) return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return false;
    // 2000 is a leap year and 1900 is not, so "1900-2-29" is refused and stays a string.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day < 1 || day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
    if (i == s.size()) return true;
    const char separator = s[i++];
    if (separator != 'T' && separator != 't' && separator != ' ') return false;
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (!take_number(s, i, hour) || hour >= 24 || i >= s.size() || s[i++] != ':') return false;
    if (!take_number(s, i, minute) || minute >= 60 || i >= s.size() || s[i++] != ':') return false;
    if (!take_number(s, i, second) || second >= 60) return false;
    // A dot or comma with no digit after it is not consumed, and the checks below then refuse the
    // text.
    if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && is_digit(s[i + 1])) {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i;
    }
    // The layout with a space takes no zone: "2001-12-14 21:59:43Z" is no timestamp, while
    // "2001-12-14T21:59:43Z" is one.
    if (separator == ' ') return i == s.size();
    if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
    if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
    ++i;
    int zone_hours = 0;
    int zone_minutes = 0;
    if (!take_two_digits(s, i, zone_hours) || i >= s.size() || s[i++] != ':') return false;
    if (!take_two_digits(s, i, zone_minutes) || i != s.size()) return false;
    return zone_hours <= 24 && zone_minutes <= 60;
}

std::optional<std::string> binary_bytes(std::string_view text) {
    // Line breaks may stand between the groups.
    std::string packed;
    for (char c : text) {
        // Spaces and tabs are kept and reach the decoder with the rest.
        if (c != '\n' && c != '\r') packed += c;
    }
    return codec::base64_decode_strict(packed);
}

std::optional<std::int64_t> plain_int(std::string_view s) {
    const std::string digits = without_underscores(s);
    if (auto n = go_parse_int(digits)) return n;
    // A 0b or 0o prefix may be followed by a sign of its own.
    const std::string_view d = digits;
    if (d.size() > 2 && d[0] == '0' && (d[1] == 'b' || d[1] == 'o')) {
        const int base = d[1] == 'b' ? 2 : 8;
        std::string_view rest = d.substr(2);
        // rest is not empty here, as d has more than two characters. "0b-101" sets negative and
        // leaves 101 in base 2, which gives -5.
        const bool negative = rest[0] == '-';
        if (rest[0] == '-' || rest[0] == '+') rest.remove_prefix(1);
        std::int64_t n = 0;
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n, base);
        // from_chars takes a minus for a signed type, so a second sign, as in "0b--1", has to be
        // refused by hand.
        if (!rest.empty() && rest[0] != '-' && ec == std::errc{} && end == rest.data() + rest.size()) {
            return negative ? -n : n;
        }
    }
    return std::nullopt;
}

// The text must not be empty, as front() is read below; resolve_plain answers an empty text before
// it gets here.
std::optional<double> plain_float(std::string_view s) {
    if (one_of(s, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
    const std::string_view t = skip_sign(s);
    if (one_of(t, {".inf", ".Inf", ".INF"})) {
        return s[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (s.front() == '.') {
        // After a leading dot the place of underscores matters: ".5_0" is 0.5 but "._5" is no
        // float. In the branch below they are dropped wherever they stand, so "1_.5" is 1.5.
        if (!underscores_between_digits(s)) return std::nullopt;
        const std::string digits = without_underscores(s);
        if (!is_decimal_float(digits)) return std::nullopt;
        return finite_float(digits);
    }
    const std::string digits = without_underscores(s);
    if (!is_decimal_float(digits)) return std::nullopt;
    return finite_float(digits);
}

// True also for magnitudes that fit only 64 unsigned bits: "18446744073709551615" is an integer
// for which as_int is empty and as_float gives about 1.8e19.
bool is_plain_int(std::string_view s) { return plain_int(s) || go_parse_uint(without_underscores(skip_sign(s))); }

bool wider_reader_may_type(std::string_view plain) {
    // resolve_plain takes "<<" for a string, so it has to be tested by name.
    if (plain == "<<" || resolve_plain(plain) != Kind::String) return true;
    // A number out of range ("5e214470") is a string only while it overflows.
    return is_decimal_float(without_underscores(plain));
}

bool is_merge_key(const Value& key) {
    if (!key.is_string() || key.scalar_text() != "<<") return false;
    const std::string& tag = key.tag();
    // Under a merge tag the key may be quoted; without one it must have stood plain.
    if (tag == "!!merge" || tag == "tag:yaml.org,2002:merge") return true;
    return key.from_plain() && (tag.empty() || tag == "!");
}

std::string canonical_float(double d) {
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
    std::string s = fmt::format("{}", d);
    // fmt writes 3.0 as "3", which would read back as an integer, so it becomes "3.0". "1e+20"
    // already reads as a float and is left alone.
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
            // Words such as "yes", "on" and "off" end here as strings.
            if (!is_digit(text.front())) return Kind::String;
            break;
    }
    // As the core's library: dates and times, then integers in Go's forms with underscores
    // dropped, then floats; a number out of range is a string.
    if (text.front() != '.') {
        if (is_timestamp(text)) return Kind::Timestamp;
        // Integers go before floats because plain_float accepts their digits too: "1000" would
        // otherwise become a float.
        if (is_plain_int(text)) return Kind::Int;
    }
    if (plain_float(text)) return Kind::Float;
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
    // The kind is worked out before the text is moved away below.
    v.kind_ = resolve_plain(text);
    v.from_plain_ = true;
    v.text_ = std::move(text);
    return v;
}

Value Value::plain_string(std::string text) {
    Value v = string(std::move(text));
    v.from_plain_ = true;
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
    // The stored text stays base64 and is decoded anew at each call; scalar_text gives it
    // undecoded.
    if (is_binary()) return binary_bytes(text_);
    return text_;
}

std::optional<bool> Value::as_bool() const {
    if (kind_ != Kind::Bool) return std::nullopt;
    // The text keeps the document's spelling, so "true", "True" and "TRUE" all have to answer yes.
    return text_[0] == 't' || text_[0] == 'T';
}

std::optional<std::int64_t> Value::as_int() const {
    if (kind_ != Kind::Int) return std::nullopt;
    return plain_int(text_);
}

std::optional<double> Value::as_float() const {
    if (kind_ != Kind::Float && kind_ != Kind::Int) return std::nullopt;
    // A float tag on integer text keeps that text.
    if (auto n = plain_int(text_)) return static_cast<double>(*n);
    if (auto d = plain_float(text_)) return d;
    // Reached for prefixed integers beyond the signed range, such as 0xFFFFFFFFFFFFFFFF, which
    // plain_float refuses. Only the magnitude is parsed, so the sign is put back afterwards.
    if (auto u = go_parse_uint(without_underscores(skip_sign(text_)))) {
        return text_[0] == '-' ? -static_cast<double>(*u) : static_cast<double>(*u);
    }
    return std::nullopt;
}

const Value* Value::get(std::string_view key) const {
    for (const auto& e : entries_) {
        // The kind must match as well as the text: get("1") passes over an integer key 1 and finds
        // a string key "1".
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
    // The assignment replaces the whole value, so a tag set on the null is lost.
    if (kind_ == Kind::Null) *this = mapping();
    if (kind_ != Kind::Mapping) {
        std::fputs("velq::yaml::Value::set on a value that is not a mapping\n", stderr);
        std::abort();
    }
    // The entry keeps its key and its place, but the old value's tag goes with it. The returned
    // reference holds only until the entries are next added to or removed from.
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
    // Numbers compare by their text, so the integers 16 and 0x10 are unequal, while the nulls "~"
    // and "" are equal.
    return a.kind_ == b.kind_ && (a.kind_ == Kind::Null || a.text_ == b.text_) && a.items_ == b.items_ &&
           a.entries_ == b.entries_;
}

namespace {

// Keys already in a mapping; scalars by hash, so merging a large mapping stays linear.
class KeySet {
public:
    bool insert(const Value& key) {
        if (key.is_scalar()) {
            // The kind goes in front to keep the integer 1 and the string "1" apart: Int is 2 and
            // String is 5 in the enum, so they are stored as "2:1" and "5:1".
            return scalars_.insert(std::to_string(static_cast<int>(key.kind())) + ":" + key.scalar_text()).second;
        }
        // Collections used as keys are compared one by one, so their cost grows with the square of
        // their number.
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
    // Children are expanded first, so a mapping that is merged further down has already had its
    // own merge keys replaced. Collections used as keys are not entered.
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
    // The mapping's own keys are collected before the merge starts, so they win even when they
    // stand after the merge key. In {<<: {a: 1, b: 2}, b: 3} taken starts with b, the merge brings
    // only a, and the result is {a: 1, b: 3}.
    for (const Entry& e : value.entries()) {
        if (!is_merge_key(e.key)) taken.insert(e.key);
    }
    std::vector<Entry> out;
    out.reserve(value.entries().size());
    for (Entry& e : value.entries()) {
        if (!is_merge_key(e.key)) {
            // Entries are moved out as the loop goes, so after the error below the value holds
            // moved-from entries and its content can no longer be relied on.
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
        // An empty list brings nothing and is no error; a scalar, or a list with an item that is
        // no mapping, is one.
        if (!all_maps && !(e.value.is_seq() && e.value.size() == 0)) {
            return std::unexpected(std::string("a merge key needs a mapping or a list of mappings"));
        }
        // The mapping's own keys win, then the earlier of the merged mappings.
        for (Value* source : sources) {
            for (Entry& merged : source->entries()) {
                // insert answers true only for a new key and records it at once, so a later source
                // with the same key loses. The merged entries land where the merge key stood.
                if (taken.insert(merged.key)) out.push_back(std::move(merged));
            }
        }
    }
    // The result is built apart because sources points into the old entries during the loop.
    value.entries() = std::move(out);
    return {};
}

}  // namespace velq::yaml
