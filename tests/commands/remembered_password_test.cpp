// The remembered-password commands against stores that answer late or never: each store job
// has a time limit, past which the command answers at once and the job is left behind.
// (The real credential store is exercised in tests/credentials.)

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "commands/remembered_password.hpp"
#include "framework/runtime/runtime.hpp"
#include "support/log_capture.hpp"

namespace velq::commands {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Every job answers `password` (reads) or success after `delay`; 1 h stands for never.
class SlowStore final : public shell::SecretStore {
public:
    explicit SlowStore(std::chrono::milliseconds delay) : delay_(delay) {}

    asio::awaitable<std::expected<void, std::string>> store(std::string, std::string) const override {
        co_await pause();
        co_return std::expected<void, std::string>();
    }
    asio::awaitable<std::expected<std::optional<std::string>, std::string>> read(std::string) const override {
        co_await pause();
        co_return std::optional<std::string>("kept-pw");
    }
    asio::awaitable<std::expected<void, std::string>> erase(std::string) const override {
        co_await pause();
        co_return std::expected<void, std::string>();
    }

    int jobs() const { return jobs_.load(); }

private:
    asio::awaitable<void> pause() const {
        ++jobs_;
        asio::steady_timer timer(co_await asio::this_coro::executor, delay_);
        co_await timer.async_wait(asio::use_awaitable);
    }

    std::chrono::milliseconds delay_;
    mutable std::atomic<int> jobs_{0};
};

struct Answers {
    std::expected<void, std::string> saved;
    std::optional<std::string> read;
    std::expected<void, std::string> forgotten;
};

Answers ask_all(rt::Runtime& runtime, const Vault& store, std::chrono::milliseconds limit) {
    return {runtime.block_on(save_remembered_password(store, "a@example.com", "s3cret-pw-91", limit)),
            runtime.block_on(read_remembered_password(store, "a@example.com", limit)),
            runtime.block_on(forget_remembered_password(store, "a@example.com", limit))};
}

TEST(RememberedPasswordLimit, AStoreThatAnswersLateOrNeverGivesAClearAnswerAtOnce) {
    const std::string not_remembered = "password not remembered: " + std::string(kStoreNoAnswer);
    const std::string not_forgotten = "password not forgotten: " + std::string(kStoreNoAnswer);
    for (const auto delay : {std::chrono::milliseconds(1h), 400ms}) {
        SCOPED_TRACE(delay.count());
        rt::Runtime runtime;
        auto store = std::make_shared<SlowStore>(delay);
        velq::test::LogCapture log("velquarrine_dero_lib::commands");
        const Answers answers = ask_all(runtime, store, 50ms);
        ASSERT_FALSE(answers.saved);
        EXPECT_EQ(not_remembered, answers.saved.error());
        EXPECT_EQ(std::nullopt, answers.read);
        ASSERT_FALSE(answers.forgotten);
        EXPECT_EQ(not_forgotten, answers.forgotten.error());
        // One job each, queued behind the hung ones as a real store queues them, and the erase
        // that takes back the save which ran out of time.
        EXPECT_EQ(4, store->jobs());
        EXPECT_EQ(3u, log.lines().size()) << log.text();
        EXPECT_EQ(std::string::npos, log.text().find("s3cret-pw-91")) << log.text();
        // Late answers find nobody waiting; the runtime goes with their tasks.
        std::this_thread::sleep_for(delay < 1s ? delay : 0ms);
    }
}

TEST(RememberedPasswordLimit, AnswersWithinTheLimitPassThrough) {
    rt::Runtime runtime;
    auto store = std::make_shared<SlowStore>(1ms);
    const Answers answers = ask_all(runtime, store, 5s);
    EXPECT_TRUE(answers.saved) << answers.saved.error();
    EXPECT_EQ(std::optional<std::string>("kept-pw"), answers.read);
    EXPECT_TRUE(answers.forgotten) << answers.forgotten.error();
}

// A store of entries that runs its jobs one at a time in the order they were handed in, as
// the real one does; every write takes `write_time`.
class QueuedStore final : public shell::SecretStore {
public:
    explicit QueuedStore(std::chrono::milliseconds write_time) : write_time_(write_time) {}

