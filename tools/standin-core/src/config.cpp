#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core.hpp"

namespace standin {
namespace {

namespace fs = std::filesystem;

struct ParseError {
  std::string text;
};

int line_of(const YAML::Node& n) { return n.Mark().line + 1; }

bool is_bool_text(const std::string& s, bool* value) {
  static const std::set<std::string> yes{"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON", "y", "Y"};
  static const std::set<std::string> no{"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF", "n", "N"};
  if (yes.count(s)) {
    if (value) *value = true;
    return true;
  }
  if (no.count(s)) {
    if (value) *value = false;
    return true;
  }
  return false;
}

std::optional<long long> int_text(const std::string& s) {
  if (s.empty()) return std::nullopt;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k) {
    if ((s[k] < '0' || s[k] > '9') && s[k] != '_') return std::nullopt;
  }
  std::string digits;
  for (char c : s) {
    if (c != '_') digits += c;
  }
  try {
    return std::stoll(digits);
  } catch (...) {
    return std::nullopt;
  }
}

bool is_float_text(const std::string& s) {
  if (s.empty()) return false;
  char* end = nullptr;
  std::strtod(s.c_str(), &end);
  return end && *end == '\0';
}

std::string yaml_tag(const YAML::Node& n) {
  if (n.IsSequence()) return "!!seq";
  if (n.IsMap()) return "!!map";
  if (n.IsNull()) return "!!null";
  const std::string s = n.Scalar();
  if (n.Tag() == "!") return "!!str";  // quoted scalar
  if (int_text(s)) return "!!int";
  if (is_bool_text(s, nullptr)) return "!!bool";
  if (is_float_text(s)) return "!!float";
  return "!!str";
}

// Collects yaml.v3-style type errors: "line N: cannot unmarshal !!str `abc` into int".
struct Reader {
  std::vector<std::string> errors;

  void mismatch(const YAML::Node& n, const std::string& into) {
    std::string msg = "line " + std::to_string(line_of(n)) + ": cannot unmarshal " + yaml_tag(n);
    if (n.IsScalar()) msg += " `" + n.Scalar() + "`";
    errors.push_back(msg + " into " + into);
  }

  void get_int(const YAML::Node& map, const char* key, int& out) {
    const YAML::Node n = map[key];
    if (!n || n.IsNull()) return;
    if (n.IsScalar() && n.Tag() != "!") {
      if (auto v = int_text(n.Scalar()); v && *v >= INT32_MIN && *v <= INT32_MAX) {
        out = static_cast<int>(*v);
        return;
      }
    }
    mismatch(n, "int");
  }

  void get_bool(const YAML::Node& map, const char* key, bool& out) {
    const YAML::Node n = map[key];
    if (!n || n.IsNull()) return;
    if (n.IsScalar() && n.Tag() != "!" && is_bool_text(n.Scalar(), &out)) return;
    mismatch(n, "bool");
  }

  void get_string(const YAML::Node& map, const char* key, std::string& out) {
    const YAML::Node n = map[key];
    if (!n || n.IsNull()) return;
    if (n.IsScalar()) {
      out = n.Scalar();
      return;
    }
    mismatch(n, "string");
  }

