// Runs one operation of the desktop proxy switch of this session and prints its answer, so that
// each step of a test gets a process of its own: GLib keeps the session bus, the dconf profile
// and the schemas it found for the life of a process.
//
//   velq_desktop_proxy_probe <kept-file> enable|disable
//
// Prints "sets-system-proxy: yes|no", then "ok" or "error: <text>"; answers 0 or 1 (2: usage).

#include <iostream>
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
