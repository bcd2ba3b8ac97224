/*
 * Ends the process when a state type was never registered, first printing its name to stderr,
 * demangled where the ABI library allows.
 */
#include "framework/qt/state.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

namespace velq::shell {

[[noreturn]] void abort_missing_state(std::string_view type_name) {
    std::string name(type_name);
#if defined(__GNUG__)
    int status = 0;
    if (char* readable = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status)) {
        if (status == 0) name = readable;
        // The demangled buffer comes from malloc, so it is freed here after its text was copied.
        std::free(readable);
    }
#endif
    std::fprintf(stderr, "state not managed for type %s: register it before fetching it\n", name.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace velq::shell
