/*
 * Keeps the table of outbound adapters, meaning built-ins, proxy nodes and groups, and answers
 * which node a name currently leads to. Table::load fills the table from a configuration,
 * record_delay feeds it the results of delay tests, and now and resolve read those results to pick
 * a group's member. write_json reports the same state to the API. The picks are worked out on
 * demand and partly remembered inside the group's adapter, so even a read through now can change a
 * group. load has to run before lookups find anything.
 */
#include <algorithm>

#include "core.hpp"

namespace standin {

// Gives the display name the API shows for a protocol. An unknown protocol comes back unchanged,
// so it is still visible instead of failing; group_type_name follows the same rule.
std::string proxy_type_name(const std::string& proto) {
  static const std::map<std::string, std::string> kNames{{"ss", "Shadowsocks"},      {"ssr", "ShadowsocksR"},
                                                         {"socks5", "Socks5"},       {"http", "Http"},
                                                         {"vmess", "Vmess"},         {"vless", "Vless"},
                                                         {"snell", "Snell"},         {"trojan", "Trojan"},
                                                         {"hysteria", "Hysteria"},   {"hysteria2", "Hysteria2"},
                                                         {"wireguard", "WireGuard"}, {"tuic", "Tuic"},
                                                         {"direct", "Direct"},       {"dns", "Dns"},
                                                         {"reject", "Reject"},       {"ssh", "Ssh"},
                                                         {"mieru", "Mieru"}};
  auto it = kNames.find(proto);
  return it == kNames.end() ? proto : it->second;
}

std::string group_type_name(const std::string& type) {
  if (type == "select") return "Selector";
  if (type == "url-test") return "URLTest";
  if (type == "fallback") return "Fallback";
  if (type == "load-balance") return "LoadBalance";
  if (type == "relay") return "Relay";
  return type;
}

// A delay of 0 stands for a failed test: it clears alive but still enters the history. The history
// keeps the ten newest entries and drops from the front.
void Health::record(int delay) {
  alive = delay > 0;
  history.push_back({std::chrono::system_clock::now(), delay});
  while (history.size() > 10) history.pop_front();
}

// Rebuilds the table from nothing, so ids, histories and remembered picks are lost and only the
// saved selections carry over. An Adapter pointer obtained before the call must not be used after
// it.
void Table::load(const Config& cfg, const std::map<std::string, std::string>& saved) {
  adapters_.clear();
  auto builtin = [&](const std::string& name, const std::string& type) {
    Adapter a;
    a.name = name;
    a.type = type;
    a.id = new_uuid();
    a.def.name = name;
    a.def.proto = to_lower(type);
    a.def.udp = true;
    adapters_[name] = a;
  };
  builtin("DIRECT", "Direct");
  builtin("REJECT", "Reject");
  builtin("REJECT-DROP", "RejectDrop");
  builtin("COMPATIBLE", "Compatible");
  builtin("PASS", "Pass");
  // The lower-cased type would be "rejectdrop", which the dialling code does not know as a
  // protocol. With "reject" the node is refused in the same way as REJECT.
  adapters_["REJECT-DROP"].def.proto = "reject";
  auto plain = [&](const ProxyDef& p) {
    Adapter a;
    a.name = p.name;
    a.type = proxy_type_name(p.proto);
    a.id = new_uuid();
    a.def = p;
    adapters_[p.name] = a;
  };
  // Later entries replace earlier ones of the same name: provider proxies win over proxies, groups
  // win over both, and each of them wins over a built-in.
  for (const auto& p : cfg.proxies) plain(p);
  for (const auto& p : cfg.provider_proxies) plain(p);
  auto group = [&](const GroupDef& g) {
    Adapter a;
    a.name = g.name;
    a.type = group_type_name(g.type);
    a.group = true;
    a.gdef = g;
    // A saved choice is restored only while it is still a member. For a select group it is the
    // selection, for url-test and fallback it is a pin, and other types ignore it. The empty
    // string saved on unpinning normally matches no member, so nothing is restored then.
    if (auto it = saved.find(g.name);
        it != saved.end() && std::find(g.members.begin(), g.members.end(), it->second) != g.members.end()) {
      if (g.type == "select") a.selected = it->second;
      else if (g.type == "url-test" || g.type == "fallback") a.fixed = it->second;
    }
    adapters_[g.name] = a;
  };
  bool has_global = false;
  for (const auto& g : cfg.groups) {
    group(g);
    has_global = has_global || g.name == "GLOBAL";
  }
  if (!has_global) {
    GroupDef g;
    g.name = "GLOBAL";
    g.type = "select";
    g.members = {"DIRECT", "REJECT"};
    for (const auto& p : cfg.proxies) g.members.push_back(p.name);
    for (const auto& gr : cfg.groups) g.members.push_back(gr.name);
    g.url = "https://www.gstatic.com/generate_204";
    group(g);
  }
  // A second pass, because a group may list a group that is defined later. The pointers stay good
  // since std::map does not move its elements on insertion. They run parallel to members by index,
  // with null for a name the table does not hold.
  for (auto& [name, a] : adapters_) {
    for (const auto& m : a.gdef.members) a.member_adapters.push_back(find(m));
  }
  loaded_ = true;
}

Adapter* Table::find(const std::string& name) {
  auto it = adapters_.find(name);
  return it == adapters_.end() ? nullptr : &it->second;
}

std::vector<std::string> Table::group_names() const {
  std::vector<std::string> out;
  for (const auto& [name, a] : adapters_) {
    if (a.group) out.push_back(name);
  }
  return out;
}

namespace {

struct UrlState {
  bool alive = false;
  int last_delay = 0xffff;  // the last delay for the URL while alive for it
};

// Without a result for this URL the general health decides alive, and the delay stays at 0xffff,
// the slowest value. A null adapter counts as dead.
UrlState url_state(const Adapter* a, const std::string& url) {
  if (!a) return {};
  auto it = a->extra.find(url);
  if (it == a->extra.end()) return {a->health.alive};
  const Health& h = it->second;
  return {h.alive, h.alive && !h.history.empty() ? h.history.back().delay : 0xffff};
}

}  // namespace

bool Table::alive_for(const std::string& name, const std::string& url) { return url_state(find(name), url).alive; }

int Table::last_delay_for(const std::string& name, const std::string& url) {
  return url_state(find(name), url).last_delay;
}

// The general history takes the measured delay even when the status was not the expected one,
// while the history of the URL takes 0. A 120 ms answer with a wrong status thus leaves the node
// alive in general and dead for that URL.
void Table::record_delay(const std::string& name, const std::string& url, int delay, bool ok_for_url) {
  Adapter* a = find(name);
  if (!a) return;
  a->health.record(delay);
  a->extra[url].record(ok_for_url ? delay : 0);
}

std::string Table::now(const std::string& name) {
  Adapter* a = find(name);
  if (!a || !a->group) return "";
  const auto& members = a->gdef.members;
  // Members by pointer, not by name: a subscription's group lists thousands.
  const auto& ptrs = a->member_adapters;
  const std::string& url = a->gdef.url;
  const auto has = [&](const std::string& m) { return std::find(members.begin(), members.end(), m) != members.end(); };
  if (a->gdef.type == "select") {
    return !a->selected.empty() && has(a->selected) ? a->selected : members.front();
  }
  if (a->gdef.type == "fallback") {
    // A pin that is dead or no longer a member is dropped for good here, and the first live member
    // in list order takes over. The url-test branch below keeps its pin and returns to it once it
    // is alive again.
    if (!a->fixed.empty()) {
      if (has(a->fixed) && alive_for(a->fixed, url)) return a->fixed;
      a->fixed.clear();
    }
    for (size_t i = 0; i < members.size(); ++i) {
      if (url_state(ptrs[i], url).alive) return members[i];
    }
    return members.front();
  }
  if (a->gdef.type == "url-test") {
    if (!a->fixed.empty() && has(a->fixed) && alive_for(a->fixed, url)) return a->fixed;
    const Adapter* fast_now = a->fast_node.empty() ? nullptr : find(a->fast_node);
    size_t fast = 0;
    // The first member is the baseline even when it is dead. A dead member with a result for the
    // URL has delay 0xffff, so a live member with a measured delay beats it.
    int min_delay = url_state(ptrs.front(), url).last_delay;
    bool fast_present = fast_now && ptrs.front() == fast_now;
    for (size_t i = 1; i < ptrs.size(); ++i) {
      if (fast_now && ptrs[i] == fast_now) fast_present = true;
      const UrlState st = url_state(ptrs[i], url);
      if (!st.alive) continue;
      if (st.last_delay < min_delay) {
        fast = i;
        min_delay = st.last_delay;
      }
    }
    // The remembered node is kept until it is missing, dead, or slower than the fastest by more
    // than the tolerance, which stops flapping between similar nodes. With tolerance 50 and a
    // fastest node at 140 ms, a current node at 180 ms stays, and one at 200 ms is replaced.
    if (a->fast_node.empty() || !fast_present || !alive_for(a->fast_node, url) ||
        last_delay_for(a->fast_node, url) > last_delay_for(members[fast], url) + a->gdef.tolerance) {
      a->fast_node = members[fast];
    }
    return a->fast_node;
  }
  return "";
}

// Follows groups down to a plain node and lists the names on the way, such as {"GLOBAL", "Auto",
// "node"}; the last one is what gets dialled. Groups for which now gives no answer use their first
// member. An unknown name, or groups that point at each other for 32 steps, ends the chain with
// REJECT, so the result is not empty.
std::vector<std::string> Table::resolve(const std::string& name) {
  std::vector<std::string> chain;
  std::string cur = name;
  for (int depth = 0; depth < 32; ++depth) {
    Adapter* a = find(cur);
    if (!a) break;
    chain.push_back(cur);
    if (!a->group) return chain;
    std::string next = now(cur);
    if (next.empty()) next = a->gdef.members.empty() ? "" : a->gdef.members.front();
    if (next.empty()) break;
    cur = next;
  }
  chain.push_back("REJECT");
  return chain;
}

namespace {

void write_history(JsonWriter& w, const Health& h) {
  w.begin_array();
  for (const auto& e : h.history) w.begin_object().key("delay").num(e.delay).key("time").time(e.time).end_object();
  w.end_array();
}

}  // namespace

void Table::write_json(JsonWriter& w, const std::string& name) {
  if (Adapter* a = find(name)) write_json(w, *a);
  else w.null();
}

void Table::write_json(JsonWriter& w, Adapter& a) {
  const std::string& t = a.gdef.type;
  const bool picks = a.group && (t == "select" || t == "url-test" || t == "fallback");
  const bool tests = a.group && (t == "url-test" || t == "fallback" || t == "load-balance");
  // now() may drop a dead fallback pin, so it runs before "fixed" is written.
  const std::string cur = picks ? now(a.name) : std::string();
  // A group reports the UDP ability of its current pick, unless UDP is disabled for the group. If
  // that pick is itself a group, the answer is false.
  bool udp = !a.group && a.def.udp;
  if (Adapter* m = picks ? find(cur) : nullptr; m && !a.gdef.disable_udp) udp = !m->group && m->def.udp;

  // Keys in sorted order, as Go writes a map.
  w.begin_object().key("alive").boolean(a.health.alive);
  if (a.group) {
    w.key("all").begin_array();
    for (const auto& m : a.gdef.members) w.str(m);
    w.end_array();
  }
  w.key("dialer-proxy").str("");
  if (tests) w.key("expectedStatus").str(parse_expected(a.gdef.expected).value_or(ExpectedStatus{}).text());
  w.key("extra").begin_object();
  for (const auto& [url, h] : a.extra) {
    w.key(url).begin_object().key("alive").boolean(h.alive).key("history");
    write_history(w, h);
    w.end_object();
  }
  w.end_object();
  if (picks && t != "select") w.key("fixed").str(a.fixed);
  if (a.group) w.key("hidden").boolean(a.gdef.hidden);
  w.key("history");
  write_history(w, a.health);
  if (a.group) w.key("icon").str(a.gdef.icon);
  else w.key("id").str(a.id);
  w.key("interface").str("").key("mptcp").boolean(false).key("name").str(a.name);
  if (picks) w.key("now").str(cur);
  w.key("routing-mark").num(0).key("smux").boolean(false);
  if (tests) w.key("testUrl").str(a.gdef.url);
  w.key("tfo").boolean(false).key("type").str(a.type).key("udp").boolean(udp);
  w.key("uot").boolean(false).key("xudp").boolean(false).end_object();
}

std::string Table::proxies_json() {
  // Room for a node with some history: pages never written cost nothing.
  JsonWriter w(1024 * adapters_.size() + 64);
  w.begin_object().key("proxies").begin_object();
  for (auto& [name, a] : adapters_) write_json(w.key(name), a);
  w.end_object().end_object();
  return w.body();
}

}  // namespace standin
