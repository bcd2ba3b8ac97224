#pragma once
// The program's one asynchronous runtime, reachable from the shell's hooks and command tasks.
// `run` creates it before the event loop and ends it after; tests install their own.

#include "framework/runtime/runtime.hpp"

namespace velq::lib {

// The installed runtime; aborts when none is installed (a programming error).
rt::Runtime& runtime();

// Installs `rt` (null uninstalls). The caller keeps it alive while installed.
void set_runtime(rt::Runtime* rt);

}  // namespace velq::lib
