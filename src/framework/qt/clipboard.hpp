#pragma once
// The desktop's clipboard, for text the program hands the user outside its page (the page
// copies through its web engine). Main thread only: Qt's clipboard belongs to the GUI thread.
//
// On X11 the program owns the selection until another program takes it. On Wayland the
// compositor takes a selection only from a program the user has just given input to (a click
// or a key in one of its windows); a copy asked for from a tray host's menu, which is drawn by
// another process, may then be refused without an answer, and the clipboard keeps what it had.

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
};

// The clipboard of the display the application runs on.
std::shared_ptr<const Clipboard> desktop_clipboard();

}  // namespace velq::shell
