#pragma once
// Shared declarations of the stand-in core: logging, the parsed configuration and the
// live proxy table. Nothing here pulls in Asio.

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace standin {

inline constexpr const char* kVersion = "v1.19.2";

// ---------------------------------------------------------------- logging
enum class Level { debug = 0, info = 1, warning = 2, error = 3, fatal = 4, silent = 5 };

std::optional<Level> parse_level(std::string_view text);  // case-insensitive; "warn" is invalid
std::string level_name(Level level);                      // "warning", not "warn"

namespace log {
void set_level(Level level);
Level level();
void write(Level level, const std::string& msg);
inline void debug(const std::string& m) { write(Level::debug, m); }
inline void info(const std::string& m) { write(Level::info, m); }
inline void warn(const std::string& m) { write(Level::warning, m); }
inline void error(const std::string& m) { write(Level::error, m); }
[[noreturn]] void fatal(const std::string& m);
// Sees every event whatever the configured level (the /logs stream filters on its own).
void set_hook(void (*hook)(Level, const std::string&));
}  // namespace log

// RFC3339 with nanoseconds (trailing zeros trimmed) and the local zone offset.
std::string rfc3339_nano(std::chrono::system_clock::time_point tp);
std::string new_uuid();
std::string to_lower(std::string_view s);
// Go's %q of valid UTF-8 (and %#v of a string): printable text stays, control bytes are escaped.
std::string go_quote(std::string_view s);
// The whole file, or nullopt with errno telling why.
std::optional<std::string> read_whole_file(const std::string& path);

// ---------------------------------------------------------------- configuration
struct ProxyDef {
  std::string name;
  std::string proto;  // as written: "http", "socks5", "ss", ...
  std::string server;
  int port = 0;
  std::string username, password;
  bool udp = false;
};

struct GroupDef {
  std::string name;
  std::string type;  // select, url-test, fallback, load-balance, relay
  std::vector<std::string> members;
  std::string url;
  int timeout_ms = 5000;
  int interval = 0;
  int tolerance = 0;
  std::string expected;  // "" means any
  bool hidden = false;
  std::string icon;
  bool disable_udp = false;
};

struct RuleDef {
  std::string type;  // upper-case
  std::string payload;
  std::string target;
  std::string line;
};

class CountryDb;

struct Config {
  int port = 0, socks_port = 0, mixed_port = 0, redir_port = 0, tproxy_port = 0;
  bool allow_lan = false;
  std::string bind_address = "*";
  std::string mode = "rule";
  Level log_level = Level::info;
  bool ipv6 = true;
  bool unified_delay = false;
  bool tcp_concurrent = false;
  std::string interface_name;
  std::string external_controller;
  std::string secret;
  bool store_selected = true;
  std::vector<std::string> authentication;
  std::vector<ProxyDef> proxies;                                     // config proxies, file order
  std::vector<ProxyDef> provider_proxies;                            // proxies coming from providers
  std::map<std::string, std::vector<std::string>> provider_members;  // provider -> names
  std::vector<std::string> provider_names;
  std::vector<GroupDef> groups;  // file order
  std::vector<RuleDef> rules;
  // Opened when a GEOIP rule needs it.
  std::shared_ptr<const CountryDb> country_db;
  bool dns_enable = false;
};

// Parses configuration text. `home` resolves provider paths and geo files. The error text
// is the one the core prints.
std::expected<Config, std::string> parse_config(const std::string& text, const std::string& home);

// ---------------------------------------------------------------- proxy table
class JsonWriter;

struct DelayEntry {
  std::chrono::system_clock::time_point time;
  int delay = 0;  // 0 = failed
};

struct Health {
  bool alive = true;
  std::deque<DelayEntry> history;
  void record(int delay);  // delay 0 marks a failure
};

struct Adapter {
  std::string name;
  std::string type;  // Direct, Reject, Http, Socks5, Selector, URLTest, ...
  bool group = false;
  std::string id;  // plain adapters only
  Health health;
  std::map<std::string, Health> extra;    // per test URL
  ProxyDef def;                           // plain adapters
  GroupDef gdef;                          // groups
  std::vector<Adapter*> member_adapters;  // gdef.members in the table, nullptr for unknown names
  std::string selected;                   // Selector pick
  std::string fixed;                      // URLTest / Fallback pin
  std::string fast_node;                  // URLTest current pick (tolerance memory)
};

class Table {
 public:
  // Groups point at their members, so a table is moved, never copied.
  Table() = default;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  Table(Table&&) = default;
  Table& operator=(Table&&) = default;

  void load(const Config& cfg, const std::map<std::string, std::string>& saved_selection);
  bool loaded() const { return loaded_; }
  Adapter* find(const std::string& name);
  const std::map<std::string, Adapter>& all() const { return adapters_; }
  std::vector<std::string> group_names() const;

  // The member a group uses now ("" for groups without one).
  std::string now(const std::string& group);
  // Follows groups down to a plain adapter; the chain is outermost first.
  std::vector<std::string> resolve(const std::string& name);

  // Go's JSON of one adapter ("null" when unknown) and the whole table, keys sorted.
  void write_json(JsonWriter& w, const std::string& name);
  std::string proxies_json();  // the /proxies body

  bool alive_for(const std::string& name, const std::string& url);
  int last_delay_for(const std::string& name, const std::string& url);
  void record_delay(const std::string& name, const std::string& url, int delay, bool ok_for_url);

 private:
  void write_json(JsonWriter& w, Adapter& a);

  std::map<std::string, Adapter> adapters_;
  bool loaded_ = false;
};

std::string proxy_type_name(const std::string& proto);  // "http" -> "Http"
std::string group_type_name(const std::string& type);   // "url-test" -> "URLTest"

// Writes JSON text as Go's encoder does: no spaces; in strings <, > and & become \u003c,
// \u003e, \u0026 and an invalid UTF-8 byte \ufffd. Keys are written in the order given, so
// callers give a map's keys sorted.
class JsonWriter {
 public:
  explicit JsonWriter(size_t expected_size = 256) { grow(expected_size); }
  JsonWriter& key(std::string_view k);
  JsonWriter& str(std::string_view s);
  JsonWriter& num(long long n);
  JsonWriter& boolean(bool b) { return scalar(b ? "true" : "false"); }
  JsonWriter& null() { return scalar("null"); }
  JsonWriter& time(std::chrono::system_clock::time_point tp);  // as rfc3339_nano
  JsonWriter& begin_object() { return open('{'); }
  JsonWriter& end_object() { return close('}'); }
  JsonWriter& begin_array() { return open('['); }
  JsonWriter& end_array() { return close(']'); }
  template <typename Tree>
  JsonWriter& tree(const Tree& j);  // a whole nlohmann tree, in its own key order
  // The text with the newline Go's encoder ends a body with; the writer is left empty.
  std::string body();

 private:
  // Room for n more bytes; the caller fills them and gives back what it left unused.
  char* room(size_t n) {
    if (buf_.size() - len_ < n) grow(n);
    char* p = buf_.data() + len_;
    len_ += n;
    return p;
  }
  void grow(size_t n);
  void separate() {
    if (comma_) *room(1) = ',';
    comma_ = true;
  }
  JsonWriter& open(char c) {
    separate();
    *room(1) = c;
    comma_ = false;
    return *this;
  }
  JsonWriter& close(char c) {
    *room(1) = c;
    comma_ = true;
    return *this;
  }
  JsonWriter& scalar(std::string_view text) {
    separate();
    text.copy(room(text.size()), text.size());
    return *this;
  }

  std::string buf_;  // written up to len_, the rest is room
  size_t len_ = 0;
  bool comma_ = false;  // a value precedes: the next key or element needs a comma
  // The date and zone text of recent seconds by second: a table's histories share a few.
  struct Second {
    std::time_t secs = 0;
    std::string date, zone;  // date empty: not yet used
  };
  std::array<Second, 16> seconds_;
};

template <typename Tree>
JsonWriter& JsonWriter::tree(const Tree& j) {
  if (j.is_object()) {
    begin_object();
    for (auto it = j.begin(); it != j.end(); ++it) key(it.key()).tree(it.value());
    return end_object();
  }
  if (j.is_array()) {
    begin_array();
    for (const auto& e : j) tree(e);
    return end_array();
  }
  if (j.is_string()) return str(j.template get_ref<const std::string&>());
  scalar(j.dump());
  return *this;
}

// A Go-style body: the tree's text and a newline.
std::string go_json(const nlohmann::json& j);
std::string go_json(const nlohmann::ordered_json& j);

// Status ranges such as "200/204/301-302"; "" or "*" means any.
struct ExpectedStatus {
  std::vector<std::pair<int, int>> ranges;
  bool matches(int status) const;
  std::string text() const;
};
std::optional<ExpectedStatus> parse_expected(const std::string& text);

}  // namespace standin
