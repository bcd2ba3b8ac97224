// The proxy table's JSON as the stand-in writes it straight into text, checked byte for byte
// against a reference built as an nlohmann tree (sorted keys, as Go writes maps) and dumped with
// Go's HTML escaping. The reference is only here: it is slow, but plainly right.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core.hpp"

namespace {

using namespace standin;
using json = nlohmann::json;
using Clock = std::chrono::system_clock;

// ------------------------------------------------------------------ reference
std::string ref_time(Clock::time_point tp) {
  const auto ns_total = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns_total / 1'000'000'000);
  long ns = static_cast<long>(ns_total % 1'000'000'000);
  if (ns < 0) {
    ns += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = date;
  if (ns != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09ld", ns);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char zone[32];
  const long a = off < 0 ? -off : off;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return out + zone;
}

std::string ref_body(const std::string& dumped) {
  std::string out;
  for (char c : dumped) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out + "\n";
}

json ref_history(const Health& h) {
  json arr = json::array();
  for (const auto& e : h.history) arr.push_back({{"time", ref_time(e.time)}, {"delay", e.delay}});
  return arr;
}

json ref_adapter(Table& table, const std::string& name) {
  Adapter* a = table.find(name);
  if (!a) return nullptr;
  json j;
  j["alive"] = a->health.alive;
  j["dialer-proxy"] = "";
  json extra = json::object();
  for (const auto& [url, h] : a->extra) extra[url] = {{"alive", h.alive}, {"history", ref_history(h)}};
  j["extra"] = extra;
  j["history"] = ref_history(a->health);
  j["interface"] = "";
  j["mptcp"] = false;
  j["name"] = a->name;
  j["routing-mark"] = 0;
  j["smux"] = false;
  j["tfo"] = false;
  j["type"] = a->type;
  j["uot"] = false;
  j["xudp"] = false;
  if (!a->group) {
    j["id"] = a->id;
    j["udp"] = a->def.udp;
    return j;
  }
  j["all"] = a->gdef.members;
  j["hidden"] = a->gdef.hidden;
  j["icon"] = a->gdef.icon;
  const std::string& t = a->gdef.type;
  bool udp = false;
  if (t == "select" || t == "url-test" || t == "fallback") {
    const std::string cur = table.now(name);
    j["now"] = cur;
    if (Adapter* m = table.find(cur); m && !a->gdef.disable_udp) udp = m->group ? false : m->def.udp;
  }
  j["udp"] = udp;
  if (t == "url-test" || t == "fallback" || t == "load-balance") {
    j["testUrl"] = a->gdef.url;
    j["expectedStatus"] = parse_expected(a->gdef.expected).value_or(ExpectedStatus{}).text();
  }
  if (t == "url-test" || t == "fallback") j["fixed"] = a->fixed;
  return j;
}

// ------------------------------------------------------------------ fixture
Clock::time_point at(long long secs, long long ns) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(ns)));
}

void add(Health& h, Clock::time_point tp, int delay) {
  h.history.push_back({tp, delay});
  h.alive = delay > 0;
}

const std::string kUrl = "http://127.0.0.1:9/gen?a=<1>&b=2";
const std::vector<std::string> kNodes = {
    "🇭🇰 D0001 香港宽频1 [0.5]",
    "quote \" back \\ <b>&amp;",
    "ctl \x01\x1f\x7f\b\f\n\r\t\v end",
    "日本 東京 \u2028 / 'x' 😀",
    "dead node",
};

// Names, groups and histories that reach every branch of an adapter's JSON. Built afresh for
// each writer: writing reads url-test picks and drops a dead fallback pin.
Table edge_table() {
  Config cfg;
  const auto& n = kNodes;
  cfg.proxies = {{.name = n[0], .proto = "ss", .udp = true},
                 {.name = n[1], .proto = "http", .udp = false},
                 {.name = n[2], .proto = "socks5", .udp = true},
                 {.name = n[3], .proto = "vmess", .udp = false},
                 {.name = n[4], .proto = "trojan", .udp = true}};
  cfg.groups = {
      {.name = "select <main>",
       .type = "select",
       .members = {n[0], n[1], "auto"},
       .hidden = true,
       .icon = "https://127.0.0.1/i.png?a=1&b=<2>"},
      {.name = "select plain", .type = "select", .members = {n[2], n[0]}},
      {.name = "auto",
       .type = "url-test",
       .members = {n[4], n[0], "missing", n[2]},
       .url = kUrl,
       .tolerance = 50,
       .expected = "200/204-205"},
      {.name = "auto pinned", .type = "url-test", .members = {n[0], n[2]}, .url = kUrl},
      {.name = "fallback ⚡", .type = "fallback", .members = {n[4], n[0]}, .url = kUrl, .disable_udp = true},
      {.name = "nested", .type = "select", .members = {"auto", n[0]}},
      {.name = "lb", .type = "load-balance", .members = {n[0], n[2]}, .url = kUrl, .expected = "bad"},
      {.name = "relay", .type = "relay", .members = {n[0], n[1]}},
  };
  Table t;
  t.load(cfg, {{"select <main>", n[1]}, {"auto pinned", n[2]}, {"fallback ⚡", n[4]}, {"lb", n[0]}});
  for (const auto& [name, a] : t.all()) {
    if (!a.group) t.find(name)->id = "id-" + name;  // load draws random ones
  }
  // Whole seconds, trimmed fractions, seconds that share a memo slot, winter and summer in
  // zones with daylight saving, and a time before 1970.
  const auto jan = 1704067200, jul = 1719792000;
  for (Health* h : {&t.find(n[0])->health, &t.find(n[0])->extra[kUrl]}) {
    add(*h, at(jan, 0), 80);
    add(*h, at(jan + 16, 500'000'000), 90);
    add(*h, at(jan, 123'456'789), 70);
    add(*h, at(jul, 1), 80);
  }
  add(t.find(n[0])->extra["http://127.0.0.1:9/b"], at(jul + 3, 120'000'000), 0);
  add(t.find(n[2])->extra[kUrl], at(jul, 0), 120);
  add(t.find(n[4])->health, at(-2, 500'000'000), 0);
  add(t.find(n[4])->extra[kUrl], at(-2, 500'000'000), 0);
  add(t.find("auto")->health, at(jul, 999'999'999), 80);
  return t;
}

// Equality with the first difference shown in context, not two long lines.
void expect_same(const std::string& got, const std::string& want) {
  if (got == want) return;
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  const size_t from = i < 80 ? 0 : i - 80;
  ADD_FAILURE() << "first difference at byte " << i << "\n got: " << got.substr(from, 160)
                << "\nwant: " << want.substr(from, 160);
}

// The zone the table's times are written in, restored afterwards.
class ZoneGuard {
 public:
  ZoneGuard() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  ~ZoneGuard() {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  void set(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(StandinTableJson, AnswersMatchTheReferenceByteForByte) {
  ZoneGuard zone;
  for (const char* tz : {"UTC0", "XST-5:30XDT,M3.2.0,M11.1.0", "YST+3:30"}) {
    SCOPED_TRACE(tz);
    zone.set(tz);

    Table mine = edge_table(), ref = edge_table();
    json all = json::object();
    for (const auto& [name, a] : ref.all()) all[name] = ref_adapter(ref, name);
    expect_same(mine.proxies_json(), ref_body(json{{"proxies", all}}.dump()));

    // One adapter at a time, as /proxies/{name} and /group/{name} answer, from a fresh table.
    Table mine_one = edge_table(), ref_one = edge_table();
    std::vector<std::string> names{"no such adapter"};
    for (const auto& [name, a] : ref_one.all()) names.push_back(name);
    for (const auto& name : names) {
      SCOPED_TRACE(name);
      JsonWriter w;
      mine_one.write_json(w, name);
      expect_same(w.body(), ref_body(ref_adapter(ref_one, name).dump()));
    }
  }
}

TEST(StandinTableJson, TreesMatchTheReference) {
  const json tree = {
      {"text", "a<b>&c \" \\ / \x01\x1f\x7f\b\f\n\r\t \u2028 香港 😀"},
      {"key <&>", {{"z", 1}, {"a", json::array({1, "x", json::object(), json::array(), nullptr})}}},
      {"numbers", {-42, 0, 18446744073709551615ull, 0.1, 1e300, -0.0, 2.5e-7}},
      {"flags", {true, false}},
      {"empty", ""},
  };
  expect_same(go_json(tree), ref_body(tree.dump()));
  // Insertion order where the tree keeps it.
  nlohmann::ordered_json ordered;
  ordered["z"] = "x&y";
  ordered["a"] = {{"b", 1}, {"a", 2}};
  expect_same(go_json(ordered), ref_body(ordered.dump()));
}

// How url-test and fallback groups pick, step by step: groups walk their members by pointer, and
// an unknown member name sits among them.
TEST(StandinTableJson, UrlTestAndFallbackPicks) {
  Config cfg;
  for (const char* n : {"d", "A", "B"}) cfg.proxies.push_back({.name = n, .proto = "http"});
  cfg.groups = {
      {.name = "U", .type = "url-test", .members = {"d", "A", "missing", "B"}, .url = kUrl, .tolerance = 50},
      {.name = "F", .type = "fallback", .members = {"d", "A", "B"}, .url = kUrl},
  };
  Table t;
  t.load(cfg, {});
  struct Step {
    const char* what;
    std::vector<std::pair<std::string, int>> delays;  // 0 = failed
    std::vector<std::pair<std::string, std::string>> pins;
    std::string u_now, f_now, f_fixed;
  };
  const Step steps[] = {
      {"untested: member 0 for both", {}, {}, "d", "d", ""},
      {"lowest delay; first alive", {{"d", 0}, {"A", 80}, {"B", 120}}, {}, "A", "A", ""},
      {"faster, but within the tolerance", {{"B", 40}}, {}, "A", "A", ""},
      {"faster by more than the tolerance", {{"B", 20}}, {}, "B", "A", ""},
      {"the pick dies", {{"B", 0}}, {}, "A", "A", ""},
      {"dead pins do not hold", {}, {{"U", "B"}, {"F", "d"}}, "A", "A", ""},
      {"a live pin holds", {{"B", 300}}, {{"U", "B"}, {"F", "B"}}, "B", "B", "B"},
      {"all dead: member 0", {{"A", 0}, {"B", 0}}, {}, "d", "d", ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    for (const auto& [node, delay] : s.delays) t.record_delay(node, kUrl, delay, delay > 0);
    for (const auto& [group, node] : s.pins) t.find(group)->fixed = node;
    EXPECT_EQ(t.now("U"), s.u_now);
    EXPECT_EQ(t.now("F"), s.f_now);
    EXPECT_EQ(t.find("F")->fixed, s.f_fixed);
  }
}

// The reference refuses invalid UTF-8; Go writes each byte that does not start a valid
// character as \ufffd and goes on with the next byte.
TEST(StandinTableJson, InvalidUtf8BytesBecomeReplacementEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\x80", R"("\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe4\xbd", R"("\ufffd\ufffd")"},                      // cut short
      {"\xe4\xbd<", R"("\ufffd\ufffd\u003c")"},
      {"\xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf \xf4\x8f\xbf\xbf",
       "\"\xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf \xf4\x8f\xbf\xbf\""},  // the edges that are valid
  };
  for (const auto& [in, want] : cases) {
    JsonWriter w;
    w.str(in);
    EXPECT_EQ(w.body(), want + "\n") << in;
  }
}

}  // namespace
