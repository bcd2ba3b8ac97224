#pragma once
// The program's one asynchronous runtime, reachable from the shell's hooks and command tasks.
// `run` creates it before the event loop and ends it after; tests install their own.

#include "framework/runtime/runtime.hpp"

namespace velq::lib {

// The installed runtime; aborts when none is installed (a programming error).
rt::Runtime& runtime();

// Installs `rt` (null uninstalls). The caller keeps it alive while installed.
void set_runtime(rt::Runtime* rt);

// The shape of the program's runtime: one worker, whatever the machine. The program's own work
// is small (the core carries the traffic, blocking calls go to the pool); with more workers each
// call from the window and each idle tick handed its work from the thread that woke to another
// sleeping one, which cost a wake-up every time.
rt::Runtime::Options program_runtime_options();

}  // namespace velq::lib
