// Threads for request handlers. A handler may be slow (probing files, touching a network drive),
// so a new thread starts whenever every thread is busy, up to a bound; idle threads end after a
// while. No handler ever waits for another one to finish while the bound is not reached.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <thread>

#include "common/joining_thread.h"
#include "common/stop.h"
#include "common/thread_annotations.h"

namespace quillmere {

class TaskPool {
public:
    explicit TaskPool(std::size_t max_threads, std::chrono::milliseconds idle_end = std::chrono::seconds(30));
    // Waits for the tasks that are running; tasks not yet started are dropped.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void post(std::function<void()> task) EXCLUDES(lock_);

    std::size_t threads() const EXCLUDES(lock_);

private:
    struct Worker {
        JoiningThread thread;
        bool ended = false;  // under lock_: the thread has left its loop and is about to end
    };
    // Waits on the condition through a std::unique_lock, which the analysis cannot follow.
    void work(Worker& self) NO_THREAD_SAFETY_ANALYSIS;

    const std::size_t max_threads_;
    const std::chrono::milliseconds idle_end_;
    mutable Mutex lock_;
    std::condition_variable_any wake_;
    std::deque<std::function<void()>> tasks_ GUARDED_BY(lock_);
    // Every thread is owned here; one that ended when idle is joined by the next post.
    std::list<Worker> workers_ GUARDED_BY(lock_);
    std::size_t threads_ GUARDED_BY(lock_) = 0;  // threads still in their loop
    std::size_t idle_ GUARDED_BY(lock_) = 0;
    bool stopping_ GUARDED_BY(lock_) = false;
};

}  // namespace quillmere
