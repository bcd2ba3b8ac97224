#pragma once
// How long the view waits, inside a page's call, for the program's answer. An answer that comes
// while the call has not returned goes back to the page as the call's own reply, sparing the
// page a second message; a wait that comes to nothing only holds the view's main thread, so it
// is short, and a command that was not answered within it last time is not waited for again
// until one of its answers comes in time.
//
// One thread only (the view's main thread).

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace velq::view_host {

// What the program answers from memory comes back in tens of microseconds; a task takes longer.
inline constexpr std::chrono::microseconds kAnswerWait{1000};

class AnswerWait {
public:
    explicit AnswerWait(std::chrono::microseconds bound = kAnswerWait) : bound_(bound) {}

    // How long to wait now for an answer to `command`: the bound, or zero.
    std::chrono::microseconds budget(std::string_view command) const;

    // An answer to `command` came `took` after its call was sent.
    void answered(std::string_view command, std::chrono::nanoseconds took);

private:
    std::chrono::microseconds bound_;
    std::set<std::string, std::less<>> slow_;
};

}  // namespace velq::view_host
