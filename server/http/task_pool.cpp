#include "server/http/task_pool.h"
#include "common/stop.h"

#include <mutex>

namespace quillmere {

TaskPool::TaskPool(std::size_t max_threads, std::chrono::milliseconds idle_end)
    : max_threads_(max_threads), idle_end_(idle_end) {}

TaskPool::~TaskPool() {
    std::list<Worker> workers;
    {
        MutexLock guard(lock_);
        stopping_ = true;
        tasks_.clear();
        workers.swap(workers_);
    }
    wake_.notify_all();
    // Each thread finishes the task it is running, then sees stopping_ and ends.
    for (Worker& worker : workers) worker.thread.join();
}

void TaskPool::post(std::function<void()> task) {
    std::list<Worker> ended;  // joined outside the lock, after this call's own work
    MutexLock guard(lock_);
    if (stopping_) return;
    for (auto it = workers_.begin(); it != workers_.end();) {
        auto next = std::next(it);
        if (it->ended) ended.splice(ended.end(), workers_, it);
        it = next;
    }
    tasks_.push_back(std::move(task));
    if (idle_ >= tasks_.size() || threads_ >= max_threads_) {
        wake_.notify_one();
        return;
    }
    Worker& worker = workers_.emplace_back();
    try {
        worker.thread.start([this, &worker](const StopToken&) { work(worker); });
    } catch (...) {
        workers_.pop_back();
        // Without a new thread the task waits for a busy one, as at the bound.
        return;
    }
    ++threads_;
}

std::size_t TaskPool::threads() const {
    MutexLock guard(lock_);
    return threads_;
}

void TaskPool::work(Worker& self) {
    std::unique_lock<Mutex> guard(lock_);
    while (true) {
        ++idle_;
        bool woke = wake_.wait_for(guard, idle_end_, [&]() NO_THREAD_SAFETY_ANALYSIS { return stopping_ || !tasks_.empty(); });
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
    self.ended = true;
}

}  // namespace quillmere