  void get_strings(const YAML::Node& map, const char* key, std::vector<std::string>& out) {
    const YAML::Node n = map[key];
    if (!n || n.IsNull()) return;
    if (!n.IsSequence()) {
      mismatch(n, "[]string");
      return;
    }
    for (const auto& item : n) {
      if (item.IsScalar()) out.push_back(item.Scalar());
      else mismatch(item, "string");
    }
  }
};

std::string scalar_or(const YAML::Node& n, const std::string& fallback = "") {
  return n && n.IsScalar() ? n.Scalar() : fallback;
}

const std::set<std::string> kProxyTypes{"ss",     "ssr",    "socks5",   "http",      "vmess",     "vless",
                                        "snell",  "trojan", "hysteria", "hysteria2", "wireguard", "tuic",
                                        "direct", "dns",    "reject",   "ssh",       "mieru"};

const std::set<std::string> kRuleTypes{"DOMAIN",
                                       "DOMAIN-SUFFIX",
                                       "DOMAIN-KEYWORD",
                                       "DOMAIN-REGEX",
                                       "GEOSITE",
                                       "GEOIP",
                                       "SRC-GEOIP",
                                       "IP-ASN",
                                       "SRC-IP-ASN",
                                       "IP-CIDR",
                                       "IP-CIDR6",
                                       "SRC-IP-CIDR",
                                       "IP-SUFFIX",
                                       "SRC-IP-SUFFIX",
                                       "SRC-PORT",
                                       "DST-PORT",
                                       "IN-PORT",
                                       "IN-USER",
                                       "IN-NAME",
                                       "IN-TYPE",
                                       "PROCESS-NAME",
                                       "PROCESS-PATH",
                                       "PROCESS-NAME-REGEX",
                                       "PROCESS-PATH-REGEX",
                                       "MATCH",
                                       "RULE-SET",
                                       "NETWORK",
                                       "DSCP",
                                       "UID",
                                       "SUB-RULE",
                                       "AND",
                                       "OR",
                                       "NOT"};

// A proxy map into ProxyDef; errors without the "proxy <idx>: " prefix.
std::expected<ProxyDef, std::string> parse_proxy(const YAML::Node& m) {
  if (!m.IsMap()) return std::unexpected(std::string("missing type"));
  const YAML::Node t = m["type"];
  if (!t || !t.IsScalar()) return std::unexpected(std::string("missing type"));
  ProxyDef p;
  p.proto = t.Scalar();
  if (!kProxyTypes.count(p.proto)) return std::unexpected("unsupport proxy type: " + p.proto);
  auto need = [&](const char* key) -> std::optional<std::string> {
    const YAML::Node n = m[key];
    if (!n || n.IsNull()) return "key '" + std::string(key) + "' missing";
    return std::nullopt;
  };
  if (auto e = need("name")) return std::unexpected(*e);
  p.name = scalar_or(m["name"]);
  const bool endpointless = p.proto == "direct" || p.proto == "dns" || p.proto == "reject";
  if (!endpointless) {
    if (auto e = need("server")) return std::unexpected(*e);
    if (auto e = need("port")) return std::unexpected(*e);
    p.server = scalar_or(m["server"]);
    const auto port = int_text(scalar_or(m["port"]));
    if (!port) return std::unexpected(std::string("'port' expected type 'int', got unconvertible type 'string'"));
    p.port = static_cast<int>(*port);
    if (p.proto == "ss") {
      if (auto e = need("password")) return std::unexpected(*e);
      if (auto e = need("cipher")) return std::unexpected(*e);
    }
    if ((p.proto == "vmess" || p.proto == "vless") && !m["uuid"])
      return std::unexpected(std::string("key 'uuid' missing"));
    if (p.proto == "trojan" && !m["password"]) return std::unexpected(std::string("key 'password' missing"));
  }
  p.username = scalar_or(m["username"]);
  p.password = scalar_or(m["password"]);
  bool udp = false;
  if (m["udp"] && m["udp"].IsScalar()) is_bool_text(m["udp"].Scalar(), &udp);
  p.udp = udp;
  return p;
}

void load_provider_file(const fs::path& path, std::vector<YAML::Node>& out) {
  try {
    const YAML::Node doc = YAML::LoadFile(path.string());
    if (doc.IsMap() && doc["proxies"] && doc["proxies"].IsSequence()) {
      for (const auto& p : doc["proxies"]) out.push_back(p);
    }
  } catch (...) {
    // A provider that cannot be read stays empty, as a failed fetch does.
  }
}

bool file_exists_ci(const std::string& home, const std::vector<std::string>& names) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(home, ec)) {
    const std::string n = to_lower(entry.path().filename().string());
    for (const auto& want : names) {
      if (n == to_lower(want)) return true;
    }
  }
  return false;
}

