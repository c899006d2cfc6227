#include "server/task_pool.h"

#include <thread>

namespace quillmere {

TaskPool::TaskPool(std::size_t max_threads, std::chrono::milliseconds idle_end)
    : max_threads_(max_threads), idle_end_(idle_end) {}

TaskPool::~TaskPool() {
    std::unique_lock guard(lock_);
    stopping_ = true;
    tasks_.clear();
    wake_.notify_all();
    ended_.wait(guard, [&] { return threads_ == 0; });
}

void TaskPool::post(std::function<void()> task) {
    std::lock_guard guard(lock_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
    if (idle_ >= tasks_.size() || threads_ >= max_threads_) {
        wake_.notify_one();
        return;
    }
    ++threads_;
    // Detached: a thread that ends when idle cannot be joined by anyone; the destructor waits
    // for the count to reach zero instead.
    std::thread([this] { work(); }).detach();
}

std::size_t TaskPool::threads() const {
    std::lock_guard guard(lock_);
    return threads_;
}

void TaskPool::work() {
    std::unique_lock guard(lock_);
    while (true) {
        ++idle_;
        bool woke = wake_.wait_for(guard, idle_end_, [&] { return stopping_ || !tasks_.empty(); });
        --idle_;
        if (stopping_ || !woke) break;
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        guard.unlock();
        task();
        task = nullptr;  // what the task holds is released outside the lock
        guard.lock();
    }
    --threads_;
    // Notified under the lock: the destructor cannot return (and free the condition variable)
    // before this thread has let go of the lock.
    ended_.notify_all();
}

}  // namespace quillmere
