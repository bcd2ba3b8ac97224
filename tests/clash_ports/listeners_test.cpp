/*
 * Checks how a core configuration in YAML is turned into the list of addresses it will listen on,
 * and how single listener addresses and process names are recognised. Most checks are tables of
 * input and expected text: describe() parses the YAML, runs collect_listeners and flattens the
 * result or the error into one string, so a row covers services, protocols, addresses and order at
 * once.
 */
#include "clash_ports/clash_ports.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/yaml/yaml.hpp"

namespace velq::clash_ports {
namespace {

// "service PROTO address" per listener, or "error: text".
std::string describe(std::string_view yaml_text) {
    // A YAML syntax error gets its own prefix, so a mistyped row cannot pass for a configuration
    // that collect_listeners refused.
    auto doc = yaml::parse(yaml_text);
    if (!doc) return "yaml: " + doc.error();
    auto listeners = collect_listeners(*doc);
    if (!listeners) return "error: " + listeners.error();
    std::string out;
    for (const auto& l : *listeners) {
        // Without listeners the text stays empty, so an expected "" means success with nothing to
        // listen on.
        if (!out.empty()) out += " | ";
        out += l.service + " " + std::string(protocol_text(l.protocol)) + " " + l.address.to_string();
    }
    return out;
}

TEST(CollectListeners, BindAddressAndPortKeys) {
    struct Case {
        const char* yaml;
        const char* expected;
    };
    const Case cases[] = {
        {"allow-lan: true\nport: 7890\n", "port TCP 0.0.0.0:7890"},
        {"allow-lan: false\nport: 7890\n", "port TCP 127.0.0.1:7890"},
        {"port: 7890\n", "port TCP 127.0.0.1:7890"},
        {"allow-lan: 'true'\nport: 7890\n", "port TCP 127.0.0.1:7890"},
        {"allow-lan: 1\nport: 7890\n", "port TCP 127.0.0.1:7890"},
        // A tag of its own makes a string, as in the core's library; "!" leaves the typing.
        {"allow-lan: !flag true\nport: !num 7890\n", "error: invalid port: expected a port between 0 and 65535"},
        {"allow-lan: ! true\nport: ! 7890\n", "port TCP 0.0.0.0:7890"},
        {"allow-lan: true\nbind-address: 192.168.1.2\nport: 7890\n", "port TCP 192.168.1.2:7890"},
        {"allow-lan: true\nbind-address: '*'\nport: 7890\n", "port TCP 0.0.0.0:7890"},
        {"allow-lan: true\nbind-address: 8080\nport: 7890\n", "port TCP 0.0.0.0:7890"},
        {"allow-lan: true\nbind-address: '::1'\nport: 7890\n", "port TCP [::1]:7890"},
        {"allow-lan: true\nbind-address: '0:0:0:0:0:0:0:0'\nport: 7890\n", "port TCP [::]:7890"},
        {"allow-lan: true\nbind-address: any\nport: 7890\n", "error: invalid bind-address: invalid IP address syntax"},
        {"allow-lan: true\nbind-address: '**'\nport: 7890\n", "error: invalid bind-address: invalid IP address syntax"},
        {"allow-lan: true\nbind-address: '[::1]'\n", "error: invalid bind-address: invalid IP address syntax"},
        {"allow-lan: false\nbind-address: any\nport: 7890\n", "port TCP 127.0.0.1:7890"},
        {"socks-port: 0\nmixed-port: 0\n", ""},
        {"socks-port: 7891\n", "socks-port TCP 127.0.0.1:7891 | socks-port UDP 127.0.0.1:7891"},
        {"port: 0x1F90\n", "port TCP 127.0.0.1:8080"},
        {"port: 65535\n", "port TCP 127.0.0.1:65535"},
        {"socks-port: 70000\n", "error: invalid socks-port: expected a port between 0 and 65535"},
        {"socks-port: 65536\n", "error: invalid socks-port: expected a port between 0 and 65535"},
        {"socks-port: -1\n", "error: invalid socks-port: expected a port between 0 and 65535"},
        {"socks-port: '7891'\n", "error: invalid socks-port: expected a port between 0 and 65535"},
        {"socks-port: 7891.0\n", "error: invalid socks-port: expected a port between 0 and 65535"},
        {"socks-port:\n", "error: invalid socks-port: expected a port between 0 and 65535"},
        {"tproxy-port: 99999999999999999999\n", "error: invalid tproxy-port: expected a port between 0 and 65535"},
        {"- 1\n- 2\n", ""},
        {"", ""},
        // Port keys in their fixed order, whatever the document's order.
        {"tproxy-port: 5\nredir-port: 4\nmixed-port: 3\nsocks-port: 2\nport: 1\n",
         "port TCP 127.0.0.1:1 | socks-port TCP 127.0.0.1:2 | socks-port UDP 127.0.0.1:2 | "
         "mixed-port TCP 127.0.0.1:3 | mixed-port UDP 127.0.0.1:3 | redir-port TCP 127.0.0.1:4 | "
         "tproxy-port TCP 127.0.0.1:5 | tproxy-port UDP 127.0.0.1:5"},
        // A bad key stops the call even after good ones.
        {"port: 1\nredir-port: x\n", "error: invalid redir-port: expected a port between 0 and 65535"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(c.yaml), c.expected) << c.yaml;
}

TEST(CollectListeners, ControllersAndDns) {
    struct Case {
        const char* yaml;
        const char* expected;
    };
    // Controllers and dns.listen carry their own address, and a leading ':' stands for all IPv4
    // interfaces. An empty string or a value of another type means no listener, but a non-empty
    // string that does not parse is an error. DNS needs enable to be a real true and gives TCP and
    // UDP. The output order is fixed: port keys, external-controller, its tls and grpc forms, then
    // dns.listen.
    const Case cases[] = {
        {"external-controller: ':9090'\n", "external-controller TCP 0.0.0.0:9090"},
        {"external-controller: localhost:9090\n", "external-controller TCP 127.0.0.1:9090"},
        {"external-controller: Localhost:9090\n",
         "error: invalid listener address Localhost:9090: invalid socket address syntax"},
        {"external-controller: example.com:9090\n",
         "error: invalid listener address example.com:9090: invalid socket address syntax"},
        {"external-controller: ''\n", ""},
        {"external-controller: 9090\n", ""},
        {"external-controller: [a]\n", ""},
        // The bind address plays no part for controllers.
        {"allow-lan: true\nbind-address: 192.168.1.2\nexternal-controller: 127.0.0.1:9090\n",
         "external-controller TCP 127.0.0.1:9090"},
        {"external-controller-grpc: '[::1]:9091'\nexternal-controller-tls: 127.0.0.1:9443\n"
         "external-controller: 127.0.0.1:9090\nmixed-port: 7890\n",
         "mixed-port TCP 127.0.0.1:7890 | mixed-port UDP 127.0.0.1:7890 | external-controller TCP 127.0.0.1:9090 | "
         "external-controller-tls TCP 127.0.0.1:9443 | external-controller-grpc TCP [::1]:9091"},
        {"dns:\n  enable: true\n  listen: 0.0.0.0:53\n", "dns.listen TCP 0.0.0.0:53 | dns.listen UDP 0.0.0.0:53"},
        {"dns:\n  enable: false\n  listen: 0.0.0.0:53\n", ""},
        {"dns:\n  enable: 'true'\n  listen: 0.0.0.0:53\n", ""},
        {"dns:\n  enable: true\n  listen: ''\n", ""},
        {"dns:\n  enable: true\n", ""},
        {"dns: on\n", ""},
        {"dns:\n  enable: true\n  listen: dns.local:53\n",
         "error: invalid listener address dns.local:53: invalid socket address syntax"},
        {"dns:\n  enable: true\n  listen: ':1053'\nexternal-controller: ':9090'\nport: 7890\n",
         "port TCP 127.0.0.1:7890 | external-controller TCP 0.0.0.0:9090 | dns.listen TCP 0.0.0.0:1053 | "
         "dns.listen UDP 0.0.0.0:1053"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(c.yaml), c.expected) << c.yaml;
}

TEST(ParseListenerAddress, AcceptedFormsAndTextForm) {
    // The text form shortens the longest run of zero groups to "::", and the first one when two
    // are equally long. So 2001:DB8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1, while
    // 2001:0:0:1:0:0:0:1 shortens its second run, of three groups. A single zero group is written
    // out, letters become lower case, and an IPv4-mapped address keeps its dotted part.
    const std::pair<const char*, const char*> ok[] = {
        {"127.0.0.1:9090", "127.0.0.1:9090"},
        {":9090", "0.0.0.0:9090"},
        {"localhost:9090", "127.0.0.1:9090"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"[::1]:9090", "[::1]:9090"},
        {"[::]:53", "[::]:53"},
        {"[0:0:0:0:0:0:0:1]:80", "[::1]:80"},
        {"[2001:DB8:0:0:1:0:0:1]:1", "[2001:db8::1:0:0:1]:1"},
        {"[2001:db8:0:1:1:1:1:1]:1", "[2001:db8:0:1:1:1:1:1]:1"},
        {"[2001:0:0:1:0:0:0:1]:2", "[2001:0:0:1::1]:2"},
        {"[::ffff:192.0.2.1]:3", "[::ffff:192.0.2.1]:3"},
        {"1.2.3.4:65535", "1.2.3.4:65535"},
    };
    for (const auto& [in, out] : ok) {
        auto a = parse_listener_address(in);
        ASSERT_TRUE(a) << in << ": " << a.error();
        EXPECT_EQ(a->to_string(), out) << in;
    }
    // ip_text() gives the bare address; the square brackets belong only to the form with a port.
    auto v6 = parse_listener_address("[2001:db8::7]:80");
    ASSERT_TRUE(v6);
    EXPECT_TRUE(v6->v6);
    EXPECT_EQ(v6->ip_text(), "2001:db8::7");
    EXPECT_EQ(v6->port, 80);

    // The message names the text after the rewrites.
    const std::pair<const char*, const char*> bad[] = {
        {"Localhost:9090", "Localhost:9090"},
        {"LOCALHOST:9090", "LOCALHOST:9090"},
        {"example.com:80", "example.com:80"},
        {"127.0.0.1", "127.0.0.1"},
        {"127.0.0.1:", "127.0.0.1:"},
        {"127.0.0.1:65536", "127.0.0.1:65536"},
        {"127.0.0.1:-1", "127.0.0.1:-1"},
        {"127.0.0.1:80x", "127.0.0.1:80x"},
        {"127.1:80", "127.1:80"},
        {"::1:80", "0.0.0.0::1:80"},
        {"[127.0.0.1]:80", "[127.0.0.1]:80"},
        {"[::1]80", "[::1]80"},
        {"[fe80::1%eth0]:80", "[fe80::1%eth0]:80"},
        {":", "0.0.0.0:"},
        {"localhost:", "127.0.0.1:"},
        {"", ""},
    };
    for (const auto& [in, shown] : bad) {
        auto a = parse_listener_address(in);
        // ASSERT, because error() may be read only when there is no address. The message in turn
        // reads the address only if the parse wrongly succeeded.
        ASSERT_FALSE(a) << in << " -> " << a->to_string();
        EXPECT_EQ(a.error(), std::string("invalid listener address ") + shown + ": invalid socket address syntax");
    }
}

TEST(ProxyCoreName, PrefixAfterLastSeparatorAnyCase) {
    // Both '/' and '\' separate, on every platform, and only what follows the last one counts:
    // "mihomo/nginx" is judged as "nginx", and "clash/" as an empty name, which does not match.
    // The rest must begin with mihomo or clash in any letter case, so suffixes such as
    // "-windows-amd64" are fine but "my-mihomo" is not.
    const std::pair<const char*, bool> cases[] = {
        {"mihomo", true},
        {"mihomo-windows-amd64", true},
        {"Clash.Meta", true},
        {"CLASH", true},
        {"clash-verge", true},
        {"MiHoMo.exe", true},
        {"C:\\Program Files\\x\\mihomo.exe", true},
        {"/opt/clash/clash", true},
        {"mihomo/nginx", false},
        {"nginx", false},
        {"my-mihomo", false},
        {"clas", false},
        {"Unknown process", false},
        {"", false},
        {"mihomo\\", false},
        {"clash/", false},
    };
    // The name is printed with a failure, because true against false alone would not tell which
    // row is meant.
    for (const auto& [name, expected] : cases) EXPECT_EQ(is_proxy_core_name(name), expected) << name;
}

}  // namespace
}  // namespace velq::clash_ports
