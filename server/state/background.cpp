/*
 * Owns each background thread as a list node that the thread marks done under the shared lock;
 * each start reaps the nodes already done, and shutdown takes the whole list out and joins it.
 */
#include "server/state/background.h"
#include "common/stop.h"

#include "common/error.h"

namespace quillmere {

void Background::start(std::function<void(StopToken)> work) {
    std::list<Task> finished;  // joined outside the lock: each is at its end already
    MutexLock guard(lock_);
    if (stopping_) throw Error("the service is ending");
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), tasks_, it);
        it = next;
    }
    Task& task = tasks_.emplace_back();
    // Capturing the task by reference holds up because list nodes stay put when others are spliced
    // out or the list is swapped.
    auto mark_done = [this, &task]() {
        MutexLock hold(lock_);
        task.done = true;
    };
    try {
        task.thread.start([work = std::move(work), mark_done](const StopToken& stop) {
            try {
                work(stop);
            } catch (...) {
                // The work reports its own failures; nothing may escape a thread.
            }
            mark_done();
        });
    } catch (...) {
        tasks_.pop_back();
        throw;
    }
}

void Background::stop_and_join() {
    std::list<Task> tasks;
    {
        MutexLock guard(lock_);
        stopping_ = true;
        tasks.swap(tasks_);
    }
    for (Task& task : tasks) task.thread.request_stop();
    for (Task& task : tasks)
        if (task.thread.joinable()) task.thread.join();
}

}  // namespace quillmere
