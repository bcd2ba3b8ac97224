/*
 * Runs the core on one io_context: a REST controller, HTTP and SOCKS5 listeners on loopback, and
 * the relays between clients and outbounds. run_core builds the shared Core and starts coroutines
 * for signals, traffic counting and the timed start, which opens the controller and the listeners.
 * A proxy client passes from accept_loop through a protocol handler to proxy_to, which picks a
 * route, dials and pumps bytes both ways. An API request passes from controller_session through
 * handle and route, or gives its socket to run_stream. All of this shares Core without locks,
 * because a single thread runs it and coroutines switch only where they suspend. After c.cfg is
 * replaced, apply_proxies and apply_listeners bring the table and the sockets in line with it.
 */
#include "server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "country_db.hpp"

namespace standin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;
// With this token an operation returns its error code as part of the result instead of throwing.
// Code that treats a closed connection as a normal end uses it; plain use_awaitable is used where
// a failure should travel up as an exception.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// ---------------------------------------------------------------- switches
long env_long(const char* name, long fallback) {
  // Falls back unless the whole text is a number: unset, empty and "250ms" all give the fallback,
  // and "250" gives 250.
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const long out = std::strtol(v, &end, 10);
  return end && *end == '\0' ? out : fallback;
}

// Reads a comma-separated list. Spaces are dropped wherever they stand and empty items are
// skipped, so "port, ,mixed-port" gives the two names port and mixed-port.
std::set<std::string> env_set(const char* name) {
  std::set<std::string> out;
  const char* v = std::getenv(name);
  if (!v) return out;
  std::string cur;
  for (const char* p = v;; ++p) {
    if (*p == ',' || *p == '\0') {
      if (!cur.empty()) out.insert(cur);
      cur.clear();
      if (*p == '\0') break;
    } else if (*p != ' ') {
      cur += *p;
    }
  }
  return out;
}

// The environment is read once, when Core is constructed, so later changes to it have no effect. A
// negative exit_after_ms means no timed exit. refuse holds listener keys such as "mixed-port", or
// "external-controller".
struct Switches {
  long controller_delay_ms = env_long("STANDIN_CORE_CONTROLLER_DELAY_MS", 0);
  long listener_delay_ms = env_long("STANDIN_CORE_LISTENER_DELAY_MS", 0);
  long exit_after_ms = env_long("STANDIN_CORE_EXIT_AFTER_MS", -1);
  long exit_code = env_long("STANDIN_CORE_EXIT_CODE", 1);
  long api_delay_ms = env_long("STANDIN_CORE_API_DELAY_MS", 0);
  std::set<std::string> refuse = env_set("STANDIN_CORE_REFUSE");
  bool allow_remote = env_long("STANDIN_CORE_ALLOW_REMOTE", 0) != 0;
  std::string request_log = std::getenv("STANDIN_CORE_REQUEST_LOG") ? std::getenv("STANDIN_CORE_REQUEST_LOG") : "";
};

