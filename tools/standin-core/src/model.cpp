#include <algorithm>

#include "core.hpp"

namespace standin {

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

void Health::record(int delay) {
  alive = delay > 0;
  history.push_back({std::chrono::system_clock::now(), delay});
  while (history.size() > 10) history.pop_front();
}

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
  adapters_["REJECT-DROP"].def.proto = "reject";
  auto plain = [&](const ProxyDef& p) {
    Adapter a;
    a.name = p.name;
    a.type = proxy_type_name(p.proto);
    a.id = new_uuid();
    a.def = p;
    adapters_[p.name] = a;
  };
  for (const auto& p : cfg.proxies) plain(p);
  for (const auto& p : cfg.provider_proxies) plain(p);
  auto group = [&](const GroupDef& g) {
    Adapter a;
    a.name = g.name;
    a.type = group_type_name(g.type);
    a.group = true;
    a.gdef = g;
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

bool Table::alive_for(const std::string& name, const std::string& url) {
  Adapter* a = find(name);
  if (!a) return false;
  if (auto it = a->extra.find(url); it != a->extra.end()) return it->second.alive;
  return a->health.alive;
}

int Table::last_delay_for(const std::string& name, const std::string& url) {
  Adapter* a = find(name);
  if (!a) return 0xffff;
  auto it = a->extra.find(url);
  if (it == a->extra.end() || !it->second.alive || it->second.history.empty()) return 0xffff;
  return it->second.history.back().delay;
}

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
  const std::string& url = a->gdef.url;
  const auto has = [&](const std::string& m) { return std::find(members.begin(), members.end(), m) != members.end(); };
  if (a->gdef.type == "select") {
    return !a->selected.empty() && has(a->selected) ? a->selected : members.front();
  }
  if (a->gdef.type == "fallback") {
    if (!a->fixed.empty()) {
      if (has(a->fixed) && alive_for(a->fixed, url)) return a->fixed;
      a->fixed.clear();
    }
    for (const auto& m : members) {
      if (alive_for(m, url)) return m;
    }
    return members.front();
  }
  if (a->gdef.type == "url-test") {
    if (!a->fixed.empty() && has(a->fixed) && alive_for(a->fixed, url)) return a->fixed;
    std::string fast = members.front();
    int min_delay = last_delay_for(fast, url);
    bool fast_present = false;
    for (size_t i = 1; i < members.size(); ++i) {
      if (members[i] == a->fast_node) fast_present = true;
      if (!alive_for(members[i], url)) continue;
      const int d = last_delay_for(members[i], url);
      if (d < min_delay) {
        fast = members[i];
        min_delay = d;
      }
    }
    if (members.front() == a->fast_node) fast_present = true;
    if (a->fast_node.empty() || !fast_present || !alive_for(a->fast_node, url) ||
        last_delay_for(a->fast_node, url) > last_delay_for(fast, url) + a->gdef.tolerance) {
      a->fast_node = fast;
    }
    return a->fast_node;
  }
  return "";
}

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

nlohmann::json history_json(const Health& h) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& e : h.history) arr.push_back({{"time", rfc3339_nano(e.time)}, {"delay", e.delay}});
  return arr;
}

}  // namespace

nlohmann::json Table::to_json(const std::string& name) {
  Adapter* a = find(name);
  if (!a) return nullptr;
  nlohmann::json j;
  j["alive"] = a->health.alive;
  j["dialer-proxy"] = "";
  nlohmann::json extra = nlohmann::json::object();
  for (const auto& [url, h] : a->extra) extra[url] = {{"alive", h.alive}, {"history", history_json(h)}};
  j["extra"] = extra;
  j["history"] = history_json(a->health);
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
    const std::string cur = now(name);
    j["now"] = cur;
    if (Adapter* m = find(cur); m && !a->gdef.disable_udp) udp = m->group ? false : m->def.udp;
  }
  j["udp"] = udp;
  if (t == "url-test" || t == "fallback" || t == "load-balance") {
    j["testUrl"] = a->gdef.url;
    j["expectedStatus"] = parse_expected(a->gdef.expected).value_or(ExpectedStatus{}).text();
  }
  if (t == "url-test" || t == "fallback") j["fixed"] = a->fixed;
  return j;
}

nlohmann::json Table::proxies_json() {
  nlohmann::json all = nlohmann::json::object();
  for (const auto& [name, a] : adapters_) all[name] = to_json(name);
  return {{"proxies", all}};
}

}  // namespace standin
