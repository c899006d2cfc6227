// Stop sources, tokens, callbacks and joined threads: a stop is asked once and seen by every
// token, callbacks run exactly once (or never, once gone), a wait ends on a stop from another
// thread, and a joined thread is asked to stop and waited for when it goes.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "common/joining_thread.h"
#include "common/joining_thread.h"
#include "common/stop.h"

namespace quillmere {
namespace {

TEST(Stop, ASourceIsAskedOnceAndEveryTokenSeesIt) {
    const StopToken none;
    EXPECT_FALSE(none.stop_requested()) << "a token without a source never stops";

    StopSource source;
    const StopToken token = source.get_token();
    int runs = 0;
    StopCallback counted(token, [&] { ++runs; });
    std::optional<StopCallback> gone;
    gone.emplace(token, [] { ADD_FAILURE() << "a callback that is gone ran"; });
    gone.reset();

    EXPECT_FALSE(token.stop_requested());
    EXPECT_TRUE(source.request_stop());
    EXPECT_FALSE(source.request_stop()) << "only the first ask counts";
    EXPECT_TRUE(token.stop_requested());
    EXPECT_TRUE(source.get_token().stop_requested());
    EXPECT_EQ(runs, 1);

    bool late = false;
    StopCallback after(token, [&] { late = true; });
    EXPECT_TRUE(late) << "registered after the stop, it runs at once";
}

TEST(Stop, AStopFromAnotherThreadEndsAWait) {
    std::mutex mutex;
    std::condition_variable_any condition;
    StopSource source;
    bool ready = false;  // never set: only the stop can end the wait
    std::atomic<bool> waiting{false};
    std::optional<bool> result;
    std::thread waiter([&] {
        std::unique_lock lock(mutex);
        waiting = true;
        result = wait_until_stopped(condition, lock, mutex, source.get_token(), [&] { return ready; });
    });
    while (!waiting) std::this_thread::yield();
    source.request_stop();
    waiter.join();
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result) << "the stop came first";

    std::unique_lock lock(mutex);
    ready = true;
    EXPECT_TRUE(wait_until_stopped(condition, lock, mutex, source.get_token(), [&] { return ready; }))
        << "a condition that holds wins over a stop";
}

TEST(Stop, AJoiningThreadIsAskedToStopAndJoinedWhenItGoes) {
    std::atomic<bool> ended{false};
    {
        JoiningThread thread([&](const StopToken& stop) {
            while (!stop.stop_requested()) std::this_thread::yield();
            ended = true;
        });
        EXPECT_TRUE(thread.joinable());
    }
    EXPECT_TRUE(ended);

    JoiningThread never_started;
    EXPECT_FALSE(never_started.joinable());
}

}  // namespace
}  // namespace quillmere
