#pragma once
// The window's process (velquarrine-view): the main window and its web view with the program's
// configuration, web interface, content policy and user agent, driven by the program over the
// channel it hands down. Its main() only calls run_view.

namespace velq::lib {

[[noreturn]] void run_view(int argc, char** argv);

}  // namespace velq::lib
