// The page's calls across reloads: an answer reaches only the load that made the call.

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "framework/qt/page_calls.hpp"

namespace velq::shell::detail {
namespace {

using Sent = std::tuple<int, int, std::string>;

// The main thread is the test's: posted replies wait until `flush`. Replies sent are kept by
// their start only, so that a failure shows them readably.
struct Page {
    std::vector<std::function<void()>> posted;
    std::vector<Sent> sent;
    PageCalls calls{[this](std::function<void()> fn) { posted.push_back(std::move(fn)); },
                    [this](int load, int id, std::string reply) { sent.emplace_back(load, id, reply.substr(0, 24)); }};

    void flush() {
        auto now = std::move(posted);
        posted.clear();
        for (auto& fn : now) fn();
    }
    // A call whose responder the test keeps.
    std::string hold(int load, int id, const std::string& command, long long held, std::optional<Responder>& into) {
        return calls.invoke(load, id, command, held, [&into](Responder r) { into.emplace(std::move(r)); });
    }
    std::string answer_at_once(int load, int id, const std::string& command, long long held, const std::string& json) {
        return calls.invoke(load, id, command, held, [&json](Responder r) { r.resolve_text(json); });
    }
};

const std::string kBig = "[\"" + std::string(AnswerReuse::kMinKept, 'n') + "\"]";

TEST(PageCalls, AnAnswerHeldOverAReloadNeverSettlesTheNewPagesCallOfTheSameId) {
    struct Case {
        const char* what;
        std::function<void(const Responder&)> release_old;
        long long old_held;  // the tag the old page held for the command when it called
    };
    const std::vector<Case> cases = {
        {"a short value", [](const Responder& r) { r.resolve_text("[\"old\"]"); }, 0},
        {"a long value, kept under a tag", [](const Responder& r) { r.resolve_text(kBig); }, 0},
        {"the long value the old page held (the bare tag)", [](const Responder& r) { r.resolve_text(kBig); }, 1},
        {"an error", [](const Responder& r) { r.reject("old failure"); }, 0},
        {"no answer at all", [](const Responder&) {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Page page;
        const int old_load = page.calls.open();
        ASSERT_EQ(page.answer_at_once(old_load, 1, "nodes", 0, kBig), "*1 " + kBig);
        std::optional<Responder> old_call;
        ASSERT_EQ(page.hold(old_load, 2, "nodes", c.old_held, old_call), "");

        const int new_load = page.calls.open();
        EXPECT_NE(new_load, old_load);
        std::optional<Responder> new_call;
        ASSERT_EQ(page.answer_at_once(new_load, 1, "other", 0, "1"), "+1");
        ASSERT_EQ(page.hold(new_load, 2, "nodes", 0, new_call), "");

        c.release_old(*old_call);
        old_call.reset();
        page.flush();
        EXPECT_EQ(page.sent, std::vector<Sent>{});

        new_call->resolve_text("[\"mine\"]");
        page.flush();
        EXPECT_EQ(page.sent, (std::vector<Sent>{{new_load, 2, "+[\"mine\"]"}}));
    }
}

TEST(PageCalls, ANewLoadIsNeverSentATagOfAnEarlierOne) {
    Page page;
    const int old_load = page.calls.open();
    ASSERT_EQ(page.answer_at_once(old_load, 1, "nodes", 0, kBig), "*1 " + kBig);
    ASSERT_EQ(page.answer_at_once(old_load, 2, "nodes", 1, kBig), "=");

    const int new_load = page.calls.open();
    // Even a page that claims the old tag is sent the whole value, under a tag never given before.
    EXPECT_EQ(page.answer_at_once(new_load, 1, "nodes", 1, kBig), "*2 " + kBig);
    EXPECT_EQ(page.answer_at_once(new_load, 2, "nodes", 2, kBig), "=");
    // A call of the old page that arrives late is run but answered to nobody, and keeps nothing.
    EXPECT_EQ(page.answer_at_once(old_load, 3, "nodes", 2, "[\"old\"]"), "");
    EXPECT_EQ(page.answer_at_once(new_load, 3, "nodes", 2, kBig), "=");
    page.flush();
    EXPECT_EQ(page.sent, std::vector<Sent>{});
}

}  // namespace
}  // namespace velq::shell::detail