    asio::awaitable<std::expected<void, std::string>> store(std::string account, std::string secret) const override {
        co_await queue("store");
        asio::steady_timer timer(co_await asio::this_coro::executor, write_time_);
        co_await timer.async_wait(asio::use_awaitable);
        finish([&] { entries_[account] = secret; });
        co_return std::expected<void, std::string>();
    }
    asio::awaitable<std::expected<std::optional<std::string>, std::string>> read(std::string account) const override {
        co_await queue("read");
        std::optional<std::string> found;
        finish([&] {
            if (auto it = entries_.find(account); it != entries_.end()) found = it->second;
        });
        co_return found;
    }
    asio::awaitable<std::expected<void, std::string>> erase(std::string account) const override {
        co_await queue("erase");
        finish([&] { entries_.erase(account); });
        co_return std::expected<void, std::string>();
    }

    // The jobs handed in so far, by kind, in order; and how many have ended.
    std::vector<std::string> jobs() const {
        std::lock_guard lock(mutex_);
        return jobs_;
    }
    int finished() const {
        std::lock_guard lock(mutex_);
        return serving_;
    }
    std::map<std::string, std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    // Takes the next turn and waits for it.
    asio::awaitable<void> queue(const char* kind) const {
        int turn = 0;
        {
            std::lock_guard lock(mutex_);
            turn = static_cast<int>(jobs_.size());
            jobs_.emplace_back(kind);
        }
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (serving_ == turn) co_return;
            }
            timer.expires_after(1ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    template <class F>
    void finish(F change) const {
        std::lock_guard lock(mutex_);
        change();
        ++serving_;
    }

    std::chrono::milliseconds write_time_;
    mutable std::mutex mutex_;
    mutable std::vector<std::string> jobs_;
    mutable int serving_ = 0;
    mutable std::map<std::string, std::string> entries_;
};

// Waits (the runtime's threads working) until `done` holds; the minute only ends a hang.
template <class F>
bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A write that lands after the save answered "not remembered" is taken back by the erase queued
// behind it at once; a save asked for while that write still runs keeps its own password.
TEST(RememberedPasswordLimit, AWriteThatLandsAfterNotRememberedLeavesNothing) {
    rt::Runtime runtime;
    auto store = std::make_shared<QueuedStore>(500ms);
    velq::test::LogCapture log("velquarrine_dero_lib::commands");
    const std::string not_remembered = "password not remembered: " + std::string(kStoreNoAnswer);

    auto saved = runtime.block_on(save_remembered_password(store, "a@example.com", "late-pw-17", 50ms));
    ASSERT_FALSE(saved);
    EXPECT_EQ(not_remembered, saved.error());
    // The erase is queued while the write still runs, not after it ends.
    ASSERT_TRUE(eventually([&] { return store->jobs().size() == 2; }));
    EXPECT_EQ(0, store->finished());
    EXPECT_EQ((std::vector<std::string>{"store", "erase"}), store->jobs());
    ASSERT_TRUE(eventually([&] { return store->finished() == 2; }));
    EXPECT_TRUE(store->entries().empty());

    saved = runtime.block_on(save_remembered_password(store, "b@example.com", "late-pw-18", 50ms));
    ASSERT_FALSE(saved);
    ASSERT_TRUE(eventually([&] { return store->jobs().size() == 4; }));
    auto again = runtime.block_on(save_remembered_password(store, "b@example.com", "kept-pw-19", 5s));
    EXPECT_TRUE(again) << again.error();
    EXPECT_EQ((std::vector<std::string>{"store", "erase", "store", "erase", "store"}), store->jobs());
    EXPECT_EQ((std::map<std::string, std::string>{{"b@example.com", "kept-pw-19"}}), store->entries());
    EXPECT_EQ(std::string::npos, log.text().find("-pw-1")) << log.text();
}

}  // namespace
}  // namespace velq::commands
