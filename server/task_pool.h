// Threads for request handlers. A handler may be slow (probing files, touching a network drive),
// so a new thread starts whenever every thread is busy, up to a bound; idle threads end after a
// while. No handler ever waits for another one to finish while the bound is not reached.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace quillmere {

class TaskPool {
public:
    explicit TaskPool(std::size_t max_threads, std::chrono::milliseconds idle_end = std::chrono::seconds(30));
    // Waits for the tasks that are running; tasks not yet started are dropped.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void post(std::function<void()> task);

    std::size_t threads() const;

private:
    void work();

    const std::size_t max_threads_;
    const std::chrono::milliseconds idle_end_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable ended_;
    std::deque<std::function<void()>> tasks_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace quillmere
