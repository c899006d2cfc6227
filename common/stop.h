// Asking work to stop: the shape of std::stop_source, std::stop_token and std::stop_callback,
// which the standard libraries of Apple's toolchain and of Debian's clang do not offer yet (the
// thread that goes with them is in joining_thread.h). A source is asked once and stays asked; its
// tokens see that; callbacks registered on a token run once, on the thread that asks (or at once
// when it was asked already).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace quillmere {

namespace detail {

struct StopState {
    std::atomic<bool> stopped{false};
    std::mutex lock;  // guards callbacks and their running
    std::list<std::function<void()>> callbacks;
};

}  // namespace detail

class StopToken {
public:
    StopToken() = default;  // never stops
    bool stop_requested() const noexcept {
        return state_ && state_->stopped.load(std::memory_order_acquire);
    }

private:
    friend class StopSource;
    friend class StopCallback;
    explicit StopToken(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::StopState> state_;
};

class StopSource {
public:
    StopSource() : state_(std::make_shared<detail::StopState>()) {}

    StopToken get_token() const { return StopToken(state_); }
    bool stop_requested() const noexcept { return state_->stopped.load(std::memory_order_acquire); }

    // True for the call that asked first; that call runs the registered callbacks.
    bool request_stop() const {
        std::list<std::function<void()>> callbacks;
        {
            std::lock_guard guard(state_->lock);
            if (state_->stopped.exchange(true, std::memory_order_acq_rel)) return false;
            callbacks.swap(state_->callbacks);
        }
        for (auto& callback : callbacks) callback();
        return true;
    }

private:
    std::shared_ptr<detail::StopState> state_;
};

// Runs `callback` once when the token's source is asked to stop, or at once when it was already;
// never after the callback object is gone (a callback running on another thread is not waited
// for, so it must only touch what outlives the asking).
class StopCallback {
public:
    StopCallback(const StopToken& token, std::function<void()> callback) : state_(token.state_) {
        if (!state_) return;
        {
            std::lock_guard guard(state_->lock);
            if (!state_->stopped.load(std::memory_order_acquire)) {
                state_->callbacks.push_back(std::move(callback));
                entry_ = std::prev(state_->callbacks.end());
                registered_ = true;
                return;
            }
        }
        callback();
    }
    ~StopCallback() {
        if (!registered_) return;
        std::lock_guard guard(state_->lock);
        // Once asked, the list was handed to the asking thread; nothing of ours is left in it.
        if (!state_->stopped.load(std::memory_order_acquire)) state_->callbacks.erase(entry_);
    }
    StopCallback(const StopCallback&) = delete;
    StopCallback& operator=(const StopCallback&) = delete;

private:
    std::shared_ptr<detail::StopState> state_;
    std::list<std::function<void()>>::iterator entry_;
    bool registered_ = false;
};

// Waits on `condition` with `lock` (a lock of `mutex`) held until `done` holds or `stop` is asked;
// false when the stop came first. The stop wakes the wait: the callback takes `mutex` before it
// notifies, so the wake-up cannot fall between the look at the stop and the wait. Whoever asks
// the stop must not hold `mutex`.
template <typename Lock, typename Predicate>
bool wait_until_stopped(std::condition_variable_any& condition, Lock& lock, std::mutex& mutex, const StopToken& stop,
                        Predicate done) {
    if (done()) return true;
    if (stop.stop_requested()) return false;
    StopCallback wake(stop, [&condition, &mutex] {
        { std::lock_guard hold(mutex); }
        condition.notify_all();
    });
    while (!done()) {
        if (stop.stop_requested()) return false;
        condition.wait(lock);
    }
    return true;
}

}  // namespace quillmere
