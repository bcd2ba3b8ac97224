// A user's first run of the installed program (`cmake --install` into a scratch prefix, the
// layout the package has) before any mihomo core is installed: signed in through the page
// against the stand-in account service, the introduction runs to its end without a failure
// dialog, the connect view says once what to install where, and pressing Connect says the same
// once more in the same place, with no dialog and no toast.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../../support/standin_service.hpp"
#include "program.hpp"

namespace velq::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const fs::path kPrefix = VELQ_INSTALL_PREFIX;

class InstalledApp : public Program {
public:
    InstalledApp(const std::string& name, const test::StandinService& service)
        : Program({.binary = (kPrefix / "bin/velquarrine").string(),
                   .scratch = "velq-first-run-" + name,
                   .log_name = "program.log",
                   .folders = {"data", "config", "tmp", "proxy", "cwd", "bin", "home"},
                   .cwd = "cwd"}) {
        // Nothing points the program at a core: it looks where an installed one looks.
        set_env("VELQUARRINE_SIDECAR_DIR", "");
        set_env("VELQUARRINE_RESOURCE_DIR", "");
        set_env("HOME", (root() / "home").string());
        set_env("PATH", path_variable());
        set_env("VELQUARRINE_PROXY_STORE", (root() / "proxy").string());
        set_env("TMPDIR", (root() / "tmp").string());
        set_env("VELQUARRINE_E2E_HOOKS", "1");
        std::string relays;
        for (const auto& r : service.relays()) relays += (relays.empty() ? "" : ",") + r;
        set_env("VELQUARRINE_RELAYS", relays);
        set_env("VELQUARRINE_RELAY_KEY", service.relay_key());
        add_ready_check("window.velquarrine.invoke('e2e_tray').then(t => t !== null)");
    }

    std::string path_variable() const { return (root() / "bin").string() + ":/usr/bin:/bin"; }

    bool wait_true(const std::string& expression, std::chrono::milliseconds limit = 30s) {
        return page().wait_true(expression, limit);
    }
    json text_of(const std::string& css) {
        return eval("document.querySelector(" + json(css).dump() + ")?.innerText ?? null");
    }
    // No failure dialog and no toast on the page.
    bool quiet() {
        return eval(
                   "document.querySelector('[data-testid=core-error-dialog]') === null && "
                   "document.querySelector('[data-sonner-toast]') === null") == true;
    }
    std::uint64_t error_id() { return invoke("get_app_config")["value"]["core"].value("errorId", 0ULL); }
};

// Fills a field the way typing does, so that React sees the change.
std::string fill(const std::string& css, const std::string& value) {
    return "(() => { const e = document.querySelector(" + json(css).dump() +
           "); Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(e, " + json(value).dump() +
           "); e.dispatchEvent(new Event('input', {bubbles: true})); return e.value; })()";
}