// One line per request a proxy listener receives, appended at once, so that a test sees what a
// client asked even when the dial then fails.
void record_request(const Switches& sw, const std::string& inbound, const std::string& line) {
  if (sw.request_log.empty()) return;
  // The line can contain a host name taken byte for byte from a SOCKS client. Replacing line
  // breaks keeps the log at one line per request.
  std::string text = inbound + " " + line;
  for (char& ch : text) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
  text += '\n';
  const int fd = ::open(sw.request_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

// ---------------------------------------------------------------- small helpers
std::string percent_decode(std::string_view s, bool plus_is_space) {
  // A '%' without two hex digits after it is copied as it stands, so "a%20b%zz" becomes "a b%zz".
  // A plus sign turns into a space only for query strings; in a path it stays a plus.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Keys and values are decoded after the split, so an encoded '&' or '=' stays inside its value.
// "a=1&a=2&b" gives a as "1" and b as the empty string. Empty pieces between ampersands are
// skipped.
std::map<std::string, std::string> parse_query(std::string_view q) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos <= q.size()) {
    size_t amp = q.find('&', pos);
    if (amp == std::string_view::npos) amp = q.size();
    const std::string_view kv = q.substr(pos, amp - pos);
    if (!kv.empty()) {
      const size_t eq = kv.find('=');
      const std::string key = percent_decode(kv.substr(0, eq), true);
      const std::string val = eq == std::string_view::npos ? "" : percent_decode(kv.substr(eq + 1), true);
      out.emplace(key, val);  // first value wins, as Query().Get does
    }
    pos = amp + 1;
  }
  return out;
}

// A colon inside the host marks an IPv6 address, which needs brackets to keep its colons apart
// from the port: "::1" and 80 give "[::1]:80".
std::string host_port(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string endpoint_text(const tcp::endpoint& ep) { return host_port(ep.address().to_string(), ep.port()); }

// Encodes the credentials for an upstream HTTP proxy. The casts to unsigned char matter: a
// negative char would be sign-extended and spill into the bits of its neighbours. Two left-over
// bytes such as "Ma" become "TWE=", one left-over byte gets two padding signs.
std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  while (i + 2 < in.size()) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
    i += 3;
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Translates the configuration's rule keyword into the name that the API and the log show. IP-CIDR
// and IP-CIDR6 share one name, and an unknown keyword is shown as it is.
std::string rule_type_name(const std::string& t) {
  static const std::map<std::string, std::string> kNames{{"DOMAIN", "Domain"},
                                                         {"DOMAIN-SUFFIX", "DomainSuffix"},
                                                         {"DOMAIN-KEYWORD", "DomainKeyword"},
                                                         {"DOMAIN-REGEX", "DomainRegex"},
                                                         {"GEOSITE", "GeoSite"},
                                                         {"GEOIP", "GeoIP"},
                                                         {"SRC-GEOIP", "SrcGeoIP"},
                                                         {"IP-ASN", "IPASN"},
                                                         {"SRC-IP-ASN", "SrcIPASN"},
                                                         {"IP-CIDR", "IPCIDR"},
                                                         {"IP-CIDR6", "IPCIDR"},
                                                         {"SRC-IP-CIDR", "SrcIPCIDR"},
                                                         {"IP-SUFFIX", "IPSuffix"},
                                                         {"SRC-IP-SUFFIX", "SrcIPSuffix"},
                                                         {"SRC-PORT", "SrcPort"},
                                                         {"DST-PORT", "DstPort"},
                                                         {"IN-PORT", "InPort"},
                                                         {"IN-USER", "InUser"},
                                                         {"IN-NAME", "InName"},
                                                         {"IN-TYPE", "InType"},
                                                         {"PROCESS-NAME", "ProcessName"},
                                                         {"PROCESS-PATH", "ProcessPath"},
                                                         {"PROCESS-NAME-REGEX", "ProcessNameRegex"},
                                                         {"PROCESS-PATH-REGEX", "ProcessPathRegex"},
                                                         {"MATCH", "Match"},
                                                         {"RULE-SET", "RuleSet"},
                                                         {"NETWORK", "Network"},
                                                         {"DSCP", "DSCP"},
                                                         {"UID", "Uid"},
                                                         {"SUB-RULE", "SubRules"},
                                                         {"AND", "AND"},
                                                         {"OR", "OR"},
                                                         {"NOT", "NOT"}};
  auto it = kNames.find(t);
  return it == kNames.end() ? t : it->second;
}

// After a successful parse the scheme is lower case, the host has no brackets, the port is between
// 1 and 65535, and path starts with '/' and includes the query but not the fragment.
struct Url {
  std::string scheme, host, path;
  int port = 0;
};

std::optional<Url> parse_url(const std::string& text) {
  const size_t sep = text.find("://");
  if (sep == std::string::npos || sep == 0) return std::nullopt;
  Url u;
  u.scheme = to_lower(text.substr(0, sep));
  std::string rest = text.substr(sep + 3);
  const size_t slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  u.path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (u.path.empty() || u.path[0] != '/') u.path = "/" + u.path;
  if (const size_t hash = u.path.find('#'); hash != std::string::npos) u.path.resize(hash);
  // The last '@' separates the user info, so an '@' inside that part does not end up in the host.
  // The user info itself is discarded.
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string port_text;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    u.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port_text = authority.substr(close + 2);
  } else {
    const size_t colon = authority.rfind(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) port_text = authority.substr(colon + 1);
  }
  if (u.host.empty()) return std::nullopt;
  if (!port_text.empty()) {
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    u.port = std::stoi(port_text);
    if (u.port <= 0 || u.port > 65535) return std::nullopt;
  } else if (u.scheme == "http") {
    u.port = 80;
  } else if (u.scheme == "https") {
    u.port = 443;
  } else {
    return std::nullopt;
  }
  return u;
}

// ---------------------------------------------------------------- state
struct Conn {
  std::string id;
  nlohmann::ordered_json metadata;  // struct order, as the core writes it
  uint64_t upload = 0, download = 0;
  std::chrono::system_clock::time_point start;
  std::vector<std::string> chains;  // actual proxy first
  std::string rule, payload;
  // Borrowed pointers to the two sockets in proxy_to's coroutine frame. They are set just before
  // relaying and cleared right after, so that a Conn still held elsewhere does not reach a socket
  // that is gone.
  tcp::socket* a = nullptr;
  tcp::socket* b = nullptr;
  // Closing the sockets makes the pending reads and writes of both pumps fail, which ends the
  // relay. The entry in Core::conns is not removed here; proxy_to does that when its pumps have
  // returned.
  void close() {
    beast::error_code ec;
    if (a) a->close(ec);
    if (b) b->close(ec);
  }
};

// The queue between log_hook, which fills it, and the stream coroutine, which empties it. The
// coroutine owns the object and Core keeps a weak pointer, so a stream that ends unsubscribes
// itself. wake is a timer used as a signal: its expiry is set to the far future and cancelling it
// wakes the stream.
struct LogSub {
  Level level;
  bool structured;
  std::deque<std::string> queue;
  std::unique_ptr<asio::steady_timer> wake;
};

// An entry stays in the map after its socket was closed or could not be opened. A null acceptor
// with port 0 then means that nothing is listening.
struct Listener {
  std::string key;
  int port = 0;  // actually listening, 0 when not
  std::shared_ptr<tcp::acceptor> acceptor;
};

// The state shared by all coroutines. io is the first member and so is destroyed last, because the
// acceptors and other objects below refer to it. Only one thread runs io, so code between two
// suspension points sees and changes these fields undisturbed.
struct Core {
  asio::io_context io;
  Options opts;
  Config cfg;
  Switches sw;
  Table table;
  std::map<std::string, std::string> selections;
  // Kept apart from cfg so that a reload can tell whether the controller has to be reopened. PUT
  // /configs replaces cfg but leaves these two alone, so the address and the secret in force do
  // not change with it.
  std::string ctrl_addr;    // effective external-controller text
  std::string ctrl_secret;  // effective secret
  std::shared_ptr<tcp::acceptor> controller;
  std::map<std::string, Listener> listeners;  // by config key
  // The _now counters collect the bytes of the running second, the _last ones hold the previous
  // full second for the traffic stream, and the totals count since the start.
  uint64_t up_now = 0, down_now = 0, up_last = 0, down_last = 0, up_total = 0, down_total = 0;
  std::map<std::string, std::shared_ptr<Conn>> conns;
  std::vector<std::weak_ptr<LogSub>> log_subs;
};

// Lets log_hook, a plain function without a context argument, find the subscribers. It is null
// until run_core sets it, and log_hook then does nothing.
Core* g_core = nullptr;

void log_hook(Level level, const std::string& msg) {
  if (!g_core) return;
  auto& subs = g_core->log_subs;
  // Streams that have ended are removed here, on the next log message, as nothing else takes them
  // out of the list.
  std::erase_if(subs, [](const auto& w) { return w.expired(); });
  for (const auto& w : subs) {
    auto s = w.lock();
    // A subscriber gets messages of its own level and above. One that asked for silent gets none.
    if (!s || level < s->level || s->level == Level::silent) continue;
    if (s->queue.size() >= 1024) continue;  // a full buffer drops events
    std::string line;
    if (s->structured) {
      std::time_t t = std::time(nullptr);
      std::tm tm{};
      localtime_r(&t, &tm);
      char hms[16];
      std::strftime(hms, sizeof hms, "%H:%M:%S", &tm);
      // The structured format shortens "warning" to "warn"; the plain format below keeps the full
      // name.
      const std::string lv = level == Level::warning ? "warn" : level_name(level);
      nlohmann::ordered_json j{{"time", hms}, {"level", lv}, {"message", msg}, {"fields", nlohmann::json::array()}};
      line = go_json(j);
    } else {
      nlohmann::ordered_json j{{"type", level_name(level)}, {"payload", msg}};
      line = go_json(j);
    }
    s->queue.push_back(std::move(line));
    // Wakes the stream if it is waiting. If it is busy sending, the cancel has no effect, but the
    // stream checks its queue again before it waits, so the line is not forgotten.
    s->wake->cancel();
  }
}

// ---------------------------------------------------------------- cache.db (selections)
fs::path cache_path(const Core& c) { return fs::path(c.opts.home) / "cache.db"; }

// Entries are taken over one by one, so those before a non-string value are kept. Names that no
// longer exist do no harm, since Table::load checks each saved choice against the group's members.
void load_selections(Core& c) {
  std::ifstream in(cache_path(c));
  if (!in) return;
  try {
    const auto j = nlohmann::json::parse(in);
    for (const auto& [k, v] : j.at("selected").items()) c.selections[k] = v.get<std::string>();
  } catch (...) {
    // Not ours (or damaged): run without restored selections.
  }
}

// With store-selected off the choice is not even kept in memory, so it lasts only until the table
// is next loaded.
void save_selection(Core& c, const std::string& group, const std::string& name) {
  if (!c.cfg.store_selected) return;
  c.selections[group] = name;
  const fs::path target = cache_path(c);
  // The new content goes to a second file that is renamed over the old one after its stream was
  // closed. A reader sees either the old file or the new one, and a failed write leaves the old
  // one in place.
  const fs::path staging = target.string() + ".tmp";
  {
    std::ofstream out(staging, std::ios::trunc);
    if (!out) return;
    out << nlohmann::json{{"selected", c.selections}}.dump();
    if (!out) return;
  }
  std::error_code ec;
  fs::rename(staging, target, ec);
}

// ---------------------------------------------------------------- outbound
bool loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  beast::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

// A peer may send data right behind its handshake answer, in the same read. Those bytes are kept
// in pending and have to reach the client before the relay reads more from the socket.
struct Outbound {
  tcp::socket sock;
  std::string pending;  // bytes read past a handshake
};

// The loopback check comes before resolving, so a refused host causes no DNS query. Upstream proxy
// servers are dialled through here as well and fall under the same rule. Failures are thrown, for
// proxy_to and url_test to turn into a reply or a test result.
awaitable<tcp::socket> dial_direct(Core& c, const std::string& host, int port) {
  if (!c.sw.allow_remote && !loopback_host(host)) {
    throw std::runtime_error("dial tcp " + host_port(host, port) + ": the stand-in core only reaches loopback");
  }
  tcp::resolver resolver(c.io);
  auto results = co_await resolver.async_resolve(host, std::to_string(port), use_awaitable);
  tcp::socket sock(c.io);
  co_await asio::async_connect(sock, results, use_awaitable);
  co_return sock;
}

// Returns everything up to and including the blank line and leaves what was read beyond it in buf,
// so the caller must keep buf for the body or for later data. A head that does not end within
// 65536 bytes throws, as does a closed connection.
awaitable<std::string> read_head(tcp::socket& sock, std::string& buf) {
  auto n = co_await asio::async_read_until(sock, asio::dynamic_buffer(buf, 65536), "\r\n\r\n", use_awaitable);
  std::string head = buf.substr(0, n);
  buf.erase(0, n);
  co_return head;
}

// Returns 0 for a line without a readable status. In the sample below the space is at index 8, and
// the three characters from index 9 give 200.
int status_of(const std::string& head) {
  // "HTTP/1.1 200 OK"
  const size_t sp = head.find(' ');
  if (sp == std::string::npos || head.size() < sp + 4) return 0;
  try {
    return std::stoi(head.substr(sp + 1, 3));
  } catch (...) {
    return 0;
  }
}

awaitable<void> socks5_handshake(tcp::socket& s, const ProxyDef& p, const std::string& host, int port) {
  const bool auth = !p.username.empty();
  // The lengths are given explicitly because these messages contain zero bytes, and a string built
  // from the bare literal would stop at the first one. With a user name the client offers two
  // methods, otherwise just the one without authentication.
  std::string hello = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  co_await asio::async_write(s, asio::buffer(hello), use_awaitable);
  unsigned char r[2];
  co_await asio::async_read(s, asio::buffer(r, 2), use_awaitable);
  if (r[0] != 5) throw std::runtime_error("socks5: bad reply version");
  if (r[1] == 2) {
    std::string sub = "\x01";
    sub += static_cast<char>(p.username.size());
    sub += p.username;
    sub += static_cast<char>(p.password.size());
    sub += p.password;
    co_await asio::async_write(s, asio::buffer(sub), use_awaitable);
    co_await asio::async_read(s, asio::buffer(r, 2), use_awaitable);
    if (r[1] != 0) throw std::runtime_error("socks5: authentication failed");
  } else if (r[1] != 0) {
    throw std::runtime_error("socks5: no acceptable method");
  }
  std::string req("\x05\x01\x00", 3);
  beast::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (!ec && addr.is_v4()) {
    req += '\x01';
    const auto b = addr.to_v4().to_bytes();
    req.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else if (!ec && addr.is_v6()) {
    req += '\x04';
    const auto b = addr.to_v6().to_bytes();
    req.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    // A host that is not an IP literal is sent as a name with a length byte in front, which leaves
    // resolving it to the proxy.
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  // The port goes out high byte first: 8080 is sent as 0x1f 0x90.
  req += static_cast<char>((port >> 8) & 0xff);
  req += static_cast<char>(port & 0xff);
  co_await asio::async_write(s, asio::buffer(req), use_awaitable);
  unsigned char head[4];
  co_await asio::async_read(s, asio::buffer(head, 4), use_awaitable);
  if (head[1] != 0) throw std::runtime_error("socks5: connect failed with code " + std::to_string(head[1]));
  // The reply ends with a bound address and a two-byte port. Their values do not matter, but they
  // must be read completely, or they would show up as the first bytes of the tunnelled data. For
  // IPv4 that is 6 bytes, for IPv6 18, and for a name its length plus 2.
  size_t rest = 2;
  if (head[3] == 1) rest += 4;
  else if (head[3] == 4) rest += 16;
  else {
    unsigned char len = 0;
    co_await asio::async_read(s, asio::buffer(&len, 1), use_awaitable);
    rest += len;
  }
  std::vector<char> skip(rest);
  co_await asio::async_read(s, asio::buffer(skip), use_awaitable);
}

// Dials host:port through the plain adapter `name` (DIRECT, an http or a socks5 node).
awaitable<Outbound> dial_via(Core& c, const std::string& name, const std::string& host, int port) {
  // Callers pass the last name of a resolved chain, so groups have already been followed down to a
  // node. Every failure is an exception whose text ends up in the log.
  Adapter* a = c.table.find(name);
  if (!a) throw std::runtime_error("proxy " + name + " not found");
  const std::string& proto = a->def.proto;
  // co_await is kept out of braced initialisers: GCC 12 miscompiles that.
  if (proto == "direct") {
    tcp::socket s = co_await dial_direct(c, host, port);
    co_return Outbound{std::move(s), {}};
  }
  if (proto == "http") {
    tcp::socket s = co_await dial_direct(c, a->def.server, a->def.port);
    Outbound out{std::move(s), {}};
    std::string req = "CONNECT " + host_port(host, port) + " HTTP/1.1\r\nHost: " + host_port(host, port) + "\r\n";
    if (!a->def.username.empty()) {
      req += "Proxy-Authorization: Basic " + base64(a->def.username + ":" + a->def.password) + "\r\n";
    }
    req += "\r\n";
    co_await asio::async_write(out.sock, asio::buffer(req), use_awaitable);
    // Data that follows the proxy's answer lands in out.pending. Any status other than 200 counts
    // as a failed dial.
    const std::string head = co_await read_head(out.sock, out.pending);
    const int status = status_of(head);
    if (status != 200) throw std::runtime_error("http proxy answered CONNECT with " + std::to_string(status));
    co_return out;
  }
  if (proto == "socks5") {
    tcp::socket s = co_await dial_direct(c, a->def.server, a->def.port);
    Outbound out{std::move(s), {}};
    co_await socks5_handshake(out.sock, a->def, host, port);
    co_return out;
  }
  if (proto == "reject") throw std::runtime_error("connection rejected");
  throw std::runtime_error("the stand-in core cannot dial through " + a->type + " nodes");
}

// One HEAD request through `name` (groups follow their current member); answers ms and status.
awaitable<std::pair<int, int>> url_test_once(Core& c, const std::string& name, const Url& u) {
  // The clock starts before the dial, so the time to connect and to pass an upstream handshake is
  // part of the delay.
  const auto chain = c.table.resolve(name);
  const auto start = Clock::now();
  Outbound out = co_await dial_via(c, chain.back(), u.host, u.port);
  if (u.scheme == "https") {
    // No TLS here: the tunnel being up is taken as the answer.
    co_return std::pair{static_cast<int>(std::chrono::duration_cast<ms>(Clock::now() - start).count()), 200};
  }
  // The default port is left out of the Host header, and an IPv6 host gets its brackets back
  // because parse_url removed them.
  const std::string host_header = (u.port == 80) ? (u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host)
                                                 : host_port(u.host, u.port);
  const std::string req = "HEAD " + u.path + " HTTP/1.1\r\nHost: " + host_header +
                          "\r\nUser-Agent: Go-http-client/1.1\r\n\r\n";
  auto t0 = start;
  int status = 0;
  // With unified delay the same request is sent twice on one connection and only the second round
  // is timed, which removes the connection setup from the figure. If connecting takes 30 ms and
  // each round 10 ms, the result is 10 instead of 40. Answers to HEAD have no body, so the next
  // head follows directly.
  for (int round = 0; round < (c.cfg.unified_delay ? 2 : 1); ++round) {
    if (round == 1) t0 = Clock::now();
    co_await asio::async_write(out.sock, asio::buffer(req), use_awaitable);
    const std::string head = co_await read_head(out.sock, out.pending);
    status = status_of(head);
    if (status == 0) throw std::runtime_error("malformed HTTP response");
  }
  co_return std::pair{static_cast<int>(std::chrono::duration_cast<ms>(Clock::now() - t0).count()), status};
}

// ok means that an answer arrived, whatever its status; a wrong status only shows in the table's
// record for the URL. The delay handler maps timeout and failed to different HTTP errors.
enum class TestResult { ok, failed, timeout };

// A delay test bounded by timeout_ms; records history as the core does.
awaitable<std::pair<TestResult, int>> url_test(Core& c, const std::string& name, const std::string& url_text,
                                               int timeout_ms, const ExpectedStatus& expected) {
  // Each way out of this function first records one entry in the table, with 0 for a failure, so
  // the group picks see failed tests as well as good ones.
  const auto u = parse_url(url_text);
  if (!u) {
    c.table.record_delay(name, url_text, 0, false);
    co_return std::pair{TestResult::failed, 0};
  }
  if (timeout_ms <= 0) {
    c.table.record_delay(name, url_text, 0, false);
    co_return std::pair{TestResult::timeout, 0};
  }
  asio::steady_timer timer(c.io, ms(timeout_ms));
  // The exception is turned into an empty result here, so a failed dial ends the race below at
  // once and is told apart from a timeout.
  auto guarded = [&]() -> awaitable<std::optional<std::pair<int, int>>> {
    try {
      const auto got = co_await url_test_once(c, name, *u);
      co_return got;
    } catch (const std::exception& e) {
      log::debug("delay test of " + name + " failed: " + e.what());
      co_return std::nullopt;
    }
  };
  // Whichever side finishes first wins and the other is cancelled. Index 1 means that the timer
  // was first.
  auto res = co_await (guarded() || timer.async_wait(kTuple));
  if (res.index() == 1) {
    c.table.record_delay(name, url_text, 0, false);
    co_return std::pair{TestResult::timeout, 0};
  }
  const auto got = std::get<0>(res);
  if (!got) {
    c.table.record_delay(name, url_text, 0, false);
    co_return std::pair{TestResult::failed, 0};
  }
  const auto [delay, status] = *got;
  c.table.record_delay(name, url_text, delay, expected.matches(status));
  co_return std::pair{TestResult::ok, delay};
}

// ---------------------------------------------------------------- routing and relay
struct Route {
  std::vector<std::string> chain;  // outermost first
  std::string rule, payload;
  // False when no rule applied or when the mode skips the rules; the log line in proxy_to depends
  // on it.
  bool matched = false;
};

// Compares without regard to case. A payload that cannot be parsed makes the rule fail to match
// instead of raising an error, and so does a rule type that has no branch here.
bool rule_matches(const RuleDef& r, const CountryDb* countries, const std::string& host, int port) {
  const std::string h = to_lower(host);
  const std::string p = to_lower(r.payload);
  if (r.type == "MATCH") return true;
  if (r.type == "DOMAIN") return h == p;
  // The added dot keeps the match on label borders: "example.com" matches itself and
  // "ads.example.com" but not "badexample.com".
  if (r.type == "DOMAIN-SUFFIX") return h == p || (h.size() > p.size() && h.ends_with("." + p));
  if (r.type == "DOMAIN-KEYWORD") return h.find(p) != std::string::npos;
  if (r.type == "NETWORK") return p == "tcp";
  // Takes one port or an inclusive range: "8000-8100" matches both 8000 and 8100.
  if (r.type == "DST-PORT") {
    const size_t dash = p.find('-');
    try {
      if (dash == std::string::npos) return std::stoi(p) == port;
      return port >= std::stoi(p.substr(0, dash)) && port <= std::stoi(p.substr(dash + 1));
    } catch (...) {
      return false;
    }
  }
  // Only an IP literal is looked up: the stand-in resolves no names.
  if (r.type == "GEOIP") {
    beast::error_code ec;
    const auto addr = asio::ip::make_address(host, ec);
    return !ec && countries && p != "lan" && countries->country(addr.to_string()) == p;
  }
  if (r.type == "IP-CIDR" || r.type == "IP-CIDR6") {
    beast::error_code ec;
    const auto addr = asio::ip::make_address(host, ec);
    if (ec) return false;
    try {
      if (addr.is_v4()) {
        const auto net = asio::ip::make_network_v4(r.payload);
        return asio::ip::make_network_v4(addr.to_v4(), net.prefix_length()).canonical() == net.canonical();
      }
      const auto net = asio::ip::make_network_v6(r.payload);
      return asio::ip::make_network_v6(addr.to_v6(), net.prefix_length()).canonical() == net.canonical();
    } catch (...) {
      return false;
    }
  }
  return false;
}

// The first matching rule in configuration order decides. The chain is not empty in any case, so
// callers may use its front and back: direct mode and unmatched hosts get DIRECT, and
// Table::resolve returns at least one name.
Route route_for(Core& c, const std::string& host, int port) {
  Route r;
  if (c.cfg.mode == "direct") {
    r.chain = {"DIRECT"};
  } else if (c.cfg.mode == "global") {
    r.chain = c.table.resolve("GLOBAL");
  } else {
    for (const auto& rule : c.cfg.rules) {
      if (rule_matches(rule, c.cfg.country_db.get(), host, port)) {
        r.chain = c.table.resolve(rule.target);
        r.rule = rule_type_name(rule.type);
        r.payload = rule.payload;
        r.matched = true;
        break;
      }
    }
    if (!r.matched) r.chain = {"DIRECT"};
  }
  return r;
}

// Shows the outermost name and the node that is really used, such as "Auto[node]", and leaves out
// groups between them.
std::string chain_text(const std::vector<std::string>& chain) {
  if (chain.size() == 1) return chain.front();
  return chain.front() + "[" + chain.back() + "]";
}

// Moves one direction of a connection until it ends; proxy_to runs two of these side by side. The
// next read waits for the write, so a slow receiver slows the sender instead of filling memory.
awaitable<void> pump(Core& c, tcp::socket& from, tcp::socket& to, Conn& conn, bool up) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
    if (ec) {
      beast::error_code ignored;
      // A normal end closes only the sending side of the other socket, so an answer can still come
      // back after the client has finished its request. Another error closes both sockets, which
      // also ends the opposite pump.
      if (ec == asio::error::eof) to.shutdown(tcp::socket::shutdown_send, ignored);
      else conn.close();
      co_return;
    }
    // Bytes are counted when they are read, before the write that may fail. The per-second
    // counters are reset by traffic_ticker, the totals are not.
    if (up) {
      conn.upload += n;
      c.up_now += n;
      c.up_total += n;
    } else {
      conn.download += n;
      c.down_now += n;
      c.down_total += n;
    }
    auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
    (void)wn;
    if (wec) {
      conn.close();
      co_return;
    }
  }
}

// Connects the client to host:port as the current mode says, then relays.
// `greeting` is written to the client once the outbound is up; `first` goes upstream first.
awaitable<void> proxy_to(Core& c, tcp::socket client, const std::string& host, int port, const std::string& type,
                         const std::string& inbound, std::string greeting, std::string first,
                         std::function<std::string(bool)> fail_reply) {
  const Route r = route_for(c, host, port);
  beast::error_code ec;
  const auto src = client.remote_endpoint(ec);
  const auto local = client.local_endpoint(ec);
  const std::string src_text = endpoint_text(src);
  const std::string dst_text = host_port(host, port);
  if (c.cfg.mode == "global") log::info("[TCP] " + src_text + " --> " + dst_text + " using GLOBAL");
  else if (c.cfg.mode == "direct") log::info("[TCP] " + src_text + " --> " + dst_text + " using DIRECT");
  else if (r.matched)
    log::info("[TCP] " + src_text + " --> " + dst_text + " match " + r.rule + "(" + r.payload + ") using " +
              chain_text(r.chain));
  else log::info("[TCP] " + src_text + " --> " + dst_text + " doesn't match any rule using " + r.chain.back());

  // A catch block must not contain co_await, so the error text is stored and the failure reply is
  // sent after the handler. The optional stays empty when the dial failed.
  std::optional<Outbound> out;
  std::string dial_error;
  try {
    Outbound o = co_await dial_via(c, r.chain.back(), host, port);
    out.emplace(std::move(o));
  } catch (const std::exception& e) {
    dial_error = e.what();
  }
  if (!out) {
    log::warn("[TCP] dial " + chain_text(r.chain) + " (match " + r.rule + "/" + r.payload + ") " + src_text + " --> " +
              dst_text + " error: " + dial_error);
    const std::string reply = fail_reply ? fail_reply(false) : "";
    if (!reply.empty()) co_await asio::async_write(client, asio::buffer(reply), kTuple);
    co_return;
  }
  // The order matters to the client: the greeting ends its proxy handshake, and data from the far
  // side may follow only after it. first and pending are written outside the pumps and so do not
  // appear in the traffic counters.
  if (!greeting.empty()) {
    auto [wec, n] = co_await asio::async_write(client, asio::buffer(greeting), kTuple);
    (void)n;
    if (wec) co_return;
  }
  if (!first.empty()) co_await asio::async_write(out->sock, asio::buffer(first), kTuple);
  if (!out->pending.empty()) co_await asio::async_write(client, asio::buffer(out->pending), kTuple);

  auto conn = std::make_shared<Conn>();
  conn->id = new_uuid();
  conn->start = std::chrono::system_clock::now();
  // Reversed here: the route lists the outermost group first, the API the node first.
  conn->chains.assign(r.chain.rbegin(), r.chain.rend());
  conn->rule = r.rule;
  conn->payload = r.payload;
  beast::error_code aec;
  // Whether the host is an IP literal decides which field is filled below: a literal goes into
  // destinationIP and leaves host empty, a name does the opposite.
  const auto dst_addr = asio::ip::make_address(host, aec);
  conn->metadata = nlohmann::ordered_json{{"network", "tcp"},
                                          {"type", type},
                                          {"sourceIP", src.address().to_string()},
                                          {"destinationIP", aec ? "" : dst_addr.to_string()},
                                          {"sourceGeoIP", nullptr},
                                          {"destinationGeoIP", nullptr},
                                          {"sourceIPASN", ""},
                                          {"destinationIPASN", ""},
                                          {"sourcePort", std::to_string(src.port())},
                                          {"destinationPort", std::to_string(port)},
                                          {"inboundIP", local.address().to_string()},
                                          {"inboundPort", std::to_string(local.port())},
                                          {"inboundName", inbound},
                                          {"inboundUser", ""},
                                          {"host", aec ? host : ""},
                                          {"dnsMode", "normal"},
                                          {"uid", 0},
                                          {"process", ""},
                                          {"processPath", ""},
                                          {"specialProxy", ""},
                                          {"specialRules", ""},
                                          {"remoteDestination", ""},
                                          {"dscp", 0},
                                          {"sniffHost", ""}};
  // Both sockets live in this coroutine's frame, which lasts until the two pumps are done. From
  // here until the erase the API can list the connection and close it.
  conn->a = &client;
  conn->b = &out->sock;
  c.conns[conn->id] = conn;
  // Waits for both directions, since one may go on after the other has ended.
  co_await (pump(c, client, out->sock, *conn, true) && pump(c, out->sock, client, *conn, false));
  conn->a = conn->b = nullptr;
  c.conns.erase(conn->id);
}

// buf arrives with the first byte of the request, which serve_inbound has already read. After the
// head is read it holds whatever the client sent beyond it.
awaitable<void> serve_http_proxy(Core& c, tcp::socket client, std::string buf, const std::string& inbound) {
  std::string head;
  try {
    head = co_await read_head(client, buf);
  } catch (...) {
    co_return;
  }
  const size_t eol = head.find("\r\n");
  const std::string line = head.substr(0, eol);
  record_request(c.sw, inbound, line);
  std::istringstream ls(line);
  std::string method, target, version;
  ls >> method >> target >> version;
  auto bad = [&](const std::string& status) -> awaitable<void> {
    const std::string r = "HTTP/1.1 " + status + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    co_await asio::async_write(client, asio::buffer(r), kTuple);
  };
  if (method == "CONNECT") {
    // The last colon separates the port, so "[::1]:443" gives the host "[::1]", and the brackets
    // are then removed.
    const size_t colon = target.rfind(':');
    if (colon == std::string::npos) {
      co_await bad("400 Bad Request");
      co_return;
    }
    std::string host = target.substr(0, colon);
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    const int port = std::atoi(target.c_str() + colon + 1);
    // buf is passed on because a client may send its first tunnel bytes without waiting for the
    // answer. The 200 reply is the greeting and goes out only when the dial succeeded; otherwise
    // the client gets a 502.
    co_await proxy_to(c, std::move(client), host, port, "HTTPS", inbound, "HTTP/1.1 200 Connection established\r\n\r\n",
                      buf, [](bool) { return std::string("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"); });
    co_return;
  }
  // Outside CONNECT the request line must carry a complete http URL, as clients send it to a
  // proxy. A bare path or another scheme is answered with 400.
  const auto u = parse_url(target);
  if (!u || u->scheme != "http") {
    co_await bad("400 Bad Request");
    co_return;
  }
  // Forward in origin form without the hop-by-hop proxy headers.
  std::string fwd = method + " " + u->path + " " + version + "\r\n";
  // Starts behind the request line and copies header lines up to the blank one. Names are compared
  // in lower case, but the lines are forwarded with their original spelling.
  size_t pos = eol + 2;
  while (pos < head.size()) {
    const size_t end = head.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    const std::string h = head.substr(pos, end - pos);
    const std::string name = to_lower(h.substr(0, h.find(':')));
    if (name != "proxy-connection" && name != "proxy-authorization") fwd += h + "\r\n";
    pos = end + 2;
  }
  // Whatever part of the body came with the head follows the rebuilt head. From then on the
  // connection is a plain relay, so further requests on it are neither parsed nor recorded.
  fwd += "\r\n" + buf;
  co_await proxy_to(c, std::move(client), u->host, u->port, "HTTP", inbound, "", fwd,
                    [](bool) { return std::string("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"); });
}

awaitable<void> serve_socks5(Core& c, tcp::socket client, std::string buf, const std::string& inbound) {
  // Reads until buf holds at least n bytes and gives false when the client goes away first. It may
  // read more than asked; the surplus stays in buf for the next step. Each access to buf below is
  // preceded by a call that covers it.
  auto need = [&](size_t n) -> awaitable<bool> {
    while (buf.size() < n) {
      std::array<char, 512> tmp;
      auto [ec, got] = co_await client.async_read_some(asio::buffer(tmp), kTuple);
      if (ec) co_return false;
      buf.append(tmp.data(), got);
    }
    co_return true;
  };
  if (!co_await need(2) || buf[0] != 5) co_return;
  const size_t nmethods = static_cast<unsigned char>(buf[1]);
  if (!co_await need(2 + nmethods)) co_return;
  // The greeting is removed so that the offsets below count from the start of the request. The
  // answer selects no authentication, whatever methods the client listed.
  buf.erase(0, 2 + nmethods);
  co_await asio::async_write(client, asio::buffer(std::string("\x05\x00", 2)), kTuple);
  if (!co_await need(4)) co_return;
  const unsigned char cmd = buf[1], atyp = buf[3];
  std::string host;
  size_t off = 4;
  if (atyp == 1) {
    // Four address bytes and two for the port; the IPv6 branch needs 16 and 2 in the same way.
    if (!co_await need(off + 6)) co_return;
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), buf.data() + off, 4);
    host = asio::ip::address_v4(b).to_string();
    off += 4;
  } else if (atyp == 4) {
    if (!co_await need(off + 18)) co_return;
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), buf.data() + off, 16);
    host = asio::ip::address_v6(b).to_string();
    off += 16;
  } else if (atyp == 3) {
    if (!co_await need(off + 1)) co_return;
    const size_t len = static_cast<unsigned char>(buf[off]);
    // The length byte, the name itself and the port. For an 11-byte name with off at 4 that is 18
    // bytes in total.
    if (!co_await need(off + 1 + len + 2)) co_return;
    host = buf.substr(off + 1, len);
    off += 1 + len;
  } else {
    co_return;
  }
  const int port = (static_cast<unsigned char>(buf[off]) << 8) | static_cast<unsigned char>(buf[off + 1]);
  // What remains belongs to the tunnel and is handed to proxy_to as the first data to send
  // upstream.
  buf.erase(0, off + 2);
  record_request(c.sw, inbound,
                 std::string(cmd == 1 ? "CONNECT " : "COMMAND " + std::to_string(cmd) + " ") + host_port(host, port));
  // Only CONNECT is served. Another command is recorded above and then answered with code 7,
  // command not supported.
  if (cmd != 1) {
    co_await asio::async_write(client, asio::buffer(std::string("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10)),
                               kTuple);
    co_return;
  }
  // The success reply is the greeting, so it is sent after the outbound is up, and a failed dial
  // sends code 5 instead. Both carry an all-zero bound address.
  co_await proxy_to(c, std::move(client), host, port, "Socks5", inbound,
                    std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10), buf,
                    [](bool) { return std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10); });
}

