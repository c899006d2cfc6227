#include "engine/job.h"
#include "common/stop.h"

#include "engine/detail/album_tables.h"

namespace quillmere {

void PauseGate::close() {
    std::lock_guard guard(lock_);
    closed_ = true;
}

void PauseGate::open() {
    {
        std::lock_guard guard(lock_);
        closed_ = false;
    }
    opened_.notify_all();
}

bool PauseGate::closed() const {
    std::lock_guard guard(lock_);
    return closed_;
}

void PauseGate::wait(const StopToken& stop) const {
    std::unique_lock guard(lock_);
    if (!closed_) return;
    ++holding_;
    // The stop token's callback wakes the wait, so a stop during a pause ends it at once.
    wait_until_stopped(opened_, guard, lock_, stop, [this] { return !closed_; });
    --holding_;
}

std::size_t PauseGate::holding() const {
    std::lock_guard guard(lock_);
    return holding_;
}

AlbumSession::AlbumSession() : tables_(std::make_unique<Tables>()) {}
AlbumSession::~AlbumSession() = default;

}  // namespace quillmere
