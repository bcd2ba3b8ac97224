#pragma once
// The calls of the page in one web view, across its loads. A reloaded page numbers its calls
// from 1 again, so a call is addressed by its load and its id: each load opens with a number of
// its own, and an answer to a call of an earlier load is dropped, never sent to the page now
// shown. What is kept for a page (AnswerReuse) does not outlive its load either.
//
// Main thread only, except the responders `invoke` hands out, which answer from any thread by
// posting the reply back. Replies are AnswerReuse's.

#include <functional>
#include <optional>
#include <string>

#include "framework/qt/answer_reuse.hpp"
#include "framework/qt/command.hpp"

namespace velq::shell::detail {

class PageCalls {
public:
    // Runs a closure later on the main thread; must drop it once this object is gone.
    using Post = std::function<void(std::function<void()>)>;
    // Sends call `id` of load `load` its reply.
    using Send = std::function<void(int load, int id, std::string reply)>;
    // Starts the command with the responder for its one answer.
    using Run = std::function<void(Responder)>;

    PageCalls(Post post, Send send);

    // A page was loaded and opened its channel: the number its calls carry from now on.
    int open();

    // Call `id` of load `load`; `held` is the tag the page keeps for `command` (0 for none). An
    // answer given before this returns is the result; otherwise "" and the reply goes out through
    // `send` when it comes, unless another load was opened meanwhile.
    std::string invoke(int load, int id, const std::string& command, long long held, const Run& run);

private:
    std::optional<std::string> reply(int load, const std::string& command, long long held, bool ok,
                                     std::string payload);

    Post post_;
    Send send_;
    AnswerReuse answers_;
    int load_ = 0;
};

}  // namespace velq::shell::detail
