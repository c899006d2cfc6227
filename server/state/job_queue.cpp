/*
 * Keeps the jobs in the order added, under one lock, and wakes sleeping workers through one
 * condition variable. add skips duplicates by output, and pick hands a worker a copy of the first
 * waiting job and marks it running. Each item's shared JobControl lets remove, quiet mode and
 * stop_running reach a worker that holds such a copy.
 */
#include "server/state/job_queue.h"
#include "common/stop.h"

#include <algorithm>

namespace quillmere {

namespace {

// Waiting and Running count as active; Done, Failed and Present count as finished.
bool is_active(JobState state) { return state == JobState::Waiting || state == JobState::Running; }

bool is_finished(JobState state) { return !is_active(state); }

}  // namespace

std::size_t JobQueue::add(std::vector<QueueItem> items) {
    std::size_t added = 0;
    {
        MutexLock guard(lock_);
        for (QueueItem& item : items) {
            // Items added earlier in the same call count too, so of two new items with one output
            // only the first is queued; a finished job with that output does not block it.
            const bool queued = std::any_of(items_.begin(), items_.end(), [&](const QueueItem& other) {
                return is_active(other.state) && other.output == item.output;
            });
            if (queued) continue;
            item.id = next_id_++;
            item.state = JobState::Waiting;
            item.control = std::make_shared<JobControl>();
            items_.push_back(std::move(item));
            ++added;
        }
    }
    wake_.notify_all();
    return added;
}

std::optional<QueueItem> JobQueue::pick(const StopToken& stop) {
    MutexLock guard(lock_);
    // In quiet mode nothing counts as waiting, so workers keep sleeping until set_quiet turns it
    // off and wakes them.
    auto first_waiting = [&]() NO_THREAD_SAFETY_ANALYSIS {
        return quiet_ ? items_.end()
                      : std::find_if(items_.begin(), items_.end(),
                                     [](const QueueItem& item) { return item.state == JobState::Waiting; });
    };
    if (!guard.wait(wake_, stop, [&]() NO_THREAD_SAFETY_ANALYSIS { return first_waiting() != items_.end(); }))
        return std::nullopt;
    auto it = first_waiting();
    it->state = JobState::Running;
    return *it;
}

Removal JobQueue::remove(std::uint64_t id) {
    MutexLock guard(lock_);
    for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (it->id != id) continue;
        // A running job stays listed; only its stop is requested, and the worker holding the copy
        // sees it.
        if (it->state == JobState::Running) {
            it->control->stop.request_stop();
            return Removal::Cancelling;
        }
        // A waiting job is stopped too: a worker that copied it just now sees the stop.
        it->control->stop.request_stop();
        items_.erase(it);
        return Removal::Removed;
    }
    return Removal::NotFound;
}

void JobQueue::update(std::uint64_t id, const std::function<void(QueueItem&)>& change) {
    MutexLock guard(lock_);
    for (auto& item : items_)
        if (item.id == id) return change(item);
}

void JobQueue::drop(std::uint64_t id) {
    MutexLock guard(lock_);
    std::erase_if(items_, [&](const QueueItem& item) { return item.id == id; });
}

void JobQueue::clear_finished() {
    MutexLock guard(lock_);
    std::erase_if(items_, [](const QueueItem& item) { return is_finished(item.state); });
}

bool JobQueue::wanted(std::uint64_t id) const {
    MutexLock guard(lock_);
    // False for an unknown id, for a removed one and for one whose stop was requested.
    return std::any_of(items_.begin(), items_.end(), [&](const QueueItem& item) {
        return item.id == id && !item.control->stop.stop_requested();
    });
}

void JobQueue::set_quiet(bool on) {
    {
        MutexLock guard(lock_);
        quiet_ = on;
        for (auto& item : items_) {
            if (item.state != JobState::Running) continue;
            // Only running jobs are paused or resumed; waiting ones are held back by pick's quiet
            // check.
            if (on)
                item.control->pause.close();
            else
                item.control->pause.open();
        }
    }
    wake_.notify_all();
}

bool JobQueue::quiet() const {
    MutexLock guard(lock_);
    return quiet_;
}

std::vector<QueueItem> JobQueue::items() const {
    MutexLock guard(lock_);
    return items_;
}

void JobQueue::stop_running() {
    {
        MutexLock guard(lock_);
        for (auto& item : items_)
            if (item.state == JobState::Running) item.control->stop.request_stop();
    }
    wake_.notify_all();
}

}  // namespace quillmere
