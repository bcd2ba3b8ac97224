#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace velq::shell::detail {

// What a page is sent for one call's answer. A page polls some commands whose long answers rarely
// change (a node list of thousands); sending such an answer again costs both processes a copy
// and two parses of the whole text. So a long answer goes out once with a tag, the page keeps its
// value under that tag, and an unchanged answer later goes out as the bare tag it holds.
//
// Replies: "+" and the JSON text (not kept); "*", the tag, a space and the JSON text (kept by the
// page under the tag); "=" (the same value as the tag the call said the page holds); "-" and the
// error text.
class AnswerReuse {
public:
    // Shorter answers cost less to send again than to keep.
    static constexpr std::size_t kMinKept = 16 * 1024;

    // `held`: the tag the page holds for `command` when it made the call, 0 for none.
    std::string reply(const std::string& command, long long held, bool ok, std::string payload);
    // The page went (reloaded): nothing it kept stands for the page now shown. Tags go on
    // counting, so no tag ever names two texts.
    void forget() { kept_.clear(); }

private:
    struct Kept {
        long long tag = 0;
        std::string text;
    };
    // The last long answer of each command, as the page was last sent it.
    std::map<std::string, Kept, std::less<>> kept_;
    long long last_tag_ = 0;
};

}  // namespace velq::shell::detail
