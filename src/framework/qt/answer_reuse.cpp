#include "framework/qt/answer_reuse.hpp"

#include <utility>

namespace velq::shell::detail {

std::string AnswerReuse::reply(const std::string& command, long long held, bool ok, std::string payload) {
    if (!ok) return "-" + payload;
    auto it = kept_.find(command);
    if (payload.size() < kMinKept) {
        if (it != kept_.end()) kept_.erase(it);
        return "+" + payload;
    }
    if (it != kept_.end() && it->second.text == payload) {
        // A tag stands for one text only, so a page that holds it holds this value.
        if (held == it->second.tag) return "=";
        return "*" + std::to_string(it->second.tag) + " " + payload;
    }
    const long long tag = ++last_tag_;
    std::string out = "*" + std::to_string(tag) + " " + payload;
    kept_.insert_or_assign(command, Kept{tag, std::move(payload)});
    return out;
}

}  // namespace velq::shell::detail
