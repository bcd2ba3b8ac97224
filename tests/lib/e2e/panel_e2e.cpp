// The panel window of the real program under a virtual display: signed in against the stand-in
// account service, the page invokes open_panel, and the panel's own page (found over DevTools)
// must show the service's address, carry only the service host's cookies on its first request
// and have no command channel. The panel drops the base's port, so the service listens on
// loopback port 80, which the private network namespace of the test run leaves free.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "../../support/eventually.hpp"
#include "../../support/standin_service.hpp"
#include "app_program.hpp"

namespace velq::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class PanelApp : public App {
public:
    PanelApp(const std::string& name, const test::StandinService& service) : App(name, "velq-panel-e2e") {
        use_service(service);
    }

    fs::path cookie_file() const { return root() / "data" / "mirvek-configs" / "cookies.json"; }
};

// name -> value of a Cookie request header.
std::map<std::string, std::string> cookie_header(const json& value) {
    std::map<std::string, std::string> out;
    if (!value.is_string()) return out;
    const std::string text = value.get<std::string>();
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find(';', at);
        if (end == std::string::npos) end = text.size();
        std::string part = text.substr(at, end - at);
        part.erase(0, part.find_first_not_of(' '));
        const auto eq = part.find('=');
        if (eq != std::string::npos) out[part.substr(0, eq)] = part.substr(eq + 1);
        at = end + 1;
    }
    return out;
}

// The value of the cookie `name` in the program's cookie file.
std::string saved_cookie(const fs::path& file, const std::string& name) {
    const json saved = json::parse(read_file(file.string()), nullptr, false);
    if (!saved.is_array()) return {};
    for (const auto& entry : saved) {
        const std::string raw = entry.value("raw_cookie", "");
        if (raw.starts_with(name + "=")) return raw.substr(name.size() + 1, raw.find(';') - name.size() - 1);
    }
    return {};
}

TEST(PanelE2E, SignedInPanelLoadsTheServiceWithItsHostsCookiesAndNoChannel) {
    test::StandinService service("", 80);
    ASSERT_TRUE(service.started()) << "the stand-in service needs loopback port 80 (run inside velq-ctest)";
    ASSERT_EQ(service.base(), "http://127.0.0.1:80");
    PanelApp program("signed-in", service);
    // Cookies of other hosts, one of them also on loopback, left in the jar by an earlier run.
    fs::create_directories(program.cookie_file().parent_path());
    std::ofstream(program.cookie_file()) << R"([
  {"raw_cookie": "foreign=f1; Path=/; Domain=other.example", "path": ["/", true],
   "domain": {"Suffix": "other.example"}, "expires": {"AtUtc": "2030-01-31T08:05:00Z"}},
  {"raw_cookie": "neighbour=n1; Path=/", "path": ["/", true],
   "domain": {"HostOnly": "127.0.0.2"}, "expires": {"AtUtc": "2030-01-31T08:05:00Z"}}
]
)";
    ASSERT_NO_FATAL_FAILURE(program.start());

    json discovered = program.invoke("discover_and_bootstrap");
    ASSERT_EQ(discovered["ok"], true) << discovered.dump();
    ASSERT_EQ(discovered["value"]["base"], service.base());
    json signed_in = program.invoke("login", {{"username", service.email()}, {"password", service.password()}});
    ASSERT_EQ(signed_in["ok"], true) << signed_in.dump() << program.log();
    const std::string session = saved_cookie(program.cookie_file(), "session");
    ASSERT_FALSE(session.empty()) << read_file(program.cookie_file().string());
    // The jar still holds the other hosts' cookies when the panel opens.
    EXPECT_EQ(saved_cookie(program.cookie_file(), "foreign"), "f1");
    EXPECT_EQ(saved_cookie(program.cookie_file(), "neighbour"), "n1");

    EXPECT_EQ(program.invoke("open_panel", {{"path", "user"}}), (json{{"ok", true}, {"value", nullptr}}));
    auto panel = DevTools::connect(program.port(), "http://127.0.0.1/user", 20s);
    ASSERT_TRUE(panel.has_value()) << panel.error();
    ASSERT_TRUE(
        (*panel)->wait_true("location.href === 'http://127.0.0.1/user' && document.readyState === 'complete'", 20s))
        << (*panel)->eval("location.href").value_or(json()).dump() << program.log();
    EXPECT_EQ((*panel)->eval("typeof qt").value_or(json()), "undefined");
    EXPECT_EQ((*panel)->eval("typeof window.velquarrine").value_or(json()), "undefined");

    // The panel's request carried the service host's cookies whose path covers "/user": not
    // "email" (Path=/v1), not the other hosts' cookies.
    json requests = json::array();
    for (const auto& r : service.log()) {
        if (r["path"] == "/user") requests.push_back(r);
    }
    ASSERT_EQ(requests.size(), 1u) << service.log().dump();
    EXPECT_EQ(cookie_header(requests[0]["cookie"]),
              (std::map<std::string, std::string>{{"lang", "zh-cn"}, {"session", session}, {"uid", "1001"}}))
        << requests[0].dump();

    // Plain http off loopback is refused before any request; the panel keeps its page.
    // (.invalid never resolves, so even a faulty guard reaches nothing.)
    ASSERT_TRUE((*panel)->eval("location.href = 'http://velq-panel.invalid/x'; true").has_value());
    EXPECT_TRUE(test::eventually(
        [&] { return program.log().find("open_panel: blocked non-HTTPS navigation") != std::string::npos; }, 20s))
        << program.log();
    EXPECT_EQ((*panel)->eval("location.href").value_or(json()), "http://127.0.0.1/user");

    // An open panel is only brought forward: no new page, no new request.
    EXPECT_EQ(program.invoke("open_panel", {{"path", "other"}}), (json{{"ok", true}, {"value", nullptr}}));
    const std::string log = program.log();
    EXPECT_EQ(log.find("path=other"), std::string::npos) << log;
    EXPECT_NE(log.find("cookies found, path=user"), std::string::npos) << log;
    EXPECT_EQ((*panel)->eval("location.href").value_or(json()), "http://127.0.0.1/user");
    for (const auto& r : service.log()) EXPECT_NE(r["path"], "/other");
}

}  // namespace
}  // namespace velq::e2e

int main(int argc, char** argv) { return velq::e2e::run_driver(argc, argv); }