awaitable<void> serve_inbound(Core& c, tcp::socket client, std::string key) {
  // One byte is enough to tell the protocols apart. It is consumed from the socket, so it goes to
  // the handler as the start of its buffer.
  std::string first(1, '\0');
  auto [ec, n] = co_await client.async_read_some(asio::buffer(first), kTuple);
  if (ec || n == 0) co_return;
  try {
    // On the mixed port a first byte of 5 means SOCKS5 and 4 means SOCKS4, which is dropped
    // without an answer; other bytes are taken as HTTP. The dedicated ports do not look at the
    // byte here.
    if (key == "socks-port" || (key == "mixed-port" && first[0] == '\x05')) {
      co_await serve_socks5(c, std::move(client), first, key == "mixed-port" ? "DEFAULT-MIXED" : "DEFAULT-SOCKS");
    } else if (key == "port" || (key == "mixed-port" && first[0] != '\x04')) {
      co_await serve_http_proxy(c, std::move(client), first, key == "mixed-port" ? "DEFAULT-MIXED" : "DEFAULT-HTTP");
    }
  } catch (const std::exception& e) {
    log::debug(std::string("inbound connection ended: ") + e.what());
  }
}

// Holds its own reference to the acceptor, which therefore outlives the reset in set_listener.
// Closing it fails the pending accept and ends the loop; after another accept error the loop goes
// on.
awaitable<void> accept_loop(Core& c, std::shared_ptr<tcp::acceptor> acc, std::string key) {
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(kTuple);
    if (ec) {
      if (!acc->is_open()) co_return;
      continue;
    }
    asio::co_spawn(c.io, serve_inbound(c, std::move(sock), key), asio::detached);
  }
}

