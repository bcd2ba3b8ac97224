/*
 * Maps an event name to one call on the handed-in actions and its outcome to an answer; only
 * minimising can report a failure, since hide returns nothing.
 */
#include "commands/window_event.hpp"

#include <utility>

namespace velq::commands {

CommandAnswer handle_window_event(std::string_view event, const std::optional<MainWindowActions>& main) {
    if (!main) return nlohmann::json();
    if (event == "miniWindow") {
        if (auto done = main->minimize(); !done) return std::unexpected(std::move(done.error()));
        return nlohmann::json();
    }
    if (event == "closeWindow") {
        main->hide();
        return nlohmann::json();
    }
    return std::unexpected("unknown window event: " + std::string(event));
}

}  // namespace velq::commands
