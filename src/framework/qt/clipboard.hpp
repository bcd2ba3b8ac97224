#pragma once
// The desktop's clipboard, for text the program hands the user outside its page (the page
// copies through its web engine). Main thread only: Qt's clipboard belongs to the GUI thread.
//
// On X11 the program owns the selection until another program takes it. On Wayland the
// compositor takes a selection only with the serial of the user's input to one of the
// program's windows (wlroots: "Rejecting set_selection request, serial 0 was never given to
// client"); a copy asked for from a tray host's menu, which another process draws, is refused
// without an answer there, so callers ask copies_outside_input first.

#include <expected>
#include <memory>
#include <string>

namespace velq::shell {

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Puts `text` on the clipboard. Error: "no clipboard: the program shows no windows" when the
    // process has no display connection.
    virtual std::expected<void, std::string> copy_text(const std::string& text) const = 0;
    // Whether a copy asked for outside the program's windows reaches the clipboard (false on
    // Wayland: the user copies from a window of the program's instead).
    virtual bool copies_outside_input() const = 0;
};

// The clipboard of the display the application runs on.
std::shared_ptr<const Clipboard> desktop_clipboard();

}  // namespace velq::shell