// ---------------------------------------------------------------- listeners
std::shared_ptr<tcp::acceptor> open_acceptor(Core& c, const tcp::endpoint& ep, beast::error_code& ec) {
  // Each step runs only if the one before succeeded, so ec keeps the first error for the caller's
  // log line. The address option has to be set before bind, so that a port with recently closed
  // connections can be opened again.
  auto acc = std::make_shared<tcp::acceptor>(c.io);
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return nullptr;
  return acc;
}

// Brings one listener to the wanted port and leaves it alone when it is already there. A listener
// that failed has no acceptor, so the next call tries again even with the same port.
void set_listener(Core& c, const std::string& key, int port) {
  Listener& l = c.listeners[key];
  l.key = key;
  const bool same = l.acceptor && l.port == port;
  if (same) return;
  // The old socket is closed before the new one is opened. Connections it has already accepted
  // keep running. A port of 0 or below ends here, with the listener switched off.
  if (l.acceptor) {
    beast::error_code ec;
    l.acceptor->close(ec);
    l.acceptor.reset();
    l.port = 0;
  }
  if (port <= 0) return;
  static const std::map<std::string, std::pair<std::string, std::string>> kNames{
      {"port", {"Start HTTP server error: ", "HTTP proxy listening at: "}},
      {"socks-port", {"Start SOCKS server error: ", "SOCKS proxy listening at: "}},
      {"mixed-port", {"Start Mixed(http+socks) server error: ", "Mixed(http+socks) proxy listening at: "}}};
  const auto& [err_prefix, ok_prefix] = kNames.at(key);
  // Loopback only, whatever allow-lan and bind-address say.
  const tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  if (c.sw.refuse.count(key)) {
    log::error(err_prefix + "listen tcp " + endpoint_text(ep) + ": not opened (STANDIN_CORE_REFUSE)");
    return;
  }
  beast::error_code ec;
  auto acc = open_acceptor(c, ep, ec);
  if (!acc) {
    const std::string msg = err_prefix + "listen tcp " + endpoint_text(ep) + ": bind: " + ec.message();
    log::error(msg);
    if (key == "port") log::error(msg);  // the core logs this one twice
    return;
  }
  // Stored only after success, so live_port and GET /configs report what is really listening and
  // not what was asked for.
  l.acceptor = acc;
  l.port = port;
  log::info(ok_prefix + endpoint_text(acc->local_endpoint()));
  asio::co_spawn(c.io, accept_loop(c, acc, key), asio::detached);
}

