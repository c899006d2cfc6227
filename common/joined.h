// Threads and other waits that a scope must not outlive: they use the scope's frame, so they are
// joined when it ends, however it ends. Nothing is detached.
#pragma once

#include <exception>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace quillmere {

class Joined {
public:
    // `on_unwind` runs first when the scope is left by an exception, before anything is joined:
    // it tells the threads to stop early, where they would otherwise wait for the failed side.
    explicit Joined(std::function<void()> on_unwind = {}) : on_unwind_(std::move(on_unwind)) {}
    Joined(const Joined&) = delete;
    Joined& operator=(const Joined&) = delete;

    // Joins the threads in the order they were started, then runs the waits. A wait that throws
    // is passed over: the error that ends the scope, if any, is the one to report.
    ~Joined() {
        if (on_unwind_ && std::uncaught_exceptions() > exceptions_) on_unwind_();
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
        for (auto& wait : waits_) {
            try {
                wait();
            } catch (...) {
            }
        }
    }

    void reserve(std::size_t threads) { threads_.reserve(threads); }

    // Runs `work` on a new thread, joined at the end of the scope.
    template <typename Work>
    void start(Work&& work) {
        threads_.emplace_back(std::forward<Work>(work));
    }

    // Calls `wait` at the end of the scope: what waits for work this scope does not start as a
    // thread of its own (a task group's wait()).
    void wait_for(std::function<void()> wait) { waits_.push_back(std::move(wait)); }

private:
    std::function<void()> on_unwind_;
    const int exceptions_ = std::uncaught_exceptions();
    std::vector<std::thread> threads_;
    std::vector<std::function<void()>> waits_;
};

}  // namespace quillmere
