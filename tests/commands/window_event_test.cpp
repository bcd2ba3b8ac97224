// The page's window events against a main window that is there or not, and whose minimise
// works or fails.

#include "commands/window_event.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velq::commands {
namespace {

using nlohmann::json;

TEST(WindowEvent, EachEventWithTheMainWindowPresentOrAbsent) {
    // Absent means no actions are passed at all; MinimiseFails passes them, but the first reports
    // an error.
    enum class Main { Absent, Present, MinimiseFails };
    struct Case {
        Main main;
        std::string event;
        CommandAnswer answer;
        std::vector<std::string> done;
    };
    // Builds an error answer from any text, so the minimise failure below uses it as well.
    const auto unknown = [](std::string text) { return CommandAnswer(std::unexpected(std::move(text))); };
    // With no window, even misspelled events succeed with null, so presence is looked at before
    // the name. With a window, names have to match exactly: "MiniWindow" is an error and runs no
    // action. A failing minimise passes its own text on, and hiding still works in that state.
    const std::vector<Case> cases = {
        {Main::Absent, "miniWindow", json(), {}},
        {Main::Absent, "closeWindow", json(), {}},
        {Main::Absent, "MiniWindow", json(), {}},
        {Main::Absent, "maximize", json(), {}},
        {Main::Present, "miniWindow", json(), {"minimize"}},
        {Main::Present, "closeWindow", json(), {"hide"}},
        {Main::Present, "MiniWindow", unknown("unknown window event: MiniWindow"), {}},
        {Main::Present, "closewindow", unknown("unknown window event: closewindow"), {}},
        {Main::Present, "", unknown("unknown window event: "), {}},
        {Main::MinimiseFails, "miniWindow", unknown("window 'main' has been destroyed"), {"minimize"}},
        {Main::MinimiseFails, "closeWindow", json(), {"hide"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.main)) + " " + c.event);
        std::vector<std::string> done;
        // Left empty for Absent, which is how the handler learns that there is no window.
        std::optional<MainWindowActions> main;
        if (c.main != Main::Absent) {
            const bool fails = c.main == Main::MinimiseFails;
            // The attempt is recorded before it fails, so a failed minimise still shows in done.
            // The flag is captured by value because it goes out of scope before the handler runs;
            // done outlives the call and can be captured by reference.
            main = MainWindowActions{[&done, fails]() -> std::expected<void, std::string> {
                                         done.push_back("minimize");
                                         if (fails)
                                             return std::unexpected(std::string("window 'main' has been destroyed"));
                                         return {};
                                     },
                                     [&done] { done.push_back("hide"); }};
        }
        EXPECT_EQ(handle_window_event(c.event, main), c.answer);
        EXPECT_EQ(done, c.done);
    }
}

}  // namespace
}  // namespace velq::commands
