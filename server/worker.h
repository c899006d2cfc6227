// The one worker: converts the queued jobs one after another, in the order they were added, in
// this one process (so a gapless album hands its modulator state from track to track).
#pragma once

#include <atomic>
#include <memory>
#include <thread>

namespace quillmere {

class ServiceState;

class Worker {
public:
    // Starts the worker thread.
    explicit Worker(std::shared_ptr<ServiceState> state);
    // Stops it: a running conversion is cancelled, and the thread is waited for.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

private:
    void run();

    std::shared_ptr<ServiceState> state_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace quillmere
