// Runs one operation of the desktop proxy switch of this session and prints its answer, so that
// each step of a test gets a process of its own: GLib keeps the session bus, the dconf profile
// and the schemas it found for the life of a process.
//
//   velq_desktop_proxy_probe <kept-file> enable|disable
//
// Prints "sets-system-proxy: yes|no", then "ok" or "error: <text>"; answers 0 or 1 (2: usage).
// The test's seams come from the environment: VELQ_PROXY_CRASH_AT=<n> ends the process (code 3,
// after printing "crashed at <step>") at the n-th step that leaves something behind, as a crash
// there would; VELQ_PROXY_USER_AT=<n> runs VELQ_PROXY_USER_CHANGE (a shell command: the user's
// change) right before the n-th such step, as a user acting while the step runs.

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include <QCoreApplication>

#include "clash/addresses/core_addresses.hpp"
#include "proxy/linux/desktop_proxy.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: velq_desktop_proxy_probe <kept-file> enable|disable\n";
        return 2;
    }
    // As in the program, where QtDBus finds an application object.
    QCoreApplication app(argc, argv);
    const std::string_view op = argv[2];
    auto options = velq::proxy_linux::session_desktop_proxy_options(argv[1], velq::clash::kCoreSocksPort);
    const char* crash_at = std::getenv("VELQ_PROXY_CRASH_AT");
    const char* user_at = std::getenv("VELQ_PROXY_USER_AT");
    if (crash_at != nullptr || user_at != nullptr) {
        options.fault = [crash = crash_at ? std::atoi(crash_at) : 0, user = user_at ? std::atoi(user_at) : 0,
                         step_count = 0](std::string_view step) mutable {
            ++step_count;
            if (step_count == user) {
                const char* change = std::getenv("VELQ_PROXY_USER_CHANGE");
                if (change == nullptr || std::system(change) != 0) std::cout << "the user's change failed" << std::endl;
            }
            if (step_count != crash) return false;
            std::cout << "crashed at " << step << std::endl;
            ::_exit(3);
        };
    }
    options.tell_user = [](const std::string& text) { std::cout << "told: " << text << "\n"; };
    auto proxy = velq::proxy_linux::desktop_system_proxy_switch(std::move(options));
    std::cout << "sets-system-proxy: " << (proxy->sets_system_proxy() ? "yes" : "no") << "\n";
    velq::proxy_linux::Outcome result;
    if (op == "enable") {
        result = proxy->enable(velq::clash::kCoreHttpPort);
    } else if (op == "disable") {
        result = proxy->disable_if_ours(velq::clash::kCoreHttpPort, velq::clash::kCoreSocksPort);
    } else {
        std::cerr << "unknown operation " << op << "\n";
        return 2;
    }
    if (result) {
        std::cout << "ok\n";
        return 0;
    }
    std::cout << "error: " << result.error() << "\n";
    return 1;
}