std::string split_rule(const std::string& line, RuleDef& r) {
  std::vector<std::string> items;
  std::string cur;
  for (char c : line) {
    if (c == ',') {
      items.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  items.push_back(cur);
  auto trim = [](std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(s.begin());
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
  };
  for (auto& i : items) i = trim(i);
  if (items.size() < 2) return "format invalid";
  r.type = items[0];
  for (char& c : r.type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (items.size() == 2) {
    r.target = items[1];
  } else if (r.type == "AND" || r.type == "OR" || r.type == "NOT" || r.type == "SUB-RULE") {
    r.target = items.back();
    for (size_t i = 1; i + 1 < items.size(); ++i) r.payload += (i > 1 ? "," : "") + items[i];
  } else {
    r.payload = items[1];
    r.target = items[2];
  }
  if (r.target.empty()) return "format invalid";
  return "";
}

using Step = std::expected<void, std::string>;

// The document's root mapping; an empty document is an empty mapping.
std::expected<YAML::Node, std::string> load_root(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::ParserException& e) {
    return std::unexpected("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("yaml: ") + e.what());
  }
  if (root.IsNull()) root = YAML::Node(YAML::NodeType::Map);
  if (!root.IsMap()) {
    Reader r;
    r.mismatch(root, "config.RawConfig");
    return std::unexpected("yaml: unmarshal errors:\n  " + r.errors.front());
  }
  return root;
}

// Listeners, controller, mode and log level, with every type error reported at once.
Step read_general(const YAML::Node& root, Config& c) {
  Reader rd;
  rd.get_int(root, "port", c.port);
  rd.get_int(root, "socks-port", c.socks_port);
  rd.get_int(root, "mixed-port", c.mixed_port);
  rd.get_int(root, "redir-port", c.redir_port);
  rd.get_int(root, "tproxy-port", c.tproxy_port);
  rd.get_bool(root, "allow-lan", c.allow_lan);
  rd.get_string(root, "bind-address", c.bind_address);
  rd.get_bool(root, "ipv6", c.ipv6);
  rd.get_bool(root, "unified-delay", c.unified_delay);
  rd.get_bool(root, "tcp-concurrent", c.tcp_concurrent);
  rd.get_string(root, "interface-name", c.interface_name);
  rd.get_string(root, "external-controller", c.external_controller);
  rd.get_string(root, "secret", c.secret);
  rd.get_strings(root, "authentication", c.authentication);
  if (root["profile"] && root["profile"].IsMap()) rd.get_bool(root["profile"], "store-selected", c.store_selected);
  std::string mode, level;
  rd.get_string(root, "mode", mode);
  rd.get_string(root, "log-level", level);
  for (const char* key : {"proxies", "proxy-groups", "rules"}) {
    const YAML::Node n = root[key];
    if (n && !n.IsNull() && !n.IsSequence()) {
      rd.mismatch(n, std::string(key) == "rules" ? "[]string" : "[]map[string]interface {}");
    }
  }
  if (root["proxy-providers"] && !root["proxy-providers"].IsNull() && !root["proxy-providers"].IsMap()) {
    rd.mismatch(root["proxy-providers"], "map[string]map[string]interface {}");
  }
  if (!rd.errors.empty()) {
    std::string msg = "yaml: unmarshal errors:";
    for (const auto& e : rd.errors) msg += "\n  " + e;
    return std::unexpected(msg);
  }
  if (!mode.empty()) {
    const std::string m = to_lower(mode);
    if (m != "rule" && m != "global" && m != "direct") return std::unexpected(std::string("invalid mode"));
    c.mode = m;
  }
  if (!level.empty()) {
    auto l = parse_level(level);
    if (!l) return std::unexpected(std::string("invalid mode"));
    c.log_level = *l;
  }
  return {};
}

// Proxies; `names` already holds the built-ins, which occupy their names first.
Step read_proxies(const YAML::Node& root, Config& c, std::set<std::string>& names) {
  const YAML::Node list = root["proxies"];
  if (!list || !list.IsSequence()) return {};
  int idx = 0;
  for (const auto& item : list) {
    auto p = parse_proxy(item);
    if (!p) return std::unexpected("proxy " + std::to_string(idx) + ": " + p.error());
    if (!names.insert(p->name).second) return std::unexpected("proxy " + p->name + " is the duplicate name");
    c.proxies.push_back(*p);
    ++idx;
  }
  return {};
}

// Providers: inline payloads and files already on disk; nothing is downloaded. Entries that
// do not parse or reuse a taken name are left out.
void read_providers(const YAML::Node& root, const std::string& home, Config& c, const std::set<std::string>& names) {
  const YAML::Node prov = root["proxy-providers"];
  if (!prov || !prov.IsMap()) return;
  for (const auto& kv : prov) {
    const std::string pname = kv.first.Scalar();
    c.provider_names.push_back(pname);
    std::vector<YAML::Node> items;
    const YAML::Node def = kv.second;
    if (def.IsMap()) {
      if (def["payload"] && def["payload"].IsSequence()) {
        for (const auto& p : def["payload"]) items.push_back(p);
      } else if (def["path"] && def["path"].IsScalar()) {
        fs::path path = def["path"].Scalar();
        if (path.is_relative()) path = fs::path(home) / path;
        load_provider_file(path, items);
      }
    }
    auto& members = c.provider_members[pname];
    for (const auto& item : items) {
      auto p = parse_proxy(item);
      if (!p || names.count(p->name)) continue;
      members.push_back(p->name);
      c.provider_proxies.push_back(*p);
    }
  }
}

// The groups as written, each with a scalar name, names unique.
std::expected<std::vector<YAML::Node>, std::string> raw_groups(const YAML::Node& root) {
  std::vector<YAML::Node> graw;
  if (const YAML::Node list = root["proxy-groups"]; list && list.IsSequence()) {
    int idx = 0;
    for (const auto& g : list) {
      if (!g.IsMap() || !g["name"] || !g["name"].IsScalar()) {
        return std::unexpected("proxy group " + std::to_string(idx) + ": missing name");
      }
      graw.push_back(g);
      ++idx;
    }
  }
  std::set<std::string> seen;
  for (const auto& g : graw) {
    const std::string n = g["name"].Scalar();
    if (!seen.insert(n).second) return std::unexpected("ProxyGroup " + n + ": duplicate group name");
  }
  return graw;
}

// Indexes into `graw` such that every group comes after the groups it lists; a loop names the
// groups caught in it.
std::expected<std::vector<size_t>, std::string> group_order(const std::vector<YAML::Node>& graw) {
  std::map<std::string, size_t> gindex;
  for (size_t i = 0; i < graw.size(); ++i) gindex.emplace(graw[i]["name"].Scalar(), i);
  auto group_deps = [&](size_t i) {
    std::vector<size_t> deps;
    if (const YAML::Node ps = graw[i]["proxies"]; ps && ps.IsSequence()) {
      for (const auto& p : ps) {
        if (p.IsScalar()) {
          auto it = gindex.find(p.Scalar());
          if (it != gindex.end()) deps.push_back(it->second);
        }
      }
    }
    return deps;
  };
  std::vector<size_t> order;
  std::vector<bool> done(graw.size(), false);
  while (order.size() < graw.size()) {
    bool progressed = false;
    for (size_t i = 0; i < graw.size(); ++i) {
      if (done[i]) continue;
      const auto deps = group_deps(i);
      if (std::all_of(deps.begin(), deps.end(), [&](size_t d) { return done[d]; })) {
        done[i] = true;
        order.push_back(i);
        progressed = true;
      }
    }
    if (!progressed) {
      std::string list;
      for (size_t i = 0; i < graw.size(); ++i) {
        if (!done[i]) list += (list.empty() ? "" : " ") + graw[i]["name"].Scalar();
      }
      return std::unexpected("loop is detected in ProxyGroup, please check following ProxyGroups: [" + list + "]");
    }
  }
  return order;
}

// One group, the `idx`-th in dependency order; its members must be proxies or groups read
// before it.
std::expected<GroupDef, std::string> read_group(const YAML::Node& g, size_t idx, const Config& c,
                                                const std::set<std::string>& names,
                                                const std::map<std::string, GroupDef>& parsed) {
  const std::string pre = "proxy group[" + std::to_string(idx) + "]: ";
  if (!g["type"] || !g["type"].IsScalar()) return std::unexpected(pre + "format error");
  GroupDef d;
  d.name = g["name"].Scalar();
  d.type = g["type"].Scalar();
  static const std::set<std::string> kTypes{"select", "url-test", "fallback", "load-balance", "relay"};
  if (!kTypes.count(d.type)) return std::unexpected(pre + "unsupported type: " + d.type);
  const bool include_all = (g["include-all"] && scalar_or(g["include-all"]) == "true") ||
                           (g["include-all-proxies"] && scalar_or(g["include-all-proxies"]) == "true");
  const YAML::Node ps = g["proxies"];
  const YAML::Node use = g["use"];
  const bool has_ps = ps && ps.IsSequence() && ps.size() > 0;
  const bool has_use = use && use.IsSequence() && use.size() > 0;
  if (!has_ps && !has_use && !include_all) return std::unexpected(pre + d.name + ": `use` or `proxies` missing");
  if (has_ps) {
    for (const auto& p : ps) {
      const std::string m = scalar_or(p);
      if (!names.count(m) && !parsed.count(m)) return std::unexpected(pre + d.name + ": '" + m + "' not found");
      d.members.push_back(m);
    }
  }
  if (include_all) {
    for (const auto& p : c.proxies) {
      if (std::find(d.members.begin(), d.members.end(), p.name) == d.members.end()) d.members.push_back(p.name);
    }
  }
  if (has_use) {
    for (const auto& u : use) {
      const std::string pn = scalar_or(u);
      auto it = c.provider_members.find(pn);
      if (it == c.provider_members.end()) return std::unexpected(pre + d.name + ": '" + pn + "' not found");
      for (const auto& m : it->second) d.members.push_back(m);
    }
  }
  if (d.members.empty()) d.members.push_back("COMPATIBLE");
  d.url = scalar_or(g["url"]);
  if (d.url.empty()) d.url = "https://www.gstatic.com/generate_204";
  if (auto v = int_text(scalar_or(g["timeout"]))) d.timeout_ms = static_cast<int>(*v);
  if (auto v = int_text(scalar_or(g["interval"]))) d.interval = static_cast<int>(*v);
  else if (d.type != "select" && d.type != "relay") d.interval = 300;
  if (auto v = int_text(scalar_or(g["tolerance"]))) d.tolerance = static_cast<int>(*v);
  d.expected = scalar_or(g["expected-status"]);
  if (!parse_expected(d.expected)) return std::unexpected(pre + d.name + ": expected-status format error");
  d.hidden = scalar_or(g["hidden"]) == "true";
  d.icon = scalar_or(g["icon"]);
  d.disable_udp = scalar_or(g["disable-udp"]) == "true";
  if (d.type == "load-balance") {
    const std::string s = scalar_or(g["strategy"], "consistent-hashing");
    if (s != "consistent-hashing" && s != "round-robin" && s != "sticky-sessions") {
      return std::unexpected(pre + d.name + ": unsupported strategy: " + s);
    }
  }
  if (names.count(d.name)) return std::unexpected("proxy group " + d.name + ": the duplicate name");
  return d;
}

// Groups: names first, then dependency order, then members; they keep the written order.
// Their names, and GLOBAL, join `names`.
Step read_groups(const YAML::Node& root, Config& c, std::set<std::string>& names) {
  auto graw = raw_groups(root);
  if (!graw) return std::unexpected(graw.error());
  auto order = group_order(*graw);
  if (!order) return std::unexpected(order.error());
  std::map<std::string, GroupDef> parsed;
  for (size_t idx = 0; idx < order->size(); ++idx) {
    auto d = read_group((*graw)[(*order)[idx]], idx, c, names, parsed);
    if (!d) return std::unexpected(d.error());
    parsed.emplace(d->name, *d);
  }
  for (const auto& g : *graw) c.groups.push_back(parsed.at(g["name"].Scalar()));
  for (const auto& g : c.groups) names.insert(g.name);
  names.insert("GLOBAL");
  return {};
}

// Rules; a rule that needs a database missing from `home` fails, as nothing is downloaded.
Step read_rules(const YAML::Node& root, const std::string& home, Config& c, const std::set<std::string>& names) {
  const YAML::Node list = root["rules"];
  if (!list || !list.IsSequence()) return {};
  int idx = 0;
  for (const auto& item : list) {
    RuleDef r;
    r.line = scalar_or(item);
    const std::string pre = "rules[" + std::to_string(idx) + "] [" + r.line + "] error: ";
    if (auto e = split_rule(r.line, r); !e.empty()) return std::unexpected(pre + e);
    if (!names.count(r.target)) return std::unexpected(pre + "proxy [" + r.target + "] not found");
    if (!kRuleTypes.count(r.type)) return std::unexpected(pre + "unsupported rule type " + r.type);
    if ((r.type == "GEOIP" || r.type == "SRC-GEOIP") && to_lower(r.payload) != "lan" &&
        !file_exists_ci(home, {"Country.mmdb", "geoip.db", "geoip.metadb"})) {
      log::info("Can't find MMDB, start download");
      return std::unexpected(pre + "can't download MMDB: the stand-in core downloads nothing");
    }
    if (r.type == "GEOSITE" && !file_exists_ci(home, {"GeoSite.dat"})) {
      log::info("Can't find GeoSite.dat, start download");
      return std::unexpected(pre + "can't download GeoSite.dat: the stand-in core downloads nothing");
    }
    if ((r.type == "IP-ASN" || r.type == "SRC-IP-ASN") && !file_exists_ci(home, {"ASN.mmdb"})) {
      log::info("Can't find ASN.mmdb, start download");
      return std::unexpected(pre + "can't download ASN.mmdb: the stand-in core downloads nothing");
    }
    c.rules.push_back(r);
    ++idx;
  }
  return {};
}

// DNS: turned on, it needs at least one name server.
Step read_dns(const YAML::Node& root, Config& c) {
  const YAML::Node dns = root["dns"];
  if (!dns || !dns.IsMap()) return {};
  bool enable = false;
  if (dns["enable"] && dns["enable"].IsScalar()) is_bool_text(dns["enable"].Scalar(), &enable);
  c.dns_enable = enable;
  if (enable) {
    const YAML::Node ns = dns["nameserver"];
    if (!ns || !ns.IsSequence() || ns.size() == 0) {
      return std::unexpected(std::string("if DNS configuration is turned on, NameServer cannot be empty"));
    }
  }
  return {};
}

}  // namespace

std::expected<Config, std::string> parse_config(const std::string& text, const std::string& home) {
  auto root = load_root(text);
  if (!root) return std::unexpected(root.error());
  Config c;
  if (auto general = read_general(*root, c); !general) return std::unexpected(general.error());

  log::info("Start initial configuration in progress");
  const auto started = std::chrono::steady_clock::now();
  log::info("Geodata Loader mode: memconservative");
  log::info("Geosite Matcher implementation: succinct");

  std::set<std::string> names{"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE"};
  if (auto proxies = read_proxies(*root, c, names); !proxies) return std::unexpected(proxies.error());
  read_providers(*root, home, c, names);
  if (auto groups = read_groups(*root, c, names); !groups) return std::unexpected(groups.error());
  if (auto rules = read_rules(*root, home, c, names); !rules) return std::unexpected(rules.error());
  if (auto dns = read_dns(*root, c); !dns) return std::unexpected(dns.error());

  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log::info("Initial configuration complete, total time: " + std::to_string(took.count()) + "ms");
  return c;
}

}  // namespace standin
