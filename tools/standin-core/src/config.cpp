/*
 * Turns YAML configuration text into a Config, or into the text of the failure that stopped it.
 * parse_config runs the stages in a fixed order: document, root check, general settings, proxies,
 * providers, groups, rules, DNS. The stages share the Config being filled and a set of taken
 * names, which starts with the built-ins and grows as proxies and then groups are accepted. Later
 * stages look names up in that set, so moving a stage changes which members and rule targets
 * resolve. General settings gather their type errors and report them together; later stages stop
 * at the first error, except providers, which skip entries they cannot use.
 */
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>

#include "core.hpp"
#include "country_db.hpp"
#include "yaml_tree.hpp"

namespace standin {
namespace {

namespace fs = std::filesystem;

using yaml::Document;
using yaml::Node;
using yaml::child;
using yaml::scalar_or;

// Spellings are matched exactly, so "yEs" is not a boolean. `value` is written only on a match, so
// a caller presets it to the default it wants to keep; null asks for the test alone.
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

// Takes an optional sign, then digits and underscores: "1_000" gives 1000 and "-5" gives -5, while
// "", "+", "0x10" and "12a" give nullopt.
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
  // The scan above lets through text that stoll still throws on: "_" leaves no digits, and a long
  // run of digits overflows. Both end as nullopt.
  try {
    return std::stoll(digits);
  } catch (...) {
    return std::nullopt;
  }
}

// An absent key and an explicit null count the same, so `port:` with nothing after it keeps the
// default.
bool present(const Node* n) { return n && !n->is_null(); }

// Collects yaml.v3-style type errors: "line N: cannot unmarshal !!str `abc` into int".
struct Reader {
  // Filled in the order of the reads, not of the document; unmarshal_errors sorts them by line
  // later. Gathering instead of returning lets one run report every bad value.
  std::vector<yaml::TypeError> errors;

  void mismatch(const Node& n, const std::string& into) { errors.push_back(yaml::mismatch(n, into)); }

  // `out` is written only on success, so a key that is absent, null or of the wrong type leaves
  // the Config default in place. get_bool and get_string keep the same rule.
  void get_int(const Node* map, const char* key, int& out) {
    const Node* n = child(map, key);
    if (!present(n)) return;
    // The range is checked before the cast, so 3000000000 is reported as a mismatch instead of
    // being narrowed to some other number.
    if (auto v = yaml::to_int(*n); v && *v >= INT32_MIN && *v <= INT32_MAX) {
      out = static_cast<int>(*v);
      return;
    }
    mismatch(*n, "int");
  }

  void get_bool(const Node* map, const char* key, bool& out) {
    const Node* n = child(map, key);
    if (!present(n)) return;
    if (auto v = yaml::to_bool(*n)) {
      out = *v;
      return;
    }
    mismatch(*n, "bool");
  }

  // Any non-null scalar is accepted by its text, so a number or boolean written here is no type
  // error; only a sequence or mapping is.
  void get_string(const Node* map, const char* key, std::string& out) {
    const Node* n = child(map, key);
    if (!present(n)) return;
    if (n->is_scalar()) {
      out = n->value;
      return;
    }
    mismatch(*n, "string");
  }

