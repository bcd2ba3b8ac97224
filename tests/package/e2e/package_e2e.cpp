// The program as the Debian package installs it, unpacked into a scratch root: started through
// its link in usr/bin under a virtual display, it shows its page, gives its window the class its
// desktop entry names, finds the core on PATH (the package carries none), copies the packaged
// Country.mmdb from usr/share/velquarrine into its data folder when the core starts, and keeps
// the web engine's start-up report off standard error at the default log level.

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "program.hpp"

namespace velq::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kRoot = VELQ_PACKAGE_ROOT;
const fs::path kResources = kRoot / "usr/share/velquarrine";

// The value of `key` in the packaged desktop entry.
std::string desktop_value(const std::string& key) {
    std::ifstream in(kRoot / "usr/share/applications" / "com.velquarrine.Velquarrine.desktop");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
    }
    return {};
}

// Standard output of a shell command.
std::string command_output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

class PackagedApp : public Program {
public:
    explicit PackagedApp(const std::string& name)
        : Program({.binary = (kRoot / "usr/bin/velquarrine").string(),
                   .scratch = "velq-package-e2e-" + name,
                   .log_name = "program.log",
                   .folders = {"data", "config", "tmp", "proxy", "cwd", "bin"},
                   .cwd = "cwd"}) {
        // The core where a user would put one: on PATH, as "mihomo".
        fs::create_symlink(VELQ_STANDIN_CORE, root() / "bin" / "mihomo");
        const char* path = std::getenv("PATH");
        set_env("PATH", (root() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
        // Nothing points the program elsewhere: the core and the resources are found as installed.
        set_env("VELQUARRINE_SIDECAR_DIR", "");
        set_env("VELQUARRINE_RESOURCE_DIR", "");
        set_env("VELQUARRINE_PROXY_STORE", (root() / "proxy").string());
        set_env("TMPDIR", (root() / "tmp").string());
        set_env("VELQUARRINE_E2E_HOOKS", "1");
        add_ready_check("window.velquarrine.invoke('e2e_tray').then(t => t !== null)");
    }
};

TEST(PackageE2E, UnpackedProgramShowsItsPageAndStartsTheCoreWithItsDatabase) {
    ASSERT_TRUE(fs::is_symlink(kRoot / "usr/bin/velquarrine")) << "run the package_build test first";
    // The build's own database ships in the package.
    ASSERT_GT(fs::file_size(kResources / "Country.mmdb"), 1000000U);
    PackagedApp program("start");
    ASSERT_NO_FATAL_FAILURE(program.start());

    // The sign-in page of the embedded interface.
    EXPECT_EQ(program.eval("document.title"), "Velquarrine");
    EXPECT_TRUE(program.page().wait_true("!!document.querySelector('[data-testid=login-card] #email')",
                                         std::chrono::seconds(30)))
        << program.log();

    // The window's class, by which an X11 desktop matches it to the entry.
    const std::string tree = command_output("xwininfo -root -tree");
    EXPECT_NE(tree.find("\"Velquarrine\": (\"velquarrine\" \"" + desktop_value("StartupWMClass") + "\")"),
              std::string::npos)
        << tree;

    ASSERT_FALSE(fs::exists(program.root() / "data" / "Country.mmdb"));
    EXPECT_EQ(program.invoke("start_clash"), (json{{"ok", true}, {"value", nullptr}})) << program.log();
    EXPECT_EQ(program.invoke("is_running")["value"], true);
    EXPECT_EQ(read_file((program.root() / "data" / "Country.mmdb").string()),
              read_file((kResources / "Country.mmdb").string()));

    auto code = program.end_with("e2e_tray_click", {{"id", "quit"}});
    ASSERT_TRUE(code.has_value()) << program.log();
    EXPECT_EQ(*code, 0) << program.log();
    // The GL context report of the web engine is for debugging only.
    EXPECT_EQ(program.log().find("qt.webenginecontext"), std::string::npos) << program.log();
    EXPECT_EQ(program.log().find("GL Type"), std::string::npos) << program.log();
}

}  // namespace
}  // namespace velq::e2e

int main(int argc, char** argv) { return velq::e2e::run_driver(argc, argv); }
