#pragma once
// Pieces shared by the small programs on the framework that the end-to-end suites drive
// through their pages.

#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "framework/qt/app.hpp"

namespace velq::e2e {

// Writes "<who>: <line>" and flushes at once: the driver reads the log while the program runs.
inline void say(const char* who, const std::string& line) {
    std::printf("%s: %s\n", who, line.c_str());
    std::fflush(stdout);
}

// Notes a run event as "exit-requested <detail>" or "exit <detail>", so the driver sees their order.
inline void say_run_event(const char* who, const shell::RunEvent& event, const std::string& detail) {
    say(who, std::string(event.kind == shell::RunEventKind::ExitRequested ? "exit-requested " : "exit ") + detail);
}

// The "emit" command: emits the event named by the argument "event" with "payload", from
// another thread as the program's background tasks do; answers null once it is emitted.
// "emit_kept" emits it kept for the page's first listener.
inline void emit_from_thread(shell::Application app, const shell::CommandRequest& request, bool kept = false) {
    nlohmann::json args = request.args();
    std::thread([app, args, kept, responder = request.responder()] {
        const auto event = args.at("event").get<std::string>();
        const auto payload = args.value("payload", nlohmann::json());
        if (kept) {
            app.emit_kept(event, payload);
        } else {
            app.emit(event, payload);
        }
        responder.resolve_null();
    }).detach();
}

}  // namespace velq::e2e
