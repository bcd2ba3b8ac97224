/*
 * Remembers the commands whose last answer took longer than the bound; budget() gives those zero
 * until an answer within the bound, exactly equal included, clears them.
 */
#include "framework/view_host/answer_wait.hpp"

namespace velq::view_host {

std::chrono::microseconds AnswerWait::budget(std::string_view command) const {
    return slow_.contains(command) ? std::chrono::microseconds::zero() : bound_;
}

void AnswerWait::answered(std::string_view command, std::chrono::nanoseconds took) {
    if (took > bound_) {
        slow_.emplace(command);
    } else if (auto it = slow_.find(command); it != slow_.end()) {
        slow_.erase(it);
    }
}

}  // namespace velq::view_host
