#pragma once
// handle_window_event(event): the page's buttons for the window "main". "miniWindow" minimises
// it, "closeWindow" hides it to the tray; the names are compared case included. Answers null;
// "unknown window event: {}" (the event as sent) for any other name; the framework's text of a
// failed minimise, unchanged. With no window "main" every event answers null and nothing is
// done or logged. Runs on the main thread, where windows live; no lock, no event.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/answer.hpp"

namespace velq::commands {

// What the command does to the main window, handed in by the dispatcher.
struct MainWindowActions {
    std::function<std::expected<void, std::string>()> minimize;
    // Hides the window and its taskbar button and logs each step (hide_main_window).
    std::function<void()> hide;
};

// `main`: none when no window "main" exists.
CommandAnswer handle_window_event(std::string_view event, const std::optional<MainWindowActions>& main);

}  // namespace velq::commands
