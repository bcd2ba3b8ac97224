#pragma once
// Profiles the stand-in core runs in the mode and node tests. Nodes point at a closed port;
// no test sends traffic through them.

namespace velq::proxy_mode::testing {

// Main group "Main / 主 #1" (three nodes, one holding "/" and "#" in its name), a url-test and
// a fallback group, two more select groups. GLOBAL is made by the core.
inline constexpr const char* kProfile = R"(mode: rule
log-level: info
external-controller: 127.0.0.1:{CTRL}
secret: "s3cret"
proxies:
  - {name: "hk/1 #a", type: http, server: 127.0.0.1, port: 9}
  - {name: jp, type: http, server: 127.0.0.1, port: 9}
  - {name: us, type: socks5, server: 127.0.0.1, port: 9}
  - {name: sg, type: http, server: 127.0.0.1, port: 9}
proxy-groups:
  - {name: "Main / 主 #1", type: select, proxies: [Auto, "hk/1 #a", jp, us, DIRECT]}
  - {name: Auto, type: url-test, proxies: [jp, us], url: "http://127.0.0.1:9/generate_204"}
  - {name: Backup, type: fallback, proxies: [us, jp], url: "http://127.0.0.1:9/generate_204"}
  - {name: Media, type: select, proxies: [jp, sg]}
  - {name: Small, type: select, proxies: [DIRECT, sg]}
rules:
  - MATCH,DIRECT
)";

inline constexpr const char* kMainGroup = "Main / 主 #1";

// The direct-only configuration: no node at all.
inline constexpr const char* kDirectOnly = R"(mode: rule
log-level: info
external-controller: 127.0.0.1:{CTRL}
secret: "s3cret"
proxies: []
proxy-groups: []
rules:
  - MATCH,DIRECT
)";

}  // namespace velq::proxy_mode::testing
