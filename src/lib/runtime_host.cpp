/*
 * Holds a non-owning pointer to the process's one runtime: set_runtime must come before the first
 * runtime() call, and installing null destroys nothing, it only empties the pointer.
 */
#include "lib/runtime_host.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace velq::lib {
namespace {
std::atomic<rt::Runtime*> installed{nullptr};
}  // namespace

rt::Runtime& runtime() {
    rt::Runtime* rt = installed.load();
    if (rt == nullptr) {
        std::fprintf(stderr, "fatal: the asynchronous runtime is not running\n");
        std::abort();
    }
    return *rt;
}

void set_runtime(rt::Runtime* rt) { installed.store(rt); }

rt::Runtime::Options program_runtime_options() { return rt::Runtime::Options{.workers = 1}; }

}  // namespace velq::lib