void apply_listeners(Core& c) {
  set_listener(c, "port", c.cfg.port);
  set_listener(c, "socks-port", c.cfg.socks_port);
  set_listener(c, "mixed-port", c.cfg.mixed_port);
}

int live_port(const Core& c, const std::string& key) {
  auto it = c.listeners.find(key);
  return it == c.listeners.end() ? 0 : it->second.port;
}

// Has to follow a change of c.cfg, as the table is rebuilt from it. Pins and selections survive
// only through c.selections, and delay histories start afresh.
void apply_proxies(Core& c) {
  c.table.load(c.cfg, c.selections);
  for (const auto& p : c.cfg.provider_names) log::info("Start initial provider " + p);
  for (const auto& g : c.cfg.groups) log::info("Start initial Compatible provider " + g.name);
  log::info("Start initial Compatible provider default");
}

// ---------------------------------------------------------------- controller
nlohmann::ordered_json configs_json(const Core& c) {
  using oj = nlohmann::ordered_json;
  oj j;
  // Ports come from the listeners and not from the configuration: a port that could not be opened
  // is reported as 0.
  j["port"] = live_port(c, "port");
  j["socks-port"] = live_port(c, "socks-port");
  j["redir-port"] = 0;
  j["tproxy-port"] = 0;
  j["mixed-port"] = live_port(c, "mixed-port");
  j["tun"] = oj{{"enable", false},
                {"device", ""},
                {"stack", "gVisor"},
                {"dns-hijack", {"0.0.0.0:53"}},
                {"auto-route", true},
                {"auto-detect-interface", true},
                {"inet4-address", {"198.18.0.1/30"}},
                {"file-descriptor", 0}};
  j["tuic-server"] = oj{{"enable", false},
                        {"listen", ""},
                        {"certificate", ""},
                        {"private-key", ""},
                        {"mux-option", oj{{"brutal", oj{{"enabled", false}}}}}};
  j["ss-config"] = "";
  j["vmess-config"] = "";
  if (c.cfg.authentication.empty()) {
    j["authentication"] = nullptr;
  } else {
    oj users = oj::array();
    // Entries have the form user:password, and only the part before the first colon is given out.
    for (const auto& a : c.cfg.authentication) users.push_back(a.substr(0, a.find(':')));
    j["authentication"] = users;
  }
  j["skip-auth-prefixes"] = nullptr;
  j["lan-allowed-ips"] = {"0.0.0.0/0", "::/0"};
  j["lan-disallowed-ips"] = nullptr;
  j["allow-lan"] = c.cfg.allow_lan;
  j["bind-address"] = c.cfg.bind_address;
  j["inbound-tfo"] = false;
  j["inbound-mptcp"] = false;
  j["mode"] = c.cfg.mode;
  j["unified-delay"] = c.cfg.unified_delay;
  j["log-level"] = level_name(c.cfg.log_level);
  j["ipv6"] = c.cfg.ipv6;
  j["interface-name"] = c.cfg.interface_name;
  j["routing-mark"] = 0;
  const std::string base = "https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/";
  j["geox-url"] = oj{{"geo-ip", base + "geoip.dat"},
                     {"mmdb", base + "country.mmdb"},
                     {"asn", base + "GeoLite2-ASN.mmdb"},
                     {"geo-site", base + "geosite.dat"}};
  j["geo-auto-update"] = false;
  j["geo-update-interval"] = 24;
  j["geodata-mode"] = false;
  j["geodata-loader"] = "memconservative";
  j["geosite-matcher"] = "succinct";
  j["tcp-concurrent"] = c.cfg.tcp_concurrent;
  j["find-process-mode"] = "strict";
  j["sniffing"] = false;
  j["global-client-fingerprint"] = "";
  j["global-ua"] = std::string("clash.meta/") + kVersion;
  j["etag-support"] = true;
  j["keep-alive-idle"] = 0;
  j["keep-alive-interval"] = 0;
  j["disable-keep-alive"] = false;
  return j;
}

// Lives in handle's frame and refers to the session's request. Streams outlast both, which is why
// run_stream takes its own copy of the request.
struct Ctx {
  Core& c;
  Request& req;
  std::vector<std::string> seg;  // decoded path segments
  std::map<std::string, std::string> query;
};

Response make_json(const Request& req, http::status st, std::string body) {
  Response r{st, req.version()};
  r.set(http::field::content_type, "application/json");
  r.body() = std::move(body);
  return r;
}

// A body written by `write`, with the newline Go's encoder ends it with.
template <typename Write>
std::string written_body(Write&& write) {
  JsonWriter w;
  write(w);
  return w.body();
}

Response msg(const Request& req, http::status st, const std::string& text) {
  return make_json(req, st, go_json(nlohmann::json{{"message", text}}));
}

Response no_content(const Request& req) { return Response{http::status::no_content, req.version()}; }

// Gives nullopt for malformed JSON and also for valid JSON that is not an object, so callers can
// look up keys without another check.
std::optional<nlohmann::json> json_body(const Request& req) {
  try {
    auto j = nlohmann::json::parse(req.body());
    if (!j.is_object()) return std::nullopt;
    return j;
  } catch (...) {
    return std::nullopt;
  }
}

// Accepts an optional sign followed by digits only, and checks the signed range for the given
// width. "40000" is refused with 16 bits, where the limit is 32767, and accepted with 32. The
// digit check comes first because stoll alone would allow leading spaces and trailing text.
std::optional<long long> parse_int(const std::string& s, int bits) {
  if (s.empty()) return std::nullopt;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  }
  try {
    const long long v = std::stoll(s);
    const long long lim = 1LL << (bits - 1);
    if (v >= lim || v < -lim) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

Response patch_configs(Ctx& x) {
  auto body = json_body(x.req);
  if (!body) return msg(x.req, http::status::bad_request, "Body invalid");
  const auto& j = *body;
  // Changes are collected in a copy. An invalid field returns before the copy is stored, so a
  // refused request leaves the running configuration as it was. Null counts as an absent key.
  Config next = x.c.cfg;
  auto bad = [&] { return msg(x.req, http::status::bad_request, "Body invalid"); };
  for (const char* key : {"port", "socks-port", "redir-port", "tproxy-port", "mixed-port"}) {
    if (!j.contains(key) || j[key].is_null()) continue;
    if (!j[key].is_number_integer()) return bad();
    const int v = j[key].get<int>();
    const std::string k = key;
    if (k == "port") next.port = v;
    else if (k == "socks-port") next.socks_port = v;
    else if (k == "mixed-port") next.mixed_port = v;
    else if (k == "redir-port") next.redir_port = v;
    else next.tproxy_port = v;
  }
  for (const char* key : {"allow-lan", "ipv6", "sniffing", "tcp-concurrent"}) {
    if (j.contains(key) && !j[key].is_null() && !j[key].is_boolean()) return bad();
  }
  for (const char* key : {"bind-address", "mode", "log-level", "interface-name"}) {
    if (j.contains(key) && !j[key].is_null() && !j[key].is_string()) return bad();
  }
  if (j.contains("allow-lan") && j["allow-lan"].is_boolean()) next.allow_lan = j["allow-lan"];
  if (j.contains("ipv6") && j["ipv6"].is_boolean()) next.ipv6 = j["ipv6"];
  if (j.contains("tcp-concurrent") && j["tcp-concurrent"].is_boolean()) next.tcp_concurrent = j["tcp-concurrent"];
  if (j.contains("bind-address") && j["bind-address"].is_string()) next.bind_address = j["bind-address"];
  if (j.contains("interface-name") && j["interface-name"].is_string()) next.interface_name = j["interface-name"];
  if (j.contains("mode") && j["mode"].is_string()) {
    const std::string m = to_lower(j["mode"].get<std::string>());
    if (m != "rule" && m != "global" && m != "direct") return bad();
    next.mode = m;
  }
  if (j.contains("log-level") && j["log-level"].is_string()) {
    auto l = parse_level(j["log-level"].get<std::string>());
    if (!l) return bad();
    next.log_level = *l;
  }
  // The new values must be stored before apply_listeners, which reads the ports from c.cfg. The
  // proxy table is not rebuilt, so selections and histories stay.
  x.c.cfg = next;
  apply_listeners(x.c);
  log::set_level(next.log_level);
  return no_content(x.req);
}

Response put_configs(Ctx& x) {
  auto body = json_body(x.req);
  if (!body) return msg(x.req, http::status::bad_request, "Body invalid");
  const bool force = x.query.count("force") && (x.query["force"] == "true" || x.query["force"] == "1");
  std::string path = body->value("path", std::string());
  const std::string payload = body->value("payload", std::string());
  std::expected<Config, std::string> parsed;
  // A payload takes precedence over a path. Without either, the file the core was started with is
  // read again, and a relative path is refused.
  if (!payload.empty()) {
    parsed = parse_config(payload, x.c.opts.home);
  } else {
    if (path.empty()) path = x.c.opts.config_path;
    if (!fs::path(path).is_absolute()) return msg(x.req, http::status::bad_request, "path is not a absolute path");
    parsed = load_config_file(path, x.c.opts.home);
  }
  if (!parsed) return msg(x.req, http::status::bad_request, parsed.error());
  Config next = *parsed;
  // Without force the inbound settings of the running core are carried over, and apply_listeners
  // is not called below. This way a profile change does not move the ports.
  if (!force) {
    next.port = x.c.cfg.port;
    next.socks_port = x.c.cfg.socks_port;
    next.mixed_port = x.c.cfg.mixed_port;
    next.redir_port = x.c.cfg.redir_port;
    next.tproxy_port = x.c.cfg.tproxy_port;
    next.allow_lan = x.c.cfg.allow_lan;
    next.bind_address = x.c.cfg.bind_address;
    next.authentication = x.c.cfg.authentication;
  }
  x.c.cfg = next;
  log::set_level(next.log_level);
  apply_proxies(x.c);
  if (force) apply_listeners(x.c);
  return no_content(x.req);
}

Response select_proxy(Ctx& x, const std::string& name) {
  Adapter* a = x.c.table.find(name);
  if (!a) return msg(x.req, http::status::not_found, "Resource not found");
  auto body = json_body(x.req);
  if (!body) return msg(x.req, http::status::bad_request, "Body invalid");
  const std::string t = a->group ? a->gdef.type : "";
  if (t != "select" && t != "url-test" && t != "fallback") {
    return msg(x.req, http::status::bad_request, "Must be a Selector");
  }
  const std::string pick = (*body).contains("name") && (*body)["name"].is_string() ? (*body)["name"].get<std::string>()
                                                                                   : "";
  const auto& m = a->gdef.members;
  // Checked before anything is changed, as routing later relies on the choice being a member of
  // the group.
  if (std::find(m.begin(), m.end(), pick) == m.end()) {
    return msg(x.req, http::status::bad_request, "Selector update error: proxy not exist");
  }
  // A select group simply switches. For url-test and fallback the choice is a pin, which holds as
  // long as the member passes its tests.
  if (t == "select") a->selected = pick;
  else a->fixed = pick;
  save_selection(x.c, name, pick);
  return no_content(x.req);
}

Response unpin_proxy(Ctx& x, const std::string& name) {
  Adapter* a = x.c.table.find(name);
  if (!a) return msg(x.req, http::status::not_found, "Resource not found");
  if (!a->group || (a->gdef.type != "url-test" && a->gdef.type != "fallback")) {
    return msg(x.req, http::status::bad_request, "Body invalid");
  }
  // The empty name is saved too, so that the old pin does not come back when the table is next
  // loaded.
  a->fixed.clear();
  save_selection(x.c, name, "");
  return no_content(x.req);
}

awaitable<Response> proxy_delay(Ctx& x, const std::string& name) {
  if (!x.c.table.find(name)) co_return msg(x.req, http::status::not_found, "Resource not found");
  // A missing parameter reads as the empty string, which parse_int refuses, so timeout is
  // required. With 16 bits it can be at most 32767 ms; group_delay allows 32 bits.
  const auto timeout = parse_int(x.query["timeout"], 16);
  if (!timeout) co_return msg(x.req, http::status::bad_request, "Body invalid");
  const auto expected = parse_expected(x.query["expected"]);
  if (!expected) co_return msg(x.req, http::status::bad_request, "Body invalid");
  const auto [result, delay] = co_await url_test(x.c, name, x.query["url"], static_cast<int>(*timeout), *expected);
  if (result == TestResult::timeout) co_return msg(x.req, http::status::gateway_timeout, "Timeout");
  if (result == TestResult::failed || delay == 0) {
    co_return msg(x.req, http::status::service_unavailable, "An error occurred in the delay test");
  }
  co_return make_json(x.req, http::status::ok, go_json(nlohmann::json{{"delay", delay}}));
}

awaitable<Response> group_delay(Ctx& x, const std::string& name) {
  Adapter* a = x.c.table.find(name);
  if (!a || !a->group) co_return msg(x.req, http::status::not_found, "Resource not found");
  // Testing a group releases its pin, and does so before the parameters are checked, so even a
  // request that is then refused with 400 has this effect.
  if (a->gdef.type == "url-test" || a->gdef.type == "fallback") {
    a->fixed.clear();
    save_selection(x.c, name, "");
  }
  const auto timeout = parse_int(x.query["timeout"], 32);
  if (!timeout) co_return msg(x.req, http::status::bad_request, "Body invalid");
  const auto expected = parse_expected(x.query["expected"]);
  if (!expected) co_return msg(x.req, http::status::bad_request, "Body invalid");
  // A url-test group is tested with its own URL, because its pick depends on the results for that
  // one. Other groups use the URL from the query.
  const std::string url = a->gdef.type == "url-test" ? a->gdef.url : x.query["url"];
  // Copied because the tests suspend this coroutine, and a reload in the meantime would rebuild
  // the table and invalidate the adapter.
  const std::vector<std::string> members = a->gdef.members;

  // The members are tested at the same time by detached coroutines, which share the results, the
  // counter and the signal through these pointers. The timer is set to the far future and serves
  // only to be cancelled by the last test to finish. With no members the wait is skipped and the
  // answer is the timeout below.
  auto results = std::make_shared<std::map<std::string, int>>();
  auto remaining = std::make_shared<size_t>(members.size());
  auto done = std::make_shared<asio::steady_timer>(x.c.io, asio::steady_timer::time_point::max());
  Core& c = x.c;
  for (const auto& m : members) {
    asio::co_spawn(
        c.io,
        [&c, m, url, t = static_cast<int>(*timeout), e = *expected, results, remaining, done]() -> awaitable<void> {
          const auto [r, d] = co_await url_test(c, m, url, t, e);
          if (r == TestResult::ok) (*results)[m] = d;
          if (--*remaining == 0) done->cancel();
        },
        asio::detached);
  }
  while (*remaining > 0) co_await done->async_wait(kTuple);
  if (results->empty()) co_return msg(x.req, http::status::gateway_timeout, "get delay: all proxies timeout");
  co_return make_json(x.req, http::status::ok, go_json(nlohmann::json(*results)));
}

nlohmann::ordered_json connections_json(Core& c) {
  nlohmann::ordered_json j;
  j["downloadTotal"] = c.down_total;
  j["uploadTotal"] = c.up_total;
  // An empty list is written as null and not as [], the way Go encodes a nil slice.
  if (c.conns.empty()) {
    j["connections"] = nullptr;
  } else {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& [id, conn] : c.conns) {
      nlohmann::ordered_json e;
      e["id"] = conn->id;
      e["metadata"] = conn->metadata;
      e["upload"] = conn->upload;
      e["download"] = conn->download;
      e["start"] = rfc3339_nano(conn->start);
      e["chains"] = conn->chains;
      e["rule"] = conn->rule;
      e["rulePayload"] = conn->payload;
      arr.push_back(e);
    }
    j["connections"] = arr;
  }
  j["memory"] = 0;
  return j;
}