TEST(FirstRunE2E, WithoutACoreSignInIsQuietAndConnectSaysOnceWhereToInstallIt) {
    ASSERT_TRUE(fs::exists(kPrefix / "lib/velquarrine/velquarrine")) << "run the install_tree test first";
    // The system-wide folder is looked in first: a core there would be found.
    if (fs::exists("/usr/local/lib/velquarrine/mihomo")) GTEST_SKIP() << "this machine has a core installed";
    test::StandinService service;
    ASSERT_TRUE(service.started());
    InstalledApp program("quiet", service);
    ASSERT_NO_FATAL_FAILURE(program.start());

    ASSERT_TRUE(program.wait_true("document.querySelector('[data-testid=login-card] #email') !== null"))
        << program.log();
    ASSERT_EQ(program.eval(fill("#email", service.email())), service.email());
    ASSERT_EQ(program.eval(fill("#password", service.password())), service.password());
    ASSERT_EQ(program.eval("document.querySelector('[data-testid=login-card] button[type=submit]').click(), true"),
              true);

    // The introduction, card by card, with the sign-in's missing core already reported.
    ASSERT_TRUE(program.wait_true("document.querySelector('[data-testid=onboarding]') !== null", 60s))
        << program.eval("document.body.innerText").dump() << program.log();
    EXPECT_GT(program.error_id(), 0U) << program.log();
    for (int card = 1; card <= 4; ++card) {
        SCOPED_TRACE(card);
        const json heading = program.text_of("[data-testid=onboarding] h1");
        ASSERT_TRUE(heading.is_string()) << program.eval("document.body.innerText").dump();
        EXPECT_TRUE(program.quiet()) << program.eval("document.body.innerText").dump();
        ASSERT_EQ(program.eval("document.querySelector('[data-testid=onboarding] button').click(), true"), true);
        ASSERT_TRUE(program.wait_true("document.querySelector('[data-testid=onboarding] h1')?.innerText !== " +
                                      heading.dump()));
    }

    // The connect view's one notice, read by the same status poll the dialog would open on.
    ASSERT_TRUE(program.wait_true("document.querySelector('[data-testid=core-missing]') !== null"))
        << program.eval("document.body.innerText").dump() << program.log();
    const std::string home_core = (program.root() / "home/.local/lib/velquarrine/mihomo").string();
    const std::string beside = (kPrefix / "lib/velquarrine/binaries/mihomo").string();
    const std::string folders = (program.root() / "bin").string() + ", /usr/bin, /bin";
    const json notice = program.text_of("[data-testid=core-missing]");
    ASSERT_TRUE(notice.is_string());
    const std::string expected_report =
        "The proxy program core is not installed, and Debian does not package it.\nLooked for "
        "/usr/local/lib/velquarrine/mihomo, " +
        home_core + ", \"mihomo\" in the folders on PATH (" + folders + "), then " + beside +
        ".\nInstall \"mihomo\" as /usr/local/lib/velquarrine/mihomo for every user or as " + home_core +
        " for you alone, or in a folder on PATH, then retry.";
    EXPECT_NE(notice.get<std::string>().find(expected_report), std::string::npos) << notice.get<std::string>();
    EXPECT_TRUE(program.quiet()) << program.eval("document.body.innerText").dump();

    // Connect starts the core, which is not there: the same notice, once, and nothing else.
    const auto before = program.error_id();
    ASSERT_TRUE(
        program.wait_true("document.querySelector('[data-testid=connect-button]')?.dataset.state === "
                          "'disconnected'"));
    ASSERT_EQ(program.eval("document.querySelector('[data-testid=connect-button]').click(), true"), true);
    const json reported = program.value_when(
        "get_app_config", [&](json v) { return v["core"].value("errorId", 0ULL) > before; }, 30s);
    ASSERT_GT(reported["core"].value("errorId", 0ULL), before) << program.log();
    ASSERT_TRUE(program.wait_true(
        "document.querySelector('[data-testid=connect-button]')?.dataset.state === 'disconnected' && "
        "document.querySelector('[data-testid=connect-button]')?.getAttribute('aria-disabled') !== 'true'"));
    // Two frames later whatever the end of the action drew is on the page.
    ASSERT_EQ(program.eval("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))"),
              true);
    EXPECT_EQ(program.eval("document.querySelectorAll('[data-testid=core-missing]').length"), 1);
    EXPECT_EQ(program.eval("document.body.innerText.split('Debian does not package it').length - 1"), 1);
    EXPECT_TRUE(program.quiet()) << program.eval("document.body.innerText").dump();
    EXPECT_EQ(program.text_of("[data-testid=core-missing]"), notice);

    auto code = program.end_with("e2e_tray_click", {{"id", "quit"}});
    ASSERT_TRUE(code.has_value()) << program.log();
    EXPECT_EQ(*code, 0) << program.log();
}

}  // namespace
}  // namespace velq::e2e

int main(int argc, char** argv) { return velq::e2e::run_driver(argc, argv); }
