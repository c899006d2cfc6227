// The job queue: the one owner of every queued job. Requests and the worker change it only
// through its operations, each one holding its lock for the change alone, and read it through
// copies. Every job carries its own control (stop token, pause gate, progress), made with the job
// under the lock and never reset, so a remove meant for one job can never reach another and is
// never lost, however it falls against the worker's start of that job.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/stop.h"
#include "common/thread_annotations.h"
#include "server/state/job_state.h"
#include "engine/job.h"
#include "engine/progress.h"
#include "engine/settings.h"

namespace quillmere {

// A job's own switches and progress, shared by the queue, the worker and the status.
struct JobControl {
    StopSource stop;
    PauseGate pause;
    Progress progress;
};

struct QueueItem {
    std::filesystem::path input;
    std::filesystem::path output;
    // The target folder the job was queued for: its output is written beneath it, never through
    // a link, whatever the target is by the time the job runs.
    std::filesystem::path beneath;
    std::string path;     // the source as text, for the page's cover request
    std::string title;    // TITLE tag, else the file name without extension
    std::string artist;
    std::string album;
    std::string target;   // label of what the job produces
    std::string message;  // the last remark about the job
    Settings settings;    // as they were when the job was queued
    CheckedSettings checked;  // what their check made of the target and gain texts
    std::uint64_t id = 0;
    double seconds = 0;   // length of the music; 0 when unknown
    double elapsed = 0;   // computing time once done
    JobState state = JobState::Waiting;
    std::shared_ptr<JobControl> control;  // made by the queue when the item is added
};

// What the remove of one job did.
enum class Removal { Removed, Cancelling, NotFound };

class JobQueue {
public:
    // Appends each item whose output no waiting or running item has already; gives each an id and
    // a fresh control. Returns how many were added.
    std::size_t add(std::vector<QueueItem> items) EXCLUDES(lock_);

    // Waits for the first waiting item while quiet mode is off, marks it running and returns a
    // copy; nothing once `stop` is requested.
    std::optional<QueueItem> pick(const StopToken& stop) EXCLUDES(lock_);

    // A running item is asked to stop (it leaves the queue once the engine has stopped); any
    // other item with that id is removed.
    Removal remove(std::uint64_t id) EXCLUDES(lock_);

    // Runs `change` on item `id` under the lock, when it is still there; `change` must do no I/O.
    void update(std::uint64_t id, const std::function<void(QueueItem&)>& change) EXCLUDES(lock_);
    // Removes item `id` (a cancelled job).
    void drop(std::uint64_t id) EXCLUDES(lock_);
    // Removes every finished item (done, failed, already present).
    void clear_finished() EXCLUDES(lock_);
    // Whether item `id` is in the queue with its stop not requested.
    bool wanted(std::uint64_t id) const EXCLUDES(lock_);

    // Quiet mode: no new job starts and the running one is held at its next checkpoint.
    void set_quiet(bool on) EXCLUDES(lock_);
    bool quiet() const EXCLUDES(lock_);

    // Copies of every item, in the order they were added.
    std::vector<QueueItem> items() const EXCLUDES(lock_);

    // Asks the running job to stop and every waiting pick to return (the service is ending).
    void stop_running() EXCLUDES(lock_);

private:
    mutable Mutex lock_;
    std::condition_variable_any wake_;
    std::vector<QueueItem> items_ GUARDED_BY(lock_);
    std::uint64_t next_id_ GUARDED_BY(lock_) = 1;
    bool quiet_ GUARDED_BY(lock_) = false;
};

}  // namespace quillmere
