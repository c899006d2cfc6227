#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>

#include "server/http/task_pool.h"
#include "support/eventually.h"

using namespace std::chrono_literals;

namespace quillmere {
namespace {

TEST(TaskPool, SlowTasksNeverHoldBackOthers) {
    // Ten tasks that can only finish once all ten run at the same time.
    constexpr int tasks = 10;
    std::latch all_running(tasks);
    std::promise<void> done;
    std::atomic<int> finished{0};
    {
        TaskPool pool(64);
        for (int i = 0; i < tasks; ++i)
            pool.post([&] {
                all_running.arrive_and_wait();
                if (++finished == tasks) done.set_value();
            });
        ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    }
    EXPECT_EQ(finished, tasks);
}

TEST(TaskPool, ThreadsAreBoundedReusedAndEndWhenIdle) {
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    std::atomic<int> finished{0};
    TaskPool pool(2, 50ms);
    for (int i = 0; i < 3; ++i)
        pool.post([&] {
            go.wait();
            ++finished;
        });
    EXPECT_EQ(pool.threads(), 2u) << "the third task waits for a free thread";
    release.set_value();
    ASSERT_TRUE(testing::eventually("the three tasks to finish", [&] { return finished == 3; }));
    // Idle threads end after their idle time; a later task starts a thread again.
    ASSERT_TRUE(testing::eventually("the idle threads to end", [&] { return pool.threads() == 0; }));
    std::promise<void> ran;
    pool.post([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

TEST(TaskPool, EndingWaitsForRunningTasksAndDropsWaitingOnes) {
    std::atomic<bool> finished{false}, dropped_ran{false};
    std::promise<void> started;
    {
        TaskPool pool(1);
        pool.post([&] {
            started.set_value();
            // Still running when the pool is ended: nothing tells this task that the pool's
            // destructor has begun to wait for it, so it stays a while to be waited for.
            std::this_thread::sleep_for(50ms);
            finished = true;
        });
        pool.post([&] { dropped_ran = true; });
        started.get_future().wait();
    }
    EXPECT_TRUE(finished);
    EXPECT_FALSE(dropped_ran);
}

}  // namespace
}  // namespace quillmere
