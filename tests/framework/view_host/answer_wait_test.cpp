// How long the view waits for an answer inside a page's call, from what each command's answers
// took so far.
#include "framework/view_host/answer_wait.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velq::view_host {
namespace {

using namespace std::chrono_literals;

TEST(ViewAnswerWait, AWaitFollowsEachCommandsLastAnswer) {
    struct Step {
        std::string command;
        std::chrono::nanoseconds took;  // negative: no answer, only the budget is read
        std::chrono::microseconds budget_after;
    };
    const std::vector<Step> steps = {
        {"get_status", -1ns, 500us},            // never answered yet: waited for
        {"get_status", 500us, 500us},           // at the bound is in time
        {"update_subscription", 40ms, 0us},     // a task that took long is not waited for
        {"get_status", -1ns, 500us},            // ... and only that command
        {"update_subscription", -1ns, 0us},     // it stays so while nothing new is known
        {"update_subscription", 120us, 500us},  // until one of its answers comes in time
        {"get_status", 501us, 0us},             // just past the bound
        {"get_status", 0ns, 500us},
    };
    AnswerWait waits(500us);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + ": " + step.command);
        if (step.took >= 0ns) waits.answered(step.command, step.took);
        EXPECT_EQ(waits.budget(step.command), step.budget_after);
    }
}

}  // namespace
}  // namespace velq::view_host
