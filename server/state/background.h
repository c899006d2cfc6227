// The service's background threads (archive copies, RAM-disk jobs, search-index builds), owned in
// one place: each one gets a stop token, and at shutdown every one is asked to stop and joined,
// in the order they were started. Nothing is detached, so nothing outlives the state it uses.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "common/joining_thread.h"
#include "common/stop.h"
#include "common/thread_annotations.h"

namespace quillmere {

class Background {
public:
    Background() = default;
    ~Background() { stop_and_join(); }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // Runs `work` on a thread of its own. Throws Error once the service is ending, or the
    // system's refusal of a thread.
    void start(std::function<void(StopToken)> work) EXCLUDES(lock_);

    // Asks every thread to stop and waits for each; later starts are refused.
    void stop_and_join() EXCLUDES(lock_);

private:
    struct Task {
        JoiningThread thread;
        bool done = false;  // under the Background's lock; the thread is about to end
    };
    Mutex lock_;
    std::list<Task> tasks_ GUARDED_BY(lock_);
    bool stopping_ GUARDED_BY(lock_) = false;
};

}  // namespace quillmere