// The second number in statm is the resident size in pages: 2500 pages of 4096 bytes give
// 10240000. If the file cannot be read the result is 0.
long rss_bytes() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Streams: one JSON line per tick, as chunked HTTP or websocket text frames.
enum class StreamKind { traffic, memory, connections, logs };

// Streams write their response head by hand and bypass controller_session, which adds these
// headers to ordinary responses.
std::string cors_headers(const Request& req) {
  if (req[http::field::origin].empty()) return "";
  return "Access-Control-Allow-Origin: *\r\nVary: Origin\r\n";
}

// Owns the socket and runs until a send fails, which is how it notices that the client has gone.
// sub is set for log streams and null for the other kinds.
awaitable<void> run_stream(Core& c, tcp::socket sock, Request req, StreamKind kind, std::shared_ptr<LogSub> sub) {
  const bool ws = req[http::field::upgrade] == "websocket";
  std::optional<beast::websocket::stream<tcp::socket>> wss;
  bool header_sent = false;
  if (ws) {
    // The socket moves into the websocket stream, so sock must not be used on this path any more.
    // The upgrade request was already read by the controller session and is passed to the accept.
    wss.emplace(std::move(sock));
    auto [ec] = co_await wss->async_accept(req, kTuple);
    if (ec) co_return;
    wss->text(true);
    header_sent = true;
  }
  // Sends one line as a text frame or as an HTTP chunk, and gives false when the connection has
  // failed.
  auto send = [&](const std::string& line) -> awaitable<bool> {
    if (ws) {
      auto [ec, n] = co_await wss->async_write(asio::buffer(line), kTuple);
      (void)n;
      co_return !ec;
    }
    std::string out;
    // The response head travels with the first line. A plain HTTP client of a quiet log stream
    // therefore gets no head until something is logged.
    if (!header_sent) {
      out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + cors_headers(req) +
            "Transfer-Encoding: chunked\r\n\r\n";
      header_sent = true;
    }
    char size[16];
    // The chunk size is in hexadecimal and excludes the closing line break: a line of 26 bytes is
    // announced as "1a".
    std::snprintf(size, sizeof size, "%zx\r\n", line.size());
    out += size + line + "\r\n";
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(out), kTuple);
    (void)n;
    co_return !ec;
  };
  asio::steady_timer timer(c.io);
  bool first_mem = true;
  if (kind == StreamKind::logs) {
    for (;;) {
      // The line is taken out before sending, because send suspends and log_hook may add to the
      // queue meanwhile. The loop then checks again, and the stream waits only once the queue is
      // empty.
      while (!sub->queue.empty()) {
        std::string line = std::move(sub->queue.front());
        sub->queue.pop_front();
        if (!co_await send(line)) co_return;
      }
      sub->wake->expires_at(asio::steady_timer::time_point::max());
      co_await sub->wake->async_wait(kTuple);
    }
  }
  if (kind == StreamKind::connections) {
    // Websocket only: a snapshot now, then one per interval.
    int every = 1000;
    const std::string target(req.target());
    if (auto q = target.find('?'); q != std::string::npos) {
      auto qs = parse_query(std::string_view(target).substr(q + 1));
      // A missing, malformed or non-positive interval keeps the default of one second.
      if (auto v = parse_int(qs["interval"], 32); v && *v > 0) every = static_cast<int>(*v);
    }
    for (;;) {
      if (!co_await send(go_json(connections_json(c)))) co_return;
      timer.expires_after(ms(every));
      co_await timer.async_wait(kTuple);
    }
  }
  // Traffic and memory streams wait first, so their first line comes after about a second. The
  // first memory line reports 0 and the later ones the real size.
  for (;;) {
    timer.expires_after(ms(1000));
    co_await timer.async_wait(kTuple);
    std::string line;
    if (kind == StreamKind::traffic) {
      nlohmann::ordered_json j{{"up", c.up_last}, {"down", c.down_last}};
      line = go_json(j);
    } else {
      nlohmann::ordered_json j{{"inuse", first_mem ? 0L : rss_bytes()}, {"oslimit", 0}};
      first_mem = false;
      line = go_json(j);
    }
    if (!co_await send(line)) co_return;
  }
}

enum class RouteId {
  none,
  root,
  version,
  configs,
  proxies,
  proxy,
  proxy_delay,
  groups,
  group,
  group_delay,
  traffic,
  memory,
  logs,
  connections,
  connection,
  rules,
  providers,
  provider,
  restart
};

// The allowed methods come with the route so that handle can tell an unknown path, answered with
// 404, from a known path with the wrong method, answered with 405.
struct Match {
  RouteId id = RouteId::none;
  std::set<http::verb> methods;
};

Match match_route(const std::vector<std::string>& s) {
  using V = http::verb;
  const size_t n = s.size();
  // A trailing slash produces an empty last segment. "/proxies/" thus has two segments and matches
  // neither the list nor a single proxy, so it is not found.
  auto nonempty = [&](size_t i) { return i < n && !s[i].empty(); };
  if (n == 0) return {RouteId::root, {V::get}};
  const std::string& a = s[0];
  if (n == 1) {
    if (a == "version") return {RouteId::version, {V::get}};
    if (a == "configs") return {RouteId::configs, {V::get, V::put, V::patch}};
    if (a == "proxies") return {RouteId::proxies, {V::get}};
    if (a == "group") return {RouteId::groups, {V::get}};
    if (a == "traffic") return {RouteId::traffic, {V::get}};
    if (a == "memory") return {RouteId::memory, {V::get}};
    if (a == "logs") return {RouteId::logs, {V::get}};
    if (a == "connections") return {RouteId::connections, {V::get, V::delete_}};
    if (a == "rules") return {RouteId::rules, {V::get}};
    if (a == "restart") return {RouteId::restart, {V::post}};
  }
  if (n == 2 && nonempty(1)) {
    if (a == "proxies") return {RouteId::proxy, {V::get, V::put, V::delete_}};
    if (a == "group") return {RouteId::group, {V::get}};
    if (a == "connections") return {RouteId::connection, {V::delete_}};
    if (a == "providers" && s[1] == "proxies") return {RouteId::providers, {V::get}};
  }
  if (n == 3 && nonempty(1) && s[2] == "delay") {
    if (a == "proxies") return {RouteId::proxy_delay, {V::get}};
    if (a == "group") return {RouteId::group_delay, {V::get}};
  }
  if (n == 3 && a == "providers" && s[1] == "proxies" && nonempty(2)) return {RouteId::provider, {V::get}};
  return {};
}

