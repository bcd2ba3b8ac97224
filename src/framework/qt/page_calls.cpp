#include "framework/qt/page_calls.hpp"

#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace velq::shell::detail {

namespace {

// An answer given on the invoking thread before invoke returns: it goes back as the call's own
// reply instead of a message of its own.
struct AtOnce {
    std::thread::id thread = std::this_thread::get_id();
    bool open = true;  // read and written on `thread` only
    std::optional<std::pair<bool, std::string>> answer;
};

}  // namespace

PageCalls::PageCalls(Post post, Send send) : post_(std::move(post)), send_(std::move(send)) {}

int PageCalls::open() {
    answers_.forget();
    return ++load_;
}

std::string PageCalls::invoke(int load, int id, const std::string& command, long long held, const Run& run) {
    auto at_once = std::make_shared<AtOnce>();
    // The sink may run after this object is gone: it touches it only through `post`.
    AnswerSink sink = [this, post = post_, load, id, held, command, at_once](bool ok, std::string payload) {
        // The thread is compared first: no other thread ever reads `open`.
        if (std::this_thread::get_id() == at_once->thread && at_once->open) {
            at_once->answer.emplace(ok, std::move(payload));
            return;
        }
        if (!post) return;
        post([this, load, id, held, command, ok, payload = std::move(payload)]() mutable {
            auto out = reply(load, command, held, ok, std::move(payload));
            if (out) send_(load, id, std::move(*out));
        });
    };
    run(Responder(command, std::move(sink)));
    at_once->open = false;
    if (!at_once->answer) return {};
    auto& [ok, payload] = *at_once->answer;
    return reply(load, command, held, ok, std::move(payload)).value_or(std::string());
}

std::optional<std::string> PageCalls::reply(int load, const std::string& command, long long held, bool ok,
                                            std::string payload) {
    // The page that made the call is gone; what it would have kept must not be recorded either.
    if (load != load_) return std::nullopt;
    return answers_.reply(command, held, ok, std::move(payload));
}

}  // namespace velq::shell::detail
