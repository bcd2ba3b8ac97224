/*
 * Builds a node tree from the first YAML document in a text and answers typed questions about its
 * nodes. Document::parse turns libyaml events into nodes, with a stack of open collections
 * deciding where each new node is attached. An alias adds a pointer to the anchored node rather
 * than a copy, so the result can share nodes and even contain cycles. Untagged plain scalars get
 * their tag during parsing, and the conversions later resolve the text again from that tag.
 * Duplicate keys do not fail the parse; duplicate_keys looks for them separately, and its deep
 * form also finds cycles.
 */
#include "yaml_tree.hpp"

#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core.hpp"

namespace standin::yaml {
namespace {

constexpr const char* kLongTagPrefix = "tag:yaml.org,2002:";
// The core's parser refuses deeper nesting with this text.
constexpr int kMaxDepth = 10000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string short_tag(std::string_view tag) {
  const std::string_view prefix = kLongTagPrefix;
  // "tag:yaml.org,2002:int" becomes "!!int"; other tags stay as written.
  if (tag.starts_with(prefix)) return "!!" + std::string(tag.substr(prefix.size()));
  return std::string(tag);
}

// The tags the library resolves by itself, kept once for every node.
std::string_view known_tag(std::string_view tag) {
  static constexpr std::string_view kTags[] = {"!!str",       "!!int", "!!float", "!!bool",   "!!null",
                                               "!!timestamp", "!!seq", "!!map",   "!!binary", "!!merge"};
  // Returns the literal and not the argument, so the view outlives the text passed in.
  for (std::string_view t : kTags) {
    if (t == tag) return t;
  }
  return {};
}

// Go's strconv.ParseUint with base 0 (prefixes 0x, 0o, 0b, and a leading 0 for octal).
std::optional<unsigned long long> go_parse_uint(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned base = 10;
  if (s.size() > 1 && s[0] == '0') {
    // Setting bit 0x20 lowers the letter, so 0X and 0x are the same prefix.
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
      if (s.empty()) return std::nullopt;
    } else {
      // "010" is 8, while "09" fails on the digit 9, and resolve_plain then reads it as the float
      // 9.
      base = 8;
      s.remove_prefix(1);
    }
  }
  unsigned long long v = 0;
  for (char c : s) {
    unsigned d;
    if (is_digit(c)) d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    // Checks before multiplying, since unsigned overflow would wrap silently. With v =
    // 1844674407370955161 in base 10, a next digit 5 just reaches the maximum and 6 is refused.
    if (v > (std::numeric_limits<unsigned long long>::max() - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

// Go's strconv.ParseInt with base 0.
std::optional<long long> go_parse_int(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  const auto u = go_parse_uint(s);
  if (!u) return std::nullopt;
  constexpr unsigned long long kMax = std::numeric_limits<long long>::max();
  if (neg) {
    // The negative range reaches one further than the positive: 9223372036854775808 is allowed
    // only with a minus. It has its own result because that magnitude does not fit a long long
    // before negation.
    if (*u > kMax + 1) return std::nullopt;
    return *u == kMax + 1 ? std::numeric_limits<long long>::min() : -static_cast<long long>(*u);
  }
  if (*u > kMax) return std::nullopt;
  return static_cast<long long>(*u);
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool yaml_style_float(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i - from;
  };
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    // Digits are required before the dot here but optional after it, so "1." passes, while "." and
    // "1e" fail.
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// A decimal float as Go's ParseFloat reads it; out of range is a failure.
std::optional<double> parse_float(std::string_view s) {
  // strtod needs a terminated string, which a view does not promise. It also takes hex floats and
  // words such as "inf", so callers check yaml_style_float first. "1e400" fails, while "1e-400"
  // passes as a value at or near zero.
  const std::string copy(s);
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

// 1 or 2 digits, as Go's time parsing reads a non-padded field.
bool take_num(std::string_view s, size_t& i, int& out) {
  if (i >= s.size() || !is_digit(s[i])) return false;
  out = s[i++] - '0';
  // Stops after two digits; a third is left for the caller, whose separator test then fails.
  if (i < s.size() && is_digit(s[i])) out = out * 10 + (s[i++] - '0');
  return true;
}

// The four layouts the core's YAML library reads as !!timestamp.
bool is_timestamp(std::string_view s) {
  if (s.size() < 5 || !std::all_of(s.begin(), s.begin() + 4, is_digit) || s[4] != '-') return false;
  const int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  size_t i = 5;
  int month = 0, day = 0;
  // Each s[i++] consumes the separator it tests, so the order of these tests is also the reading
  // position.
  if (!take_num(s, i, month) || i >= s.size() || s[i++] != '-' || !take_num(s, i, day)) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day < 1 || day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  if (i == s.size()) return true;
  const char sep = s[i++];
  if (sep != 'T' && sep != 't' && sep != ' ') return false;
  int h = 0, m = 0, sec = 0;
  if (!take_num(s, i, h) || h >= 24 || i >= s.size() || s[i++] != ':') return false;
  if (!take_num(s, i, m) || m >= 60 || i >= s.size() || s[i++] != ':') return false;
  if (!take_num(s, i, sec) || sec >= 60) return false;
  // A separator without a digit after it is not consumed, so the checks below refuse the text.
  if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && is_digit(s[i + 1])) {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  // The form with a space takes no zone, while the forms with T or t need "Z" or six characters
  // such as "+08:00".
  if (sep == ' ') return i == s.size();
  if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
  if (s.size() - i != 6 || (s[i] != '+' && s[i] != '-') || s[i + 3] != ':') return false;
  for (size_t k : {i + 1, i + 2, i + 4, i + 5}) {
    if (!is_digit(s[k])) return false;
  }
  return (s[i + 1] - '0') * 10 + (s[i + 2] - '0') <= 24 && (s[i + 4] - '0') * 10 + (s[i + 5] - '0') <= 60;
}

enum class Resolved { null_, boolean, integer, uinteger, floating, timestamp, merge, string };

// kind tells which field holds the value; the others stay at zero. The default, string, also
// covers text that failed to resolve.
struct Value {
  Resolved kind = Resolved::string;
  bool b = false;
  long long i = 0;
  unsigned long long u = 0;
  double f = 0;
};

// What an untagged plain scalar means to the core's YAML library.
Value resolve_plain(std::string_view in) {
  Value v;
  if (in.empty() || in == "~" || in == "null" || in == "Null" || in == "NULL") {
    v.kind = Resolved::null_;
    return v;
  }
  if (in == "true" || in == "True" || in == "TRUE" || in == "false" || in == "False" || in == "FALSE") {
    v.kind = Resolved::boolean;
    v.b = in[0] == 't' || in[0] == 'T';
    return v;
  }
  if (in == "<<") {
    v.kind = Resolved::merge;
    return v;
  }
  for (std::string_view special : {".nan", ".NaN", ".NAN"}) {
    if (in == special) {
      v.kind = Resolved::floating;
      v.f = std::numeric_limits<double>::quiet_NaN();
      return v;
    }
  }
  for (std::string_view special : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF"}) {
    if (in == special) {
      v.kind = Resolved::floating;
      v.f = (in[0] == '-' ? -1 : 1) * std::numeric_limits<double>::infinity();
      return v;
    }
  }
  const char c = in[0];
  if (c == '.') {
    // Underscores are not removed on this path, so "._5" stays a string.
    if (yaml_style_float(in)) {
      if (auto f = parse_float(in)) {
        v.kind = Resolved::floating;
        v.f = *f;
      }
    }
    return v;
  }
  if (!is_digit(c) && c != '+' && c != '-') return v;
  if (is_timestamp(in)) {
    v.kind = Resolved::timestamp;
    return v;
  }
  // Underscores are dropped before number parsing, so "1_000" is the integer 1000.
  std::string plain;
  plain.reserve(in.size());
  for (char ch : in) {
    if (ch != '_') plain += ch;
  }
  if (auto i = go_parse_int(plain)) {
    v.kind = Resolved::integer;
    v.i = *i;
    return v;
  }
  // Reached by an unsigned value too large for long long. With a plus sign this parse fails too,
  // and the number ends up as a float.
  if (auto u = go_parse_uint(plain)) {
    v.kind = Resolved::uinteger;
    v.u = *u;
    return v;
  }
  if (yaml_style_float(plain)) {
    if (auto f = parse_float(plain)) {
      v.kind = Resolved::floating;
      v.f = *f;
    }
  }
  return v;
}

std::string_view tag_of_plain(std::string_view in) {
  switch (resolve_plain(in).kind) {
    case Resolved::null_: return "!!null";
    case Resolved::boolean: return "!!bool";
    case Resolved::integer:
    case Resolved::uinteger: return "!!int";
    case Resolved::floating: return "!!float";
    case Resolved::timestamp: return "!!timestamp";
    case Resolved::merge: return "!!merge";
    case Resolved::string: break;
  }
  return "!!str";
}

// The value a scalar decodes to: its text for strings and tags the library does not resolve.
Value resolve(const Node& n) {
  // The tag decides, not the quoting: a quoted "5" is tagged !!str and stays a string, but !!int
  // "5" gives an integer. The resolved kind may still differ from the tag, as with !!int abc, so
  // callers test kind.
  for (std::string_view t : {"!!bool", "!!int", "!!float", "!!null", "!!timestamp"}) {
    if (n.tag == t) return resolve_plain(n.value);
  }
  return Value{};
}

void map_duplicates(const Node& map, std::vector<TypeError>& out) {
  const auto& kv = map.content;
  const size_t pairs = kv.size() / 2;
  // content alternates keys and values, so key i is at 2 * i. Tags are not compared: 1 and "1" are
  // the same key.
  auto same = [&](size_t i, size_t j) {
    return kv[2 * i]->kind == kv[2 * j]->kind && kv[2 * i]->value == kv[2 * j]->value;
  };
  std::vector<std::pair<size_t, size_t>> dups;
  // Small maps compare all pairs directly; larger ones compare only keys with equal text. Hash
  // order is arbitrary, so the second way sorts to report in the same order as the first. A key
  // given three times yields three errors: (0,1), (0,2) and (1,2).
  if (pairs <= 32) {
    for (size_t i = 0; i < pairs; ++i) {
      for (size_t j = i + 1; j < pairs; ++j) {
        if (same(i, j)) dups.emplace_back(i, j);
      }
    }
  } else {
    std::unordered_map<std::string_view, std::vector<size_t>> by_value;
    for (size_t i = 0; i < pairs; ++i) by_value[kv[2 * i]->value].push_back(i);
    for (const auto& [value, idx] : by_value) {
      for (size_t a = 0; a < idx.size(); ++a) {
        for (size_t b = a + 1; b < idx.size(); ++b) {
          if (same(idx[a], idx[b])) dups.emplace_back(idx[a], idx[b]);
        }
      }
    }
    std::sort(dups.begin(), dups.end());
  }
  for (const auto& [i, j] : dups) {
    const Node& first = *kv[2 * i];
    const Node& again = *kv[2 * j];
    out.push_back({again.line, "line " + std::to_string(again.line) + ": mapping key " + go_quote(again.value) +
                                   " already defined at line " + std::to_string(first.line)});
  }
}

struct DeepWalk {
  std::vector<TypeError>& out;
  // Only anchored nodes can be reached twice or contain themselves.
  std::unordered_set<const Node*> open, done;

  // open holds the anchored nodes on the current path, so meeting one again means a cycle. done
  // holds finished ones, so a subtree with many aliases is checked and reported once.
  std::expected<void, std::string> visit(const Node& n) {
    if (!n.anchor.empty()) {
      if (open.count(&n)) return std::unexpected("yaml: anchor '" + std::string(n.anchor) + "' value contains itself");
      if (done.count(&n)) return {};
      open.insert(&n);
    }
    if (n.is_map()) map_duplicates(n, out);
    for (const Node* c : n.content) {
      if (auto r = visit(*c); !r) return r;
    }
    if (!n.anchor.empty()) {
      open.erase(&n);
      done.insert(&n);
    }
    return {};
  }
};

// The core's YAML library reports the line of a parse error this way, quirks included.
std::string parse_error(const yaml_parser_t& p) {
  size_t line = 0;
  if (p.context_mark.line != 0) {
    line = p.context_mark.line;
    if (p.error == YAML_SCANNER_ERROR) ++line;
  } else if (p.problem_mark.line != 0) {
    line = p.problem_mark.line;
    if (p.error == YAML_SCANNER_ERROR) ++line;
  }
  std::string msg = "yaml: ";
  if (line != 0) msg += "line " + std::to_string(line) + ": ";
  msg += p.problem ? p.problem : "unknown problem parsing YAML content";
  return msg;
}

struct Parser {
  yaml_parser_t p;
  Parser() { yaml_parser_initialize(&p); }
  ~Parser() { yaml_parser_delete(&p); }
  // A copy would make two destructors free the same parser buffers.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

struct Event {
  yaml_event_t e{};
  // Set only after libyaml has filled e, so reset can be called at any time and frees each event
  // once.
  bool live = false;
  ~Event() { reset(); }
  void reset() {
    if (live) yaml_event_delete(&e);
    live = false;
  }
};

}  // namespace

// Accepts null and nodes that are not maps, so lookups can be nested without checks between them.
// Keys match by text alone, and the first of several equal keys wins.
const Node* child(const Node* map, std::string_view key) {
  if (!map || !map->is_map()) return nullptr;
  for (size_t i = 0; i + 1 < map->content.size(); i += 2) {
    const Node* k = map->content[i];
    if (k->is_scalar() && k->value == key) return map->content[i + 1];
  }
  return nullptr;
}

std::string scalar_or(const Node* n, std::string_view fallback) {
  return n && n->is_scalar() && !n->is_null() ? n->value : std::string(fallback);
}

std::optional<long long> to_int(const Node& n) {
  if (!n.is_scalar()) return std::nullopt;
  const Value v = resolve(n);
  switch (v.kind) {
    case Resolved::integer: return v.i;
    case Resolved::uinteger:
      if (v.u <= static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
        return static_cast<long long>(v.u);
      return std::nullopt;
    // The limit lies a little below 2^63, so the cast stays in range; NaN and infinity are
    // refused. 2.9 gives 2 and -2.9 gives -2.
    case Resolved::floating:
      // Go truncates a float toward zero when it fits.
      if (std::isfinite(v.f) && v.f < 9.2e18 && v.f > -9.2e18) return static_cast<long long>(v.f);
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::optional<bool> to_bool(const Node& n) {
  if (!n.is_scalar()) return std::nullopt;
  const Value v = resolve(n);
  if (v.kind == Resolved::boolean) return v.b;
  // Plain and quoted words both arrive here as strings, so "yes" in quotes is true, but "true" in
  // quotes gives nullopt.
  if (v.kind != Resolved::string) return std::nullopt;
  // YAML 1.1 words, which the library takes only when the target is a bool.
  static const std::unordered_set<std::string> yes{"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
  static const std::unordered_set<std::string> no{"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  if (yes.count(n.value)) return true;
  if (no.count(n.value)) return false;
  return std::nullopt;
}

TypeError mismatch(const Node& n, std::string_view into) {
  std::string msg = "line " + std::to_string(n.line) + ": cannot unmarshal " + std::string(n.tag);
  // Collections have no text to show. Scalars over 10 bytes keep 7: "hello world!" is shown as
  // `hello w...`.
  if (n.tag != "!!seq" && n.tag != "!!map") {
    // Cut by bytes, as the library does, even inside a character.
    msg += " `" + (n.value.size() > 10 ? n.value.substr(0, 7) + "..." : n.value) + "`";
  }
  return {n.line, msg + " into " + std::string(into)};
}

// Duplicates are appended to out and do not make the call fail; only a cycle found by the deep
// walk returns an error, and what out received before it stays there.
std::expected<void, std::string> duplicate_keys(const Node& map, bool deep, std::vector<TypeError>& out) {
  if (!deep) {
    if (map.is_map()) map_duplicates(map, out);
    return {};
  }
  DeepWalk walk{out, {}, {}};
  return walk.visit(map);
}

// Nodes are handed out from fixed blocks and never move, because content, root_ and the parser's
// tables hold plain pointers to them.
Node& Document::add_node() {
  if (used_ == kBlock) {
    blocks_.push_back(std::make_unique<Node[]>(kBlock));
    used_ = 0;
  }
  return blocks_.back()[used_++];
}

std::string_view Document::keep(std::string_view text) {
  if (auto known = known_tag(text); !known.empty()) return known;
  // The view points into the stored string, so texts_ must not move its elements when it grows.
  return texts_.emplace_back(text);
}

std::expected<Document, std::string> Document::parse(std::string_view text) {
  Document doc;
  Parser parser;
  yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::unordered_map<std::string_view, Node*> anchors;
  std::vector<Node*> open;
  Event ev;
  auto add = [&](Node::Kind kind, int line, const yaml_char_t* anchor) -> Node& {
    Node& n = doc.add_node();
    n.kind = kind;
    n.line = line;
    // The anchor is registered before the node's content is read, so an alias inside it, as in &a
    // [*a], finds the node itself and forms a cycle. Aliases already attached keep the earlier
    // node when a name is reused.
    if (anchor) {
      n.anchor = doc.keep(reinterpret_cast<const char*>(anchor));
      anchors[n.anchor] = &n;  // a later anchor of the same name wins
    }
    if (open.empty()) doc.root_ = &n;
    else open.back()->content.push_back(&n);
    return n;
  };
  auto tagged = [&](const yaml_char_t* tag, std::string_view fallback) {
    // A lone "!" counts as no tag. Otherwise keep copies the shortened tag, which is a temporary
    // here.
    if (tag && std::string_view(reinterpret_cast<const char*>(tag)) != "!")
      return doc.keep(short_tag(reinterpret_cast<const char*>(tag)));
    return fallback;
  };
  for (;;) {
    // Frees the previous event, so whatever must last has been copied into the document by now.
    ev.reset();
    if (!yaml_parser_parse(&parser.p, &ev.e)) return std::unexpected(parse_error(parser.p));
    ev.live = true;
    const yaml_event_t& e = ev.e;
    const int line = static_cast<int>(e.start_mark.line) + 1;
    switch (e.type) {
      case YAML_DOCUMENT_START_EVENT:
        // libyaml takes %YAML 1.2 as well; the core's library only 1.1.
        if (const auto* v = e.data.document_start.version_directive; v && (v->major != 1 || v->minor != 1)) {
          std::string msg = "yaml: ";
          if (e.start_mark.line != 0) msg += "line " + std::to_string(e.start_mark.line) + ": ";
          return std::unexpected(msg + "found incompatible YAML document");
        }
        break;
      case YAML_ALIAS_EVENT: {
        const std::string_view name = reinterpret_cast<const char*>(e.data.alias.anchor);
        auto it = anchors.find(name);
        if (it == anchors.end()) return std::unexpected("yaml: unknown anchor '" + std::string(name) + "' referenced");
        if (open.empty()) doc.root_ = it->second;
        else open.back()->content.push_back(it->second);
        break;
      }
      case YAML_SCALAR_EVENT: {
        Node& n = add(Node::Kind::scalar, line, e.data.scalar.anchor);
        // Uses the given length, so a zero byte within the scalar does not cut it short.
        n.value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        n.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        n.tag = tagged(e.data.scalar.tag, n.plain ? "" : "!!str");
        // Only a plain scalar without a tag gets here with an empty one; quoted and block scalars
        // already fell back to !!str.
        if (n.tag.empty()) n.tag = tag_of_plain(n.value);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        // Counts open collections only: 10000 may be nested, and the next one is refused before a
        // node is made.
        if (open.size() >= static_cast<size_t>(kMaxDepth)) {
          return std::unexpected("yaml: exceeded max depth of " + std::to_string(kMaxDepth));
        }
        Node& n = add(seq ? Node::Kind::sequence : Node::Kind::mapping, line,
                      seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor);
        n.tag = tagged(seq ? e.data.sequence_start.tag : e.data.mapping_start.tag, seq ? "!!seq" : "!!map");
        open.push_back(&n);
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: open.pop_back(); break;
      case YAML_DOCUMENT_END_EVENT:
      // Empty text ends here without any node having been added. Moving doc out keeps its node
      // pointers valid, since the blocks are on the heap.
      case YAML_STREAM_END_EVENT: return doc;  // only the first document counts
      default: break;
    }
  }
}

}  // namespace standin::yaml
