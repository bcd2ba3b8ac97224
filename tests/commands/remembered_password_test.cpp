// The remembered-password commands against stores that answer late or never: each store job
// has a time limit, past which the command answers at once and the job is left behind.
// (The real credential store is exercised in tests/credentials.)

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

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
        // One job each, queued behind the hung ones as a real store queues them.
        EXPECT_EQ(3, store->jobs());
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

}  // namespace
}  // namespace velq::commands
