// A thread that is asked to stop and joined when it goes: the shape of std::jthread, which the
// standard libraries of Apple's toolchain and of Debian's clang do not offer yet.
#pragma once

#include <thread>
#include <utility>

#include "common/stop.h"

namespace quillmere {

// A thread that is asked to stop and joined when it goes, like std::jthread. The function gets
// the thread's stop token as its first argument.
class JoiningThread {
public:
    JoiningThread() = default;
    template <typename F>
    explicit JoiningThread(F&& work) {
        start(std::forward<F>(work));
    }
    ~JoiningThread() { stop_and_join(); }
    JoiningThread(JoiningThread&&) = delete;
    JoiningThread& operator=(JoiningThread&&) = delete;

    // Starts the thread; once only.
    template <typename F>
    void start(F&& work) {
        thread_ = std::thread([work = std::forward<F>(work), token = stop_.get_token()]() mutable { work(token); });
    }

    void request_stop() { stop_.request_stop(); }
    StopToken get_stop_token() const { return stop_.get_token(); }
    bool joinable() const { return thread_.joinable(); }
    void join() { thread_.join(); }
    void stop_and_join() {
        if (!thread_.joinable()) return;
        stop_.request_stop();
        thread_.join();
    }

private:
    StopSource stop_;  // made before the thread, which takes its token
    std::thread thread_;
};

}  // namespace quillmere