// Without a configured secret every request passes. A websocket request may carry the secret in
// the token parameter, since browsers cannot set headers there; if a token is given, it alone
// decides. Otherwise the header must be exactly "Bearer", one space and the secret.
bool authorised(const Core& c, const Request& req, const std::map<std::string, std::string>& query) {
  if (c.ctrl_secret.empty()) return true;
  if (req[http::field::upgrade] == "websocket") {
    auto it = query.find("token");
    if (it != query.end() && !it->second.empty()) return it->second == c.ctrl_secret;
  }
  const std::string header(req[http::field::authorization]);
  const size_t sp = header.find(' ');
  if (sp == std::string::npos) return false;
  return header.substr(0, sp) == "Bearer" && header.substr(sp + 1) == c.ctrl_secret;
}

// Points into the configuration and the proxy table and is valid until either is replaced. Callers
// build the map and use it without suspending in between.
struct ProviderRef {
  const std::vector<std::string>* members;
  const char* vehicle;
};

// The providers by name: the file ones, one per group and "default" for GLOBAL's members; a
// later one of the same name replaces an earlier one.
std::map<std::string, ProviderRef> provider_refs(Core& c) {
  std::map<std::string, ProviderRef> all;
  for (const auto& [name, members] : c.cfg.provider_members) all[name] = {&members, "File"};
  for (const auto& g : c.cfg.groups) all[g.name] = {&g.members, "Compatible"};
  if (Adapter* global = c.table.find("GLOBAL")) all["default"] = {&global->gdef.members, "Compatible"};
  return all;
}

void write_provider(JsonWriter& w, Core& c, const std::string& name, const ProviderRef& p) {
  w.begin_object().key("expectedStatus").str("*").key("name").str(name).key("proxies").begin_array();
  for (const auto& m : *p.members) c.table.write_json(w, m);
  w.end_array().key("testUrl").str("https://www.gstatic.com/generate_204").key("type").str("Proxy");
  w.key("vehicleType").str(p.vehicle).end_object();
}

// The decoded segments of a path: "/a/b%20c" gives {"a", "b c"}; "/" gives none.
std::vector<std::string> split_path(const std::string& raw_path) {
  // The path is split before it is decoded, so an encoded slash stays inside its segment:
  // "/proxies/a%2Fb" gives "proxies" and "a/b". A proxy name may therefore contain a slash.
  std::vector<std::string> seg;
  if (raw_path.size() <= 1) return seg;
  size_t pos = 1;
  while (pos <= raw_path.size()) {
    size_t next = raw_path.find('/', pos);
    if (next == std::string::npos) next = raw_path.size();
    seg.push_back(percent_decode(std::string_view(raw_path).substr(pos, next - pos), false));
    pos = next + 1;
  }
  return seg;
}

// The CORS preflight, answered before routing and auth: any origin, the controller's methods
// and at most the headers Content-Type and Authorization.
Response answer_preflight(const Request& req) {
  Response r{http::status::no_content, req.version()};
  const std::string origin(req[http::field::origin]);
  r.set(http::field::vary, "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
  const std::string method = std::string(req["Access-Control-Request-Method"]);
  static const std::set<std::string> kMethods{"GET", "POST", "PUT", "PATCH", "DELETE"};
  // A refused preflight also gets status 204, but without the allow headers, and their absence
  // makes the browser block the real request. One header outside the two accepted ones is enough
  // to refuse.
  bool ok = !origin.empty() && kMethods.count(method) > 0;
  std::string asked(req["Access-Control-Request-Headers"]);
  if (ok && !asked.empty()) {
    std::stringstream ss(asked);
    std::string h;
    while (std::getline(ss, h, ',')) {
      while (!h.empty() && h.front() == ' ') h.erase(h.begin());
      while (!h.empty() && h.back() == ' ') h.pop_back();
      const std::string l = to_lower(h);
      if (!l.empty() && l != "content-type" && l != "authorization") ok = false;
    }
  }
  if (ok) {
    r.set(http::field::access_control_allow_origin, "*");
    r.set(http::field::access_control_allow_methods, method);
    if (!asked.empty()) r.set(http::field::access_control_allow_headers, asked);
    r.set(http::field::access_control_max_age, "300");
    if (req["Access-Control-Request-Private-Network"] == "true") {
      r.set("Access-Control-Allow-Private-Network", "true");
    }
  }
  return r;
}

Response page_not_found(const Request& req) {
  Response r{http::status::not_found, req.version()};
  r.set(http::field::content_type, "text/plain; charset=utf-8");
  r.set("X-Content-Type-Options", "nosniff");
  r.body() = "404 page not found\n";
  return r;
}

// GET /logs: the socket becomes a log stream at the asked level ("info" when none).
std::optional<Response> open_log_stream(Ctx& x, tcp::socket& sock) {
  Core& c = x.c;
  const std::string lv = x.query.count("level") ? x.query["level"] : "info";
  static const std::map<std::string, Level> kLevels{{"debug", Level::debug},
                                                    {"info", Level::info},
                                                    {"warning", Level::warning},
                                                    {"error", Level::error},
                                                    {"silent", Level::silent}};
  auto it = kLevels.find(lv.empty() ? "info" : lv);
  // Refused before the socket is moved, so the session can still send this answer.
  if (it == kLevels.end()) return msg(x.req, http::status::bad_request, "Body invalid");
  auto sub = std::make_shared<LogSub>();
  sub->level = it->second;
  sub->structured = x.query["format"] == "structured";
  sub->wake = std::make_unique<asio::steady_timer>(c.io, asio::steady_timer::time_point::max());
  // Core stores only a weak pointer. The coroutine started next holds the subscriber, and messages
  // logged before it first runs already wait in the queue.
  c.log_subs.push_back(sub);
  asio::co_spawn(c.io, run_stream(c, std::move(sock), x.req, StreamKind::logs, sub), asio::detached);
  return std::nullopt;
}

std::string groups_json(Core& c) {
  return written_body([&](JsonWriter& w) {
    w.begin_object().key("proxies").begin_array();
    for (const auto& g : c.table.group_names()) c.table.write_json(w, g);
    w.end_array().end_object();
  });
}

nlohmann::json rules_json(Core& c) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& r : c.cfg.rules) {
    arr.push_back({{"type", rule_type_name(r.type)}, {"payload", r.payload}, {"proxy", r.target}, {"size", -1}});
  }
  return nlohmann::json{{"rules", arr}};
}

// The routed, authorised request; nullopt when the socket was handed to a stream.
awaitable<std::optional<Response>> route(Ctx& x, tcp::socket& sock, RouteId route_id) {
  Core& c = x.c;
  Request& req = x.req;
  const std::string name = x.seg.size() > 1 ? x.seg[1] : "";
  const auto method = req.method();
  switch (route_id) {
    case RouteId::root: co_return make_json(req, http::status::ok, go_json(nlohmann::json{{"hello", "mihomo"}}));
    case RouteId::version:
      co_return make_json(req, http::status::ok, go_json(nlohmann::json{{"meta", true}, {"version", kVersion}}));
    case RouteId::configs:
      if (method == http::verb::get) co_return make_json(req, http::status::ok, go_json(configs_json(c)));
      if (method == http::verb::patch) co_return patch_configs(x);
      co_return put_configs(x);
    case RouteId::proxies: co_return make_json(req, http::status::ok, c.table.proxies_json());
    case RouteId::proxy:
      if (method == http::verb::put) co_return select_proxy(x, name);
      if (method == http::verb::delete_) co_return unpin_proxy(x, name);
      if (!c.table.find(name)) co_return msg(req, http::status::not_found, "Resource not found");
      co_return make_json(req, http::status::ok, written_body([&](JsonWriter& w) { c.table.write_json(w, name); }));
    case RouteId::proxy_delay: {
      Response r = co_await proxy_delay(x, name);
      co_return r;
    }
    case RouteId::groups: co_return make_json(req, http::status::ok, groups_json(c));
    case RouteId::group: {
      Adapter* a = c.table.find(name);
      if (!a || !a->group) co_return msg(req, http::status::not_found, "Resource not found");
      co_return make_json(req, http::status::ok, written_body([&](JsonWriter& w) { c.table.write_json(w, name); }));
    }
    case RouteId::group_delay: {
      Response r = co_await group_delay(x, name);
      co_return r;
    }
    case RouteId::traffic:
    case RouteId::memory:
      asio::co_spawn(c.io,
                     run_stream(c, std::move(sock), req,
                                route_id == RouteId::traffic ? StreamKind::traffic : StreamKind::memory, nullptr),
                     asio::detached);
      co_return std::nullopt;
    case RouteId::logs: co_return open_log_stream(x, sock);
    case RouteId::connections:
      if (method == http::verb::delete_) {
        // Works on a copy of the map whose shared pointers keep the connections alive during the
        // loop. The entries disappear from the real map later, when each relay has ended.
        auto all = c.conns;
        for (auto& [id, conn] : all) conn->close();
        co_return no_content(req);
      }
      if (req[http::field::upgrade] == "websocket") {
        asio::co_spawn(c.io, run_stream(c, std::move(sock), req, StreamKind::connections, nullptr), asio::detached);
        co_return std::nullopt;
      }
      co_return make_json(req, http::status::ok, go_json(connections_json(c)));
    case RouteId::connection:
      // An unknown id gives 204 as well, so closing a connection that has just ended is not an
      // error.
      if (auto it = c.conns.find(name); it != c.conns.end()) it->second->close();
      co_return no_content(req);
    case RouteId::rules: co_return make_json(req, http::status::ok, go_json(rules_json(c)));
    case RouteId::providers:
      co_return make_json(req, http::status::ok, written_body([&](JsonWriter& w) {
                            w.begin_object().key("providers").begin_object();
                            for (const auto& [pname, p] : provider_refs(c)) write_provider(w.key(pname), c, pname, p);
                            w.end_object().end_object();
                          }));
    case RouteId::provider: {
      const auto all = provider_refs(c);
      const auto it = all.find(x.seg[2]);
      if (it == all.end()) co_return msg(req, http::status::not_found, "Resource not found");
      co_return make_json(req, http::status::ok,
                          written_body([&](JsonWriter& w) { write_provider(w, c, it->first, it->second); }));
    }
    // Restart is answered with status ok and changes nothing. The none case does not get this far,
    // since handle answers it with 404.
    case RouteId::restart:
    case RouteId::none: break;
  }
  co_return make_json(req, http::status::ok, go_json(nlohmann::json{{"status", "ok"}}));
}

