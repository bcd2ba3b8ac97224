// Connect and disconnect from the real page under a virtual display: the page's own
// window.velquarrine.invoke drives the program, which starts the stand-in core on the
// program's fixed ports (so ctest runs this under the shared port lock), sets the stand-in LAN
// proxy, chooses a node, measures it through a loopback relay, and disconnects; the tray's
// label and icon follow each step.

#include <signal.h>
#include <string.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../../support/forwarding_proxy.hpp"
#include "../../support/test_http_server.hpp"
#include "app_program.hpp"

namespace velq::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kSecret = "e2e-connect-secret";

class ConnectApp : public App {
public:
    explicit ConnectApp(const std::string& name) : App(name, "velq-connect-e2e") {}

    void write_profile(std::uint16_t node_port) {
        fs::create_directories(root() / "data" / "clash-configs");
        std::ofstream(root() / "data" / "clash-configs" / "config.yaml") << fmt::format(
            "port: 4780\nsocks-port: 4781\nmode: rule\nlog-level: info\n"
            "external-controller: 127.0.0.1:4788\nsecret: \"{}\"\n"
            "proxies:\n"
            "  - {{name: \"node a\", type: http, server: 127.0.0.1, port: {}}}\n"
            "  - {{name: \"节点 b\", type: http, server: 127.0.0.1, port: {}}}\n"
            "proxy-groups:\n  - {{name: Proxy, type: select, proxies: [\"node a\", \"节点 b\"]}}\n"
            "rules:\n  - MATCH,Proxy\n",
            kSecret, node_port, node_port);
    }

    json store() { return json::parse(read_file(proxy_store().string()), nullptr, false); }
    bool store_is_ours() {
        json s = store();
        return s.is_object() && (s["flags"].get<int>() & 2) != 0 && s["server"] == "127.0.0.1:4780";
    }
    // The tray model: whether its icon is the blue one, and the toggle's label.
    std::pair<bool, std::string> tray() {
        json t = invoke("e2e_tray")["value"];
        return {t["icon"].get<std::string>().ends_with("tray-icon-blue.png"), t["menu"][2]["text"].get<std::string>()};
    }
    // Values of "connection-changed" the page has received so far.
    json connection_events() { return eval("window.__connection"); }
};

TEST(ConnectE2E, ConnectChooseMeasureAndDisconnectFromThePage) {
    // A little latency behind the node: the core reports a delay under 1 ms as a failed test.
    velq::test::TestHttpServer upstream([](const velq::test::SeenRequest&) {
        velq::test::Reply reply{204};
        reply.head_delay = 5ms;
        return reply;
    });
    velq::test::ForwardingProxy node(upstream.port());
    ConnectApp program("flow");
    program.write_profile(node.port());
    ASSERT_NO_FATAL_FAILURE(program.start());
    ASSERT_EQ(program.eval("(async () => { window.__connection = []; await window.velquarrine.listen("
                           "'connection-changed', e => window.__connection.push(e.payload)); return true; })()"),
              true);

    // Signed out, connecting is refused.
    EXPECT_EQ(program.invoke("set_system_proxy", {{"enabled", true}}),
              (json{{"ok", false}, {"error", "please sign in before connecting"}}));
    EXPECT_EQ(program.tray(), std::make_pair(false, std::string("连接（开启系统代理）")));

    program.invoke("e2e_sign_in");
    EXPECT_EQ(program.invoke("set_system_proxy", {{"enabled", true}}), (json{{"ok", true}, {"value", nullptr}}))
        << program.log();
    EXPECT_TRUE(program.store_is_ours()) << program.store().dump();
    EXPECT_EQ(program.tray(), std::make_pair(true, std::string("断开连接（关闭系统代理）")));
    // With a ready core the node list opens.
    EXPECT_EQ(program.value_when("e2e_tray",
                                 [](json t) { return t["menu"][4]["enabled"] == true; })["menu"][4]["enabled"],
              true);

    json chosen = program.invoke("select_home_proxy", {{"proxy", "节点 b"}});
    ASSERT_EQ(chosen["ok"], true) << chosen.dump();
    EXPECT_EQ(chosen["value"]["selected"], "节点 b");
    EXPECT_EQ(chosen["value"]["mainGroup"], "Proxy");

    json delay = program.invoke("test_delay", {{"name", "节点 b"}});
    ASSERT_EQ(delay["ok"], true) << delay.dump();
    ASSERT_TRUE(delay["value"].is_number_integer()) << delay.dump();
    EXPECT_GT(delay["value"].get<long long>(), 0);
    EXPECT_GE(node.tunnels(), 1);

    EXPECT_EQ(program.invoke("set_system_proxy", {{"enabled", false}}), (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_FALSE(program.store_is_ours()) << program.store().dump();
    EXPECT_EQ(program.tray(), std::make_pair(false, std::string("连接（开启系统代理）")));
    // The start's own disconnect, the connect, then the disconnect.
    EXPECT_EQ(program.connection_events(), (json{false, true, false}));

    auto code = program.end_with("e2e_tray_click", {{"id", "quit"}});
    ASSERT_TRUE(code.has_value()) << program.log();
    EXPECT_EQ(*code, 0);
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// Alive: present and not a zombie waiting for a parent that does not reap it.
bool process_alive(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(ConnectE2E, SignalsWhileConnectedRunTheExitCleanUpOfQuit) {
    velq::test::TestHttpServer upstream([](const velq::test::SeenRequest&) { return velq::test::Reply{204}; });
    velq::test::ForwardingProxy node(upstream.port());
    for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signo));
        ConnectApp program(std::string("signal-") + std::to_string(signo));
        program.write_profile(node.port());
        ASSERT_NO_FATAL_FAILURE(program.start());
        program.invoke("e2e_sign_in");
        ASSERT_EQ(program.invoke("set_system_proxy", {{"enabled", true}}), (json{{"ok", true}, {"value", nullptr}}))
            << program.log();
        ASSERT_TRUE(program.store_is_ours()) << program.store().dump();
        pid_t core = 0;
        for (const auto& [pid, name] : descendants(program.first().pid())) {
            if (name == "mihomo") core = pid;
        }
        ASSERT_NE(core, 0) << program.log();

        program.drop_page();
        ASSERT_EQ(::kill(program.first().pid(), signo), 0);
        auto code = program.first().wait(30s);
        ASSERT_TRUE(code.has_value()) << program.log();
        EXPECT_EQ(*code, 0) << program.log();
        EXPECT_FALSE(program.store_is_ours()) << program.store().dump();
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (process_alive(core) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(process_alive(core)) << "core " << core << " outlived the program";
        const std::string log = program.log();
        EXPECT_EQ(count_of(log, "e2e: run event exit-requested 0\n"), 1u) << log;
        EXPECT_EQ(count_of(log, "e2e: run event exit 0\n"), 1u) << log;
    }
}

}  // namespace
}  // namespace velq::e2e

int main(int argc, char** argv) { return velq::e2e::run_driver(argc, argv); }
