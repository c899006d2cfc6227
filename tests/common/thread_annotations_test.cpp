/*
 * Tests the lock guards over Mutex and SharedMutex by asking a second thread whether it could take
 * the lock at each point. MutexLock is checked across its scope, a manual unlock and lock, and
 * each way of waiting on a condition variable. ReaderLock and WriterLock are checked for what they
 * leave free to others. Each case builds a fresh mutex, so no lock state is carried between cases.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <thread>

#include "common/joining_thread.h"
#include "common/stop.h"
#include "common/thread_annotations.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;

// Whether another thread could take the lock right now (it gives it straight back).
bool free_for_another_thread(Mutex& mutex) {
    // The attempt runs on a fresh thread, so it sees the lock as another thread would rather than
    // as its owner does; get() waits for the answer.
    auto attempt = [&] {
        if (!mutex.try_lock()) return false;
        mutex.unlock();
        return true;
    };
    return std::async(std::launch::async, attempt).get();
}

struct Free {
    bool shared;
    bool exclusive;
};

// The shared lock is given back before trying the exclusive one, so the probe's own reader hold
// can never be what refuses the writer.
Free free_for_another_thread(SharedMutex& mutex) {
    auto attempt = [&] {
        Free free{false, false};
        if (mutex.try_lock_shared()) {
            free.shared = true;
            mutex.unlock_shared();
        }
        if (mutex.try_lock()) {
            free.exclusive = true;
            mutex.unlock();
        }
        return free;
    };
    return std::async(std::launch::async, attempt).get();
}

TEST(MutexLock, HoldsTheLockForItsScopeAndBetweenUnlockAndLockNot) {
    Mutex mutex;
    {
        MutexLock guard(mutex);
        EXPECT_FALSE(free_for_another_thread(mutex));
        // Unlocking in mid-scope must free the lock, and locking again must retake it before the
        // destructor releases it at the closing brace.
        guard.unlock();
        EXPECT_TRUE(free_for_another_thread(mutex));
        guard.lock();
        EXPECT_FALSE(free_for_another_thread(mutex));
    }
    EXPECT_TRUE(free_for_another_thread(mutex));
}

// A job handed over under the lock, the way the job queue hands one to its worker.
struct Handover {
    Mutex lock;
    std::condition_variable wake;
    std::condition_variable_any wake_any;
    int job GUARDED_BY(lock) = 0;
};

// Every way of waiting must give the lock up while it waits (the producer needs it to hand the
// job over, so a wait that kept it would never return) and hold it again when it returns.
TEST(MutexLock, WaitingGivesTheLockUpAndTakesItBack) {
    struct Case {
        const char* name;
        std::function<void(Handover&, MutexLock&)> wait;
    };
    const Case cases[] = {
        {"wait",
         [](Handover& h, MutexLock& guard) { guard.wait(h.wake, [&]() REQUIRES(h.lock) { return h.job != 0; }); }},
        {"wait_for with a predicate",
         [](Handover& h, MutexLock& guard) {
             // With a producer that always sets the job, the hour never runs out and wait_for
             // returns the predicate's true.
             EXPECT_TRUE(guard.wait_for(h.wake, 1h, [&]() REQUIRES(h.lock) { return h.job != 0; }));
         }},
        {"wait_for, looking again",
         [](Handover& h, MutexLock& guard) REQUIRES(h.lock) {
             while (h.job == 0) guard.wait_for(h.wake, 1h);
         }},
        {"condition_variable_any",
         [](Handover& h, MutexLock& guard) { h.wake_any.wait(guard, [&]() REQUIRES(h.lock) { return h.job != 0; }); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Handover h;
        // The guard is taken before the producer starts, so the producer can only set the job once
        // the wait has given the lock up.
        MutexLock guard(h.lock);
        // std::thread: libc++ 14 has no JoiningThread.
        std::thread producer([&] {
            MutexLock producer_guard(h.lock);
            h.job = 7;
            // Both condition variables are notified, so the same producer wakes every case
            // whichever one it waits on.
            h.wake.notify_all();
            h.wake_any.notify_all();
        });
        c.wait(h, guard);
        // Joined before the checks, so the producer holds no lock when the probe runs.
        producer.join();
        EXPECT_EQ(h.job, 7);
        // Once the wait returns, the guard must hold the lock again.
        EXPECT_FALSE(free_for_another_thread(h.lock));
    }
}

TEST(MutexLock, WaitForGivesUpWhenItsTimeRunsOut) {
    Handover h;
    MutexLock guard(h.lock);
    const auto start = std::chrono::steady_clock::now();
    // No producer ever sets the job, so the predicate stays false until the 20 ms run out.
    EXPECT_FALSE(guard.wait_for(h.wake, 20ms, [&]() REQUIRES(h.lock) { return h.job != 0; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    EXPECT_FALSE(free_for_another_thread(h.lock));
}

TEST(SharedMutex, ReadersShareAndAWriterHoldsItAlone) {
    struct Case {
        const char* name;
        std::function<void(SharedMutex&, std::function<void()>)> hold;
        Free expected;
    };
    const Case cases[] = {
        {"no guard", [](SharedMutex&, const std::function<void()>& look) { look(); }, {true, true}},
        {"ReaderLock",
         [](SharedMutex& m, const std::function<void()>& look) {
             ReaderLock guard(m);
             look();
         },
         {true, false}},
        {"WriterLock",
         [](SharedMutex& m, const std::function<void()>& look) {
             WriterLock guard(m);
             look();
         },
         {false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SharedMutex mutex;
        // The look runs while the guard is held; with no guard both kinds stay free, with a
        // ReaderLock only shared, and with a WriterLock neither.
        c.hold(mutex, [&] {
            const Free free = free_for_another_thread(mutex);
            EXPECT_EQ(free.shared, c.expected.shared);
            EXPECT_EQ(free.exclusive, c.expected.exclusive);
        });
        // By now the guard has been destroyed, so both kinds must be free again.
        const Free after = free_for_another_thread(mutex);
        EXPECT_TRUE(after.shared && after.exclusive) << "the guard did not give the lock back";
    }
}

}  // namespace
}  // namespace quillmere