// Answers one request; nullopt when the socket was handed to a stream.
awaitable<std::optional<Response>> handle(Core& c, tcp::socket& sock, Request& req) {
  const std::string target(req.target());
  const size_t qpos = target.find('?');
  Ctx x{c, req, split_path(target.substr(0, qpos)),
        qpos == std::string::npos ? std::map<std::string, std::string>{}
                                  : parse_query(std::string_view(target).substr(qpos + 1))};
  // The preflight comes first because browsers send it without credentials. After it come the
  // unknown path, the wrong method and the secret, in that order.
  if (req.method() == http::verb::options && !req["Access-Control-Request-Method"].empty()) {
    co_return answer_preflight(req);
  }
  const Match m = match_route(x.seg);
  if (m.id == RouteId::none) co_return page_not_found(req);
  if (!m.methods.count(req.method())) co_return Response{http::status::method_not_allowed, req.version()};
  if (!authorised(c, req, x.query)) co_return msg(req, http::status::unauthorized, "Unauthorized");
  // The scripted delay applies only to requests that passed the checks above; refusals are sent
  // without it. Other connections are served while this one waits.
  if (c.sw.api_delay_ms > 0) {
    asio::steady_timer t(c.io, ms(c.sw.api_delay_ms));
    co_await t.async_wait(kTuple);
  }
  auto routed = co_await route(x, sock, m.id);
  co_return routed;
}

awaitable<void> controller_session(Core& c, tcp::socket sock) {
  // Declared outside the loop because a read may already take in the start of the next request,
  // which the following round has to find here.
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    auto [ec, n] = co_await http::async_read(sock, buf, parser, kTuple);
    (void)n;
    if (ec) co_return;
    Request req = parser.release();
    std::optional<Response> res;
    // An exception from a handler becomes a 500 with its text and the connection goes on. This
    // happens, for example, when PUT /configs gets a path that is not a string.
    try {
      res = co_await handle(c, sock, req);
    } catch (const std::exception& e) {
      res = msg(req, http::status::internal_server_error, e.what());
    }
    if (!res) co_return;  // a stream owns the socket now
    if (!req[http::field::origin].empty()) {
      res->set(http::field::access_control_allow_origin, "*");
      res->set(http::field::vary, "Origin");
    }
    res->set(http::field::date, [] {
      std::time_t t = std::time(nullptr);
      std::tm tm{};
      gmtime_r(&t, &tm);
      char b[64];
      std::strftime(b, sizeof b, "%a, %d %b %Y %H:%M:%S GMT", &tm);
      return std::string(b);
    }());
    res->keep_alive(req.keep_alive());
    res->prepare_payload();
    // prepare_payload has just set a Content-Length of 0 for the empty body, and a 204 response
    // must not carry that header. The removal therefore has to come after it.
    if (res->result() == http::status::no_content) res->content_length(boost::none);
    auto [wec, wn] = co_await http::async_write(sock, *res, kTuple);
    (void)wn;
    if (wec || !req.keep_alive()) {
      beast::error_code ignored;
      sock.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

awaitable<void> controller_loop(Core& c, std::shared_ptr<tcp::acceptor> acc) {
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(kTuple);
    if (ec) {
      if (!acc->is_open()) co_return;
      continue;
    }
    asio::co_spawn(c.io, controller_session(c, std::move(sock)), asio::detached);
  }
}

// Closes the current controller socket and opens one for c.ctrl_addr; an empty address leaves the
// controller off. Sessions already open go on, and their next request is checked against the
// secret then in force.
void start_controller(Core& c) {
  if (c.controller) {
    beast::error_code ec;
    c.controller->close(ec);
    c.controller.reset();
  }
  const std::string addr = c.ctrl_addr;
  if (addr.empty()) return;
  // The last colon separates the port, so "[::1]:9090" splits correctly. ":9090" leaves an empty
  // host, which means the loopback address.
  const size_t colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
  const std::string port_text = colon == std::string::npos ? "" : addr.substr(colon + 1);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  asio::ip::address ip = asio::ip::address_v4::loopback();
  // The length and digit checks run before stoi, which therefore cannot fail or overflow. An
  // address without a port is invalid.
  bool valid = colon != std::string::npos && !port_text.empty() && port_text.size() <= 5 &&
               std::all_of(port_text.begin(), port_text.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) &&
               std::stoi(port_text) <= 65535;
  if (valid && !host.empty() && host != "localhost") {
    const auto parsed = asio::ip::make_address(host, ec);
    if (ec) valid = false;
    else if (parsed.is_loopback()) ip = parsed;  // any other address is served on loopback only
  }
  if (!valid) {
    log::error("External controller listen error: invalid network address: " + addr);
    return;
  }
  const tcp::endpoint ep(ip, static_cast<unsigned short>(std::stoi(port_text)));
  if (c.sw.refuse.count("external-controller")) {
    log::error("External controller listen error: listen tcp " + endpoint_text(ep) +
               ": not opened (STANDIN_CORE_REFUSE)");
    return;
  }
  auto acc = open_acceptor(c, ep, ec);
  if (!acc) {
    log::error("External controller listen error: listen tcp " + endpoint_text(ep) + ": bind: " + ec.message());
    return;
  }
  c.controller = acc;
  log::info("RESTful API listening at: " + endpoint_text(acc->local_endpoint()));
  asio::co_spawn(c.io, controller_loop(c, acc), asio::detached);
}

// Once a second the running counters become the last full second and start again at 0. Traffic
// streams have timers of their own and read the _last values, so several of them see the same
// figures.
awaitable<void> traffic_ticker(Core& c) {
  asio::steady_timer t(c.io);
  for (;;) {
    t.expires_after(ms(1000));
    co_await t.async_wait(kTuple);
    c.up_last = c.up_now;
    c.down_last = c.down_now;
    c.up_now = c.down_now = 0;
  }
}

// A configuration that cannot be loaded is logged and the old one stays in force. The file is read
// even when the core was started from inline text.
void reload_on_hup(Core& c) {
  auto parsed = load_config_file(c.opts.config_path, c.opts.home);
  if (!parsed) {
    log::error("Parse config error: " + parsed.error());
    return;
  }
  c.cfg = *parsed;
  // The command line wins over the file, so its values are applied again after each load. Without
  // this a reload would move the controller back to the address in the file.
  if (!c.opts.ext_ctl.empty()) c.cfg.external_controller = c.opts.ext_ctl;
  if (!c.opts.secret.empty()) c.cfg.secret = c.opts.secret;
  log::set_level(c.cfg.log_level);
  // The controller is reopened only for a new address or secret, so an ordinary reload does not
  // interrupt it.
  if (c.cfg.external_controller != c.ctrl_addr || c.cfg.secret != c.ctrl_secret) {
    c.ctrl_addr = c.cfg.external_controller;
    c.ctrl_secret = c.cfg.secret;
    start_controller(c);
  }
  apply_proxies(c);
  apply_listeners(c);
}

awaitable<void> signals(Core& c) {
  asio::signal_set set(c.io, SIGINT, SIGTERM, SIGHUP);
  for (;;) {
    auto [ec, sig] = co_await set.async_wait(kTuple);
    if (ec) co_return;
    if (sig == SIGHUP) {
      reload_on_hup(c);
      continue;
    }
    log::warn("Mihomo shutting down");
    std::fflush(stdout);
    std::exit(0);
  }
}

awaitable<void> start_sequence(Core& c) {
  asio::steady_timer t(c.io);
  // Negative delays count as 0. The controller and the listeners have separate times, so a test
  // can have the API answer before the proxy ports exist, or the other way round.
  auto controller_at = Clock::now() + ms(std::max(0L, c.sw.controller_delay_ms));
  auto listeners_at = Clock::now() + ms(std::max(0L, c.sw.listener_delay_ms));
  bool controller_done = false, listeners_done = false;
  log::set_level(c.cfg.log_level);
  while (!controller_done || !listeners_done) {
    // Waits for the nearer of the steps still open, and a tie goes to the controller. With 500 ms
    // for the controller and 200 ms for the listeners, the first wake is at 200 and the second at
    // 500. Both checks below run after each wake, so steps that are due together are done in one
    // round.
    const auto next = !controller_done && (listeners_done || controller_at <= listeners_at) ? controller_at
                                                                                            : listeners_at;
    t.expires_at(next);
    co_await t.async_wait(kTuple);
    if (!controller_done && Clock::now() >= controller_at) {
      controller_done = true;
      start_controller(c);
    }
    if (!listeners_done && Clock::now() >= listeners_at) {
      listeners_done = true;
      // The table is filled before the ports open, so the first client already finds its groups
      // and nodes.
      apply_proxies(c);
      log::info("Sniffer is closed");
      apply_listeners(c);
    }
  }
}

}  // namespace

// Used for the start, for PUT /configs with a path and for a reload. An empty file is an error of
// its own and does not reach the parser.
std::expected<Config, std::string> load_config_file(const std::string& path, const std::string& home) {
  const auto text = read_whole_file(path);
  if (!text) return std::unexpected("open " + path + ": " + std::strerror(errno));
  if (text->empty()) return std::unexpected("configuration file " + path + " is empty");
  return parse_config(*text, home);
}

int run_core(const Options& opts, Config cfg) {
  Core c;
  g_core = &c;
  log::set_hook(&log_hook);
  c.opts = opts;
  c.cfg = std::move(cfg);
  // Overrides are applied before the effective address and secret are copied, so the controller
  // starts with the command-line values.
  if (!opts.ext_ctl.empty()) c.cfg.external_controller = opts.ext_ctl;
  if (!opts.secret.empty()) c.cfg.secret = opts.secret;
  c.ctrl_addr = c.cfg.external_controller;
  c.ctrl_secret = c.cfg.secret;
  // Has to come before the start sequence runs, as that loads the table with these selections.
  load_selections(c);
  if (c.sw.exit_after_ms >= 0) {
    auto timer = std::make_shared<asio::steady_timer>(c.io, ms(c.sw.exit_after_ms));
    const int code = static_cast<int>(c.sw.exit_code);
    // The handler holds the timer, which would otherwise be destroyed at the end of this block and
    // be cancelled. _Exit ends the process without cleanup and does not flush streams, hence the
    // two flushes.
    timer->async_wait([timer, code](const beast::error_code&) {
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(code);
    });
  }
  // These calls only queue the coroutines; they begin when io runs. The pending signal wait keeps
  // run from returning, so the process normally ends through a signal or the timed exit.
  asio::co_spawn(c.io, signals(c), asio::detached);
  asio::co_spawn(c.io, traffic_ticker(c), asio::detached);
  asio::co_spawn(c.io, start_sequence(c), asio::detached);
  c.io.run();
  return 0;
}

}  // namespace standin