  // Appends to `out` item by item: a bad item adds its own error, and the good ones around it are
  // still kept.
  void get_strings(const Node* map, const char* key, std::vector<std::string>& out) {
    const Node* n = child(map, key);
    if (!present(n)) return;
    if (!n->is_seq()) {
      mismatch(*n, "[]string");
      return;
    }
    for (const Node* item : n->content) {
      if (item->is_null()) continue;  // dropped, as the core drops it
      if (item->is_scalar()) out.push_back(item->value);
      else mismatch(*item, "string");
    }
  }
};

// Compared with `type` exactly as written, so "SS" is refused.
const std::set<std::string> kProxyTypes{"ss",     "ssr",    "socks5",   "http",      "vmess",     "vless",
                                        "snell",  "trojan", "hysteria", "hysteria2", "wireguard", "tuic",
                                        "direct", "dns",    "reject",   "ssh",       "mieru"};

// Entries must be upper-case, because split_rule upper-cases the type before read_rules looks it
// up here.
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
std::expected<ProxyDef, std::string> parse_proxy(const Node& m) {
  // The checks run in a fixed order and the first failure decides the message. An item that is not
  // a mapping gets the same text as one without a usable type.
  if (!m.is_map()) return std::unexpected(std::string("missing type"));
  const Node* t = child(&m, "type");
  if (!present(t) || !t->is_scalar()) return std::unexpected(std::string("missing type"));
  ProxyDef p;
  p.proto = t->value;
  if (!kProxyTypes.count(p.proto)) return std::unexpected("unsupport proxy type: " + p.proto);
  // Gives the error text when the key is absent or null and nullopt when it is there, so a filled
  // result means failure.
  auto need = [&](const char* key) -> std::optional<std::string> {
    if (!present(child(&m, key))) return "key '" + std::string(key) + "' missing";
    return std::nullopt;
  };
  if (auto e = need("name")) return std::unexpected(*e);
  p.name = scalar_or(child(&m, "name"));
  // These three have no remote end, so server and port are not asked for and keep their ProxyDef
  // defaults.
  const bool endpointless = p.proto == "direct" || p.proto == "dns" || p.proto == "reject";
  if (!endpointless) {
    if (auto e = need("server")) return std::unexpected(*e);
    if (auto e = need("port")) return std::unexpected(*e);
    p.server = scalar_or(child(&m, "server"));
    // The port is converted from its text, so a quoted "8080" passes as 8080.
    const auto port = int_text(scalar_or(child(&m, "port")));
    if (!port) return std::unexpected(std::string("'port' expected type 'int', got unconvertible type 'string'"));
    p.port = static_cast<int>(*port);
    if (p.proto == "ss") {
      if (auto e = need("password")) return std::unexpected(*e);
      if (auto e = need("cipher")) return std::unexpected(*e);
    }
    if ((p.proto == "vmess" || p.proto == "vless") && !child(&m, "uuid"))
      return std::unexpected(std::string("key 'uuid' missing"));
    if (p.proto == "trojan" && !child(&m, "password")) return std::unexpected(std::string("key 'password' missing"));
  }
  p.username = scalar_or(child(&m, "username"));
  p.password = scalar_or(child(&m, "password"));
  bool udp = false;
  // The result is ignored on purpose of the default: text that is no boolean leaves udp false and
  // does not fail the proxy.
  if (const Node* u = child(&m, "udp"); u && u->is_scalar()) is_bool_text(u->value, &udp);
  p.udp = udp;
  return p;
}

// A provider file's document; one that cannot be read or parsed stays empty, as a failed fetch
// does.
std::optional<Document> load_provider_file(const fs::path& path) {
  const auto text = read_whole_file(path.string());
  if (!text) return std::nullopt;
  auto doc = Document::parse(*text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// The first of `names` present in `home`, matched case-insensitively as the core does.
std::optional<fs::path> find_file_ci(const std::string& home, const std::vector<std::string>& names) {
  // With an error code, opening a missing or unreadable `home` gives an empty range instead of
  // throwing, so the answer is simply "not found".
  std::error_code ec;
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(home, ec)) entries.push_back(entry.path());
  // The outer loop runs over the wanted names, so their order decides and not that of the
  // directory: with both geoip.db and Country.mmdb on disk, Country.mmdb wins in open_country_db.
  for (const auto& want : names) {
    for (const auto& path : entries) {
      if (to_lower(path.filename().string()) == to_lower(want)) return path;
    }
  }
  return std::nullopt;
}

bool file_exists_ci(const std::string& home, const std::vector<std::string>& names) {
  return find_file_ci(home, names).has_value();
}

// The country database for GEOIP rules. One that does not open is removed, as the core removes
// an invalid one before downloading another; the stand-in downloads nothing.
std::expected<std::shared_ptr<const CountryDb>, std::string> open_country_db(const std::string& home) {
  const auto path = find_file_ci(home, {"Country.mmdb", "geoip.db", "geoip.metadb"});
  if (!path) {
    log::info("Can't find MMDB, start download");
    return std::unexpected(std::string("can't download MMDB: the stand-in core downloads nothing"));
  }
  auto db = CountryDb::open(path->string());
  if (db) return db;
  std::error_code ec;
  // A failed removal is ignored, since the error returned below is the same either way. Once the
  // file is gone, a later call moves on to the next candidate name or ends in the "Can't find
  // MMDB" branch.
  fs::remove(*path, ec);
  return std::unexpected("can't download MMDB: the stand-in core downloads nothing (" + path->filename().string() +
                         " was invalid: " + db.error() + ")");
}

// Fills `r` from one rule and returns "" on success or the error text. "DOMAIN,example.com,DIRECT"
// gives that type, payload and target. read_rules passes r.line as `line`, so this function must
// not write to r.line while it reads.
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
  // The last item has no comma after it, so it is added here. A trailing comma leaves an empty
  // item: "MATCH," gets an empty target and fails below.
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
  // Two items mean a rule without payload, such as "MATCH,DIRECT".
  if (items.size() == 2) {
    r.target = items[1];
  } else if (r.type == "AND" || r.type == "OR" || r.type == "NOT" || r.type == "SUB-RULE") {
    // The payload of these types contains commas itself, so the last item is the target and all
    // between is joined again. "AND,((NETWORK,udp),(DST-PORT,443)),REJECT" was split into six
    // items and gets the payload "((NETWORK,udp),(DST-PORT,443))". Blanks around the commas are
    // lost, as the items were trimmed.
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

// The sort is stable, so errors on the same line stay in the order they were found. The text is a
// heading followed by one indented line per error.
std::string unmarshal_errors(std::vector<yaml::TypeError> errors) {
  // The core meets them in document order.
  std::stable_sort(errors.begin(), errors.end(), [](const auto& a, const auto& b) { return a.line < b.line; });
  std::string msg = "yaml: unmarshal errors:";
  for (const auto& e : errors) msg += "\n  " + e.text;
  return msg;
}

// The document's root mapping; an empty document is an empty mapping. A key written twice at the
// top stops the core before it reads any value.
std::expected<const Node*, std::string> root_of(const Document& doc) {
  // Static because its address is returned and must outlive the call. With an empty mapping the
  // later stages find no keys, and the Config defaults stand.
  static const Node kEmpty{.kind = Node::Kind::mapping, .tag = "!!map"};
  const Node* root = doc.root();
  if (!root || root->is_null()) return &kEmpty;
  std::vector<yaml::TypeError> errors;
  if (!root->is_map()) errors.push_back(yaml::mismatch(*root, "config.RawConfig"));
  else yaml::duplicate_keys(*root, false, errors);
  if (!errors.empty()) return std::unexpected(unmarshal_errors(std::move(errors)));
  return root;
}

// Listeners, controller, mode and log level, with every type error, and every key written twice
// in a mapping the core reads, reported at once.
Step read_general(const Node* root, Config& c) {
  Reader rd;
  // The core reads the proxy lists and providers whole, `profile` and `dns` by their known keys.
  // A value of the wrong kind is a type error below instead.
  for (const char* key : {"proxies", "proxy-groups", "proxy-providers"}) {
    const Node* n = child(root, key);
    // The two lists are checked only when they are sequences, and the providers only when they are
    // not one: for "proxy-providers" the right side is false, so a sequence there is skipped.
    if (!n || n->is_seq() != (key != std::string_view("proxy-providers"))) continue;
    // Ordinary duplicates are added to rd.errors and reading goes on. An error returned by the
    // call itself ends the stage at once with its own text, without the errors gathered so far.
    if (auto fatal = yaml::duplicate_keys(*n, true, rd.errors); !fatal) return std::unexpected(fatal.error());
  }
  for (const char* key : {"profile", "dns"}) {
    if (const Node* n = child(root, key)) (void)yaml::duplicate_keys(*n, false, rd.errors);
  }
  // Keys name struct fields, read as strings.
  for (size_t i = 0; i < root->content.size(); i += 2) {
    // `content` holds keys and values in turn, so the step of two visits the keys.
    if (!root->content[i]->is_scalar()) rd.mismatch(*root->content[i], "string");
  }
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
  rd.get_bool(child(root, "profile"), "store-selected", c.store_selected);
  // Read into locals, so that Config changes only after the values are checked below. Left empty,
  // they keep the defaults "rule" and info.
  std::string mode, level;
  rd.get_string(root, "mode", mode);
  rd.get_string(root, "log-level", level);
  // Only the kind is checked here. The later stages treat a list of the wrong kind as absent, so
  // without this check a misplaced scalar would silently drop the whole section.
  for (const char* key : {"proxies", "proxy-groups", "rules"}) {
    const Node* n = child(root, key);
    if (present(n) && !n->is_seq()) {
      rd.mismatch(*n, std::string(key) == "rules" ? "[]string" : "[]map[string]interface {}");
    }
  }
  if (const Node* n = child(root, "proxy-providers"); present(n) && !n->is_map()) {
    rd.mismatch(*n, "map[string]map[string]interface {}");
  }
  // All type errors leave here together, before mode and level are judged, so an invalid mode is
  // reported only for a document free of type errors.
  if (!rd.errors.empty()) return std::unexpected(unmarshal_errors(std::move(rd.errors)));
  if (!mode.empty()) {
    // The lower-case form is what gets stored: "Global" becomes "global".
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
Step read_proxies(const Node* root, Config& c, std::set<std::string>& names) {
  const Node* list = child(root, "proxies");
  if (!list || !list->is_seq()) return {};
  int idx = 0;
  for (const Node* item : list->content) {
    auto p = parse_proxy(*item);
    // The index counts from zero, so the first entry is "proxy 0".
    if (!p) return std::unexpected("proxy " + std::to_string(idx) + ": " + p.error());
    // The insert both tests and claims the name, so a proxy called "DIRECT" is refused just like a
    // repeated one.
    if (!names.insert(p->name).second) return std::unexpected("proxy " + p->name + " is the duplicate name");
    c.proxies.push_back(*p);
    ++idx;
  }
  return {};
}

// Providers: inline payloads and files already on disk; nothing is downloaded. Entries that
// do not parse or reuse a taken name are left out.
void read_providers(const Node* root, const std::string& home, Config& c, const std::set<std::string>& names) {
  const Node* prov = child(root, "proxy-providers");
  if (!prov || !prov->is_map()) return;
  for (size_t i = 0; i + 1 < prov->content.size(); i += 2) {
    const std::string pname = prov->content[i]->value;
    c.provider_names.push_back(pname);
    const Node* def = prov->content[i + 1];
    const Node* items = nullptr;
    // Declared outside the branches because `items` may point into this document, which must live
    // until the loop over the items is done.
    std::optional<Document> file;
    // An inline payload wins; `path` is looked at only when there is no payload sequence.
    if (const Node* payload = child(def, "payload"); payload && payload->is_seq()) {
      items = payload;
    } else if (const Node* p = child(def, "path"); p && p->is_scalar()) {
      fs::path path = p->value;
      if (path.is_relative()) path = fs::path(home) / path;
      file = load_provider_file(path);
      if (file) items = child(file->root(), "proxies");
    }
    // Creates the entry even when nothing could be loaded. read_group looks providers up here, so
    // a known but empty provider passes there, while an unknown name is an error.
    auto& members = c.provider_members[pname];
    if (!items || !items->is_seq()) continue;
    for (const Node* item : items->content) {
      auto p = parse_proxy(*item);
      // Accepted names are not added to `names`: a provider's proxy reaches a group through `use`,
      // and being in a provider does not by itself make it valid under `proxies` or as a rule's
      // target.
      if (!p || names.count(p->name)) continue;
      members.push_back(p->name);
      c.provider_proxies.push_back(*p);
    }
  }
}

// The groups as written, each with a scalar name, names unique.
std::expected<std::vector<const Node*>, std::string> raw_groups(const Node* root) {
  std::vector<const Node*> graw;
  if (const Node* list = child(root, "proxy-groups"); list && list->is_seq()) {
    int idx = 0;
    for (const Node* g : list->content) {
      // group_order, read_group and read_groups follow the "name" child without testing it, and
      // rely on this check.
      if (const Node* name = child(g, "name"); !name || !name->is_scalar() || name->is_null()) {
        return std::unexpected("proxy group " + std::to_string(idx) + ": missing name");
      }
      graw.push_back(g);
      ++idx;
    }
  }
  // Covers groups against groups only; a clash with a built-in or a proxy is found later, in
  // read_group.
  std::set<std::string> seen;
  for (const Node* g : graw) {
    const std::string& n = child(g, "name")->value;
    if (!seen.insert(n).second) return std::unexpected("ProxyGroup " + n + ": duplicate group name");
  }
  return graw;
}

// Indexes into `graw` such that every group comes after the groups it lists; a loop names the
// groups caught in it.
std::expected<std::vector<size_t>, std::string> group_order(const std::vector<const Node*>& graw) {
  auto name = [&](size_t i) -> const std::string& { return child(graw[i], "name")->value; };
  std::map<std::string, size_t> gindex;
  for (size_t i = 0; i < graw.size(); ++i) gindex.emplace(name(i), i);
  // Only names that are groups become dependencies. Proxies and misspelt names are passed over
  // here and judged by read_group.
  auto group_deps = [&](size_t i) {
    std::vector<size_t> deps;
    if (const Node* ps = child(graw[i], "proxies"); ps && ps->is_seq()) {
      for (const Node* p : ps->content) {
        if (p->is_scalar() && !p->is_null()) {
          auto it = gindex.find(p->value);
          if (it != gindex.end()) deps.push_back(it->second);
        }
      }
    }
    return deps;
  };
  std::vector<size_t> order;
  std::vector<bool> done(graw.size(), false);
  // Each pass takes, in written order, the groups whose dependencies are done; one without any is
  // ready at once. If group 0 lists group 1 and group 1 lists only DIRECT, the first pass takes 1,
  // the second takes 0, and the order is {1, 0}.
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
    // A full pass without progress means that a loop holds up the rest; a group that lists itself
    // is enough. Groups that merely lead into the loop are never done either, so they appear in
    // the message too.
    if (!progressed) {
      std::string list;
      for (size_t i = 0; i < graw.size(); ++i) {
        if (!done[i]) list += (list.empty() ? "" : " ") + name(i);
      }
      return std::unexpected("loop is detected in ProxyGroup, please check following ProxyGroups: [" + list + "]");
    }
  }
  return order;
}

// One group, the `idx`-th in dependency order; its members must be proxies or groups read
// before it.
std::expected<GroupDef, std::string> read_group(const Node* g, size_t idx, const Config& c,
                                                const std::set<std::string>& names,
                                                const std::map<std::string, GroupDef>& parsed) {
  const std::string pre = "proxy group[" + std::to_string(idx) + "]: ";
  const Node* type = child(g, "type");
  if (!type || !type->is_scalar() || type->is_null()) return std::unexpected(pre + "format error");
  GroupDef d;
  d.name = child(g, "name")->value;
  d.type = type->value;
  static const std::set<std::string> kTypes{"select", "url-test", "fallback", "load-balance", "relay"};
  if (!kTypes.count(d.type)) return std::unexpected(pre + "unsupported type: " + d.type);
  const bool include_all = scalar_or(child(g, "include-all")) == "true" ||
                           scalar_or(child(g, "include-all-proxies")) == "true";
  const Node* ps = child(g, "proxies");
  const Node* use = child(g, "use");
  const bool has_ps = ps && ps->is_seq() && ps->size() > 0;
  const bool has_use = use && use->is_seq() && use->size() > 0;
  if (!has_ps && !has_use && !include_all) return std::unexpected(pre + d.name + ": `use` or `proxies` missing");
  if (has_ps) {
    for (const Node* p : ps->content) {
      const std::string m = scalar_or(p);
      // A listed group is found in `parsed` only because read_groups works in dependency order; in
      // written order, a reference to a later group would fail here.
      if (!names.count(m) && !parsed.count(m)) return std::unexpected(pre + d.name + ": '" + m + "' not found");
      d.members.push_back(m);
    }
  }
  if (include_all) {
    // Adds the config proxies after the listed members, without repeats: with B listed and proxies
    // A, B, C, the result is B, A, C.
    for (const auto& p : c.proxies) {
      if (std::find(d.members.begin(), d.members.end(), p.name) == d.members.end()) d.members.push_back(p.name);
    }
  }
  if (has_use) {
    for (const Node* u : use->content) {
      const std::string pn = scalar_or(u);
      auto it = c.provider_members.find(pn);
      if (it == c.provider_members.end()) return std::unexpected(pre + d.name + ": '" + pn + "' not found");
      for (const auto& m : it->second) d.members.push_back(m);
    }
  }
  // Reached when the providers used have no members, or when include-all meets an empty proxy
  // list. The built-in gives the group at least one member.
  if (d.members.empty()) d.members.push_back("COMPATIBLE");
  d.url = scalar_or(child(g, "url"));
  if (d.url.empty()) d.url = "https://www.gstatic.com/generate_204";
  // Text that is no integer is ignored without an error, so "5s" keeps the default of 5000.
  if (auto v = int_text(scalar_or(child(g, "timeout")))) d.timeout_ms = static_cast<int>(*v);
  // Without a usable interval, url-test, fallback and load-balance get 300, while select and relay
  // keep 0. A written 0 counts as a value and stays 0.
  if (auto v = int_text(scalar_or(child(g, "interval")))) d.interval = static_cast<int>(*v);
  else if (d.type != "select" && d.type != "relay") d.interval = 300;
  if (auto v = int_text(scalar_or(child(g, "tolerance")))) d.tolerance = static_cast<int>(*v);
  d.expected = scalar_or(child(g, "expected-status"));
  // Parsed only to reject bad text early; the group keeps the text itself.
  if (!parse_expected(d.expected)) return std::unexpected(pre + d.name + ": expected-status format error");
  d.hidden = scalar_or(child(g, "hidden")) == "true";
  d.icon = scalar_or(child(g, "icon"));
  d.disable_udp = scalar_or(child(g, "disable-udp")) == "true";
  if (d.type == "load-balance") {
    const std::string s = scalar_or(child(g, "strategy"), "consistent-hashing");
    if (s != "consistent-hashing" && s != "round-robin" && s != "sticky-sessions") {
      return std::unexpected(pre + d.name + ": unsupported strategy: " + s);
    }
  }
  if (names.count(d.name)) return std::unexpected("proxy group " + d.name + ": the duplicate name");
  return d;
}

// Groups: names first, then dependency order, then members; they keep the written order.
// Their names, and GLOBAL, join `names`.
Step read_groups(const Node* root, Config& c, std::set<std::string>& names) {
  auto graw = raw_groups(root);
  if (!graw) return std::unexpected(graw.error());
  auto order = group_order(*graw);
  if (!order) return std::unexpected(order.error());
  std::map<std::string, GroupDef> parsed;
  for (size_t idx = 0; idx < order->size(); ++idx) {
    auto d = read_group((*graw)[(*order)[idx]], idx, c, names, parsed);
    if (!d) return std::unexpected(d.error());
    parsed.emplace(d->name, std::move(*d));
  }
  // Goes back to written order. Every name is in `parsed` by now, so at() finds it, and moving is
  // fine because `parsed` is not read again.
  for (const Node* g : *graw) c.groups.push_back(std::move(parsed.at(child(g, "name")->value)));
  // Joined only after the last group is read, so that rules can target groups. GLOBAL becomes a
  // valid target without an entry being added to c.groups.
  for (const auto& g : c.groups) names.insert(g.name);
  names.insert("GLOBAL");
  return {};
}

// Rules; a rule that needs a database missing from `home` fails, as nothing is downloaded.
Step read_rules(const Node* root, const std::string& home, Config& c, const std::set<std::string>& names) {
  const Node* list = child(root, "rules");
  if (!list || !list->is_seq()) return {};
  int idx = 0;
  for (const Node* item : list->content) {
    RuleDef r;
    r.line = scalar_or(item);
    const std::string pre = "rules[" + std::to_string(idx) + "] [" + r.line + "] error: ";
    // The order of checks decides the message: a rule with both an unknown target and an unknown
    // type is reported for its target.
    if (auto e = split_rule(r.line, r); !e.empty()) return std::unexpected(pre + e);
    if (!names.count(r.target)) return std::unexpected(pre + "proxy [" + r.target + "] not found");
    if (!kRuleTypes.count(r.type)) return std::unexpected(pre + "unsupported rule type " + r.type);
    // The payload "lan" needs no database. The first rule that does need one opens it, and later
    // rules reuse c.country_db.
    if ((r.type == "GEOIP" || r.type == "SRC-GEOIP") && to_lower(r.payload) != "lan" && !c.country_db) {
      auto db = open_country_db(home);
      if (!db) return std::unexpected(pre + db.error());
      c.country_db = std::move(*db);
    }
    // Only the presence of the file is tested here and for ASN.mmdb below; the contents are not
    // read.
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
Step read_dns(const Node* root, Config& c) {
  const Node* dns = child(root, "dns");
  if (!dns || !dns->is_map()) return {};
  bool enable = false;
  // A value that is no boolean leaves DNS off instead of failing.
  if (const Node* e = child(dns, "enable"); e && e->is_scalar()) is_bool_text(e->value, &enable);
  c.dns_enable = enable;
  if (enable) {
    const Node* ns = child(dns, "nameserver");
    if (!ns || !ns->is_seq() || ns->size() == 0) {
      return std::unexpected(std::string("if DNS configuration is turned on, NameServer cannot be empty"));
    }
  }
  return {};
}

}  // namespace

// `doc` owns the nodes that `root` and the stages point into, so it stays alive to the end. Config
// holds its own strings, so it may outlive the document.
std::expected<Config, std::string> parse_config(const std::string& text, const std::string& home) {
  auto doc = Document::parse(text);
  if (!doc) return std::unexpected(doc.error());
  auto root = root_of(*doc);
  if (!root) return std::unexpected(root.error());
  Config c;
  // Runs before the start message, so an error in the general settings is returned without it. The
  // log level read here is only stored; messages below go out at the level already in force.
  if (auto general = read_general(*root, c); !general) return std::unexpected(general.error());

  log::info("Start initial configuration in progress");
  const auto started = std::chrono::steady_clock::now();
  log::info("Geodata Loader mode: memconservative");
  log::info("Geosite Matcher implementation: succinct");

  // Seeded first, so that proxies and groups cannot take these names, while groups may list them
  // and rules may target them.
  std::set<std::string> names{"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE"};
  if (auto proxies = read_proxies(*root, c, names); !proxies) return std::unexpected(proxies.error());
  // Must follow the proxies, whose names it skips, and precede the groups, whose `use` lists look
  // up its entries.
  read_providers(*root, home, c, names);
  if (auto groups = read_groups(*root, c, names); !groups) return std::unexpected(groups.error());
  if (auto rules = read_rules(*root, home, c, names); !rules) return std::unexpected(rules.error());
  if (auto dns = read_dns(*root, c); !dns) return std::unexpected(dns.error());

  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log::info("Initial configuration complete, total time: " + std::to_string(took.count()) + "ms");
  return c;
}

}  // namespace standin
