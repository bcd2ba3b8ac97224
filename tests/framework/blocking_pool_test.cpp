// The blocking pool starts threads as jobs arrive, up to its limit, so jobs that wait on each
// other (or on slow peers) all run at once; beyond the limit they queue.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/eventually.hpp"
#include "framework/runtime/runtime.hpp"

namespace velq::rt {
namespace {

using namespace std::chrono_literals;

// Jobs that each wait until `needed` of them are running at the same time, or give up `limit`
// after `room` of them have: those the pool has room for are all there first, however slowly a
// loaded machine brings them (the minute only ends a hang).
struct Rendezvous {
    std::mutex mutex;
    std::condition_variable cv;
    int room = 0;
    int running = 0;
    int most = 0;

    bool meet(int needed, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        ++running;
        most = std::max(most, running);
        cv.notify_all();
        cv.wait_for(lock, std::chrono::minutes(1), [&] { return most >= std::min(room, needed); });
        const bool met = cv.wait_for(lock, limit, [&] { return most >= needed; });
        --running;
        return met;
    }
};

// Parameters, not lambda captures: they live in the coroutine's own frame.
asio::awaitable<bool> meet_on_pool(Rendezvous* meeting, int needed, std::chrono::milliseconds limit) {
    auto job = [meeting, needed, limit] { return meeting->meet(needed, limit); };
    co_return co_await blocking(std::move(job));
}

asio::awaitable<int> run_jobs(int jobs, int needed, Rendezvous& meeting, std::chrono::milliseconds limit) {
    std::vector<Task<bool>> tasks;
    auto* rt = Runtime::current();
    for (int i = 0; i < jobs; ++i) {
        tasks.push_back(rt->spawn(meet_on_pool(&meeting, needed, limit)));
    }
    int met = 0;
    for (auto& t : tasks) met += co_await t.join() ? 1 : 0;
    co_return met;
}

TEST(BlockingPool, GrowsToRunEveryWaitingJobAtOnceUpToItsLimit) {
    struct Case {
        const char* name;
        std::size_t limit;
        int jobs;
        int met;
        int most;
    };
    for (const Case& c : {Case{"room for all", 64, 40, 40, 40}, Case{"limit of three", 3, 6, 0, 3}}) {
        SCOPED_TRACE(c.name);
        Runtime rt(Runtime::Options{.workers = 2, .blocking_threads = c.limit});
        Rendezvous meeting;
        meeting.room = c.most;
        // Every job waits until all of them run at once; only a pool that grows lets them.
        const int met = rt.block_on(run_jobs(c.jobs, c.jobs, meeting, c.met > 0 ? 60s : 300ms));
        EXPECT_EQ(met, c.met);
        EXPECT_EQ(meeting.most, c.most);
    }
}

TEST(BlockingPool, IdleThreadsLeaveAndNewJobsStillRun) {
    Runtime rt(Runtime::Options{.workers = 2, .blocking_threads = 4, .blocking_keep_alive = 20ms});
    auto once = []() -> asio::awaitable<int> {
        auto job = [] { return 7; };
        co_return co_await blocking(std::move(job));
    };
    const auto threads = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                             std::filesystem::directory_iterator());
    };
    const auto before = threads();
    EXPECT_EQ(rt.block_on(once()), 7);
    // Once the thread has left, the next job gets a new one instead of waiting for it.
    ASSERT_TRUE(test::eventually([&] { return threads() <= before; }));
    EXPECT_EQ(rt.block_on(once()), 7);
    EXPECT_EQ(rt.block_on(once()), 7);
}

}  // namespace
}  // namespace velq::rt
