#pragma once
// The window's own process: the main window and its web view, run apart from the program that
// started it. The program hands down one end of the view channel (the argument
// view_host::kChannelArgument and its number); everything else the page does goes over it.
//
// - The page's calls that pass this process's own check of the permission set go to the program
//   as Invoke messages (the program checks them again and runs them); the program's Answer
//   settles the call. Calls still open when the channel ends are rejected.
// - Event messages reach the page as the application events they were (a kept one waits for the
//   page's first listener of its name).
// - Start opens the window where the last one was left and, when shown, shows it once its page
//   has loaded; Ready follows once the shown window is exposed on the screen (at once after the
//   load for a hidden one). WindowShow, WindowHide and Quit do what they say; the window's close button is
//   reported as Closed and only hides it. Shown, Hidden and GeometryChanged report the window.
// - A renderer that ends is reported as RendererGone and the page is loaded again.
// - The channel's end (the program quit or died) ends this process: a view never outlives its
//   program.
//
// Threads: the channel is read on a thread of its own; every message is handled on the main
// thread. The web engine's DevTools port follows QTWEBENGINE_REMOTE_DEBUGGING as in any process.

#include <functional>
#include <memory>
#include <string>

#include "framework/qt/acl.hpp"
#include "framework/qt/app.hpp"
#include "framework/qt/assets.hpp"

namespace velq::shell {

struct ViewProcessConfig {
    // The windows to make; the one labelled "main" is the one the channel drives (its `visible`
    // is not used: Start decides).
    AppConfig app;
    std::shared_ptr<const AssetSource> assets;
    std::string content_policy;
    // Checked here first so that a refused call costs no round trip; the program checks again.
    PermissionSet permissions = default_permission_set();
    // The navigation guard of a web window the program opens here, by its label; a label without
    // one (null) is not opened.
    using Guards = std::function<std::function<bool(const std::string&)>(const std::string& label)>;
    Guards navigation_guards;
};

// Runs the view until the program says Quit or the channel ends; answers the exit code (2 when
// the arguments name no channel). Call once, from main().
int run_view_process(ViewProcessConfig config, int argc, char** argv);

}  // namespace velq::shell
