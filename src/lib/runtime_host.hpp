#pragma once
// The program's one asynchronous runtime, reachable from the shell's hooks and command tasks.
// `run` creates it before the event loop and ends it after; tests install their own.

#include "framework/runtime/runtime.hpp"

namespace velq::lib {

// The installed runtime; aborts when none is installed (a programming error).
rt::Runtime& runtime();

// Installs `rt` (null uninstalls). The caller keeps it alive while installed.
void set_runtime(rt::Runtime* rt);

// The shape of the program's runtime: two workers, whatever the machine. The program's own
// work is small (the core carries the traffic, blocking calls go to the pool), and with a worker
// per hardware thread each idle tick's few hand-offs woke a different sleeping thread every time.
// Two keep it multi-threaded: a task that holds one worker a while leaves the other to the rest.
rt::Runtime::Options program_runtime_options();

}  // namespace velq::lib
