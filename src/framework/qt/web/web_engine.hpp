#pragma once
// The web engine in this process: what a Builder's windows run on when they run here
// (Builder::local_windows). Linking it loads the engine's libraries; a program whose windows
// all run in a process of their own leaves it out.

#include <memory>

#include "framework/qt/local_windows.hpp"

namespace velq::shell {

std::shared_ptr<detail::LocalWindows> web_engine_windows();

}  // namespace velq::shell
