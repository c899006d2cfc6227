// The one worker: converts the queued jobs one after another, in the order they were added, in
// this one process, with one album session of its own (so a gapless album hands its modulator
// state from track to track).
#pragma once

#include <functional>
#include <string_view>
#include <thread>

#include "common/joining_thread.h"
#include "common/stop.h"
#include "engine/job.h"

namespace quillmere {

class ServiceState;

// The points of a job's start, in order; a test can hold the worker at each one.
enum class StartPoint { Picked, OutputChecked, ArchiveChecked, Converting };

class Worker {
public:
    // Called at each start point with the job's id, on the worker's thread.
    using StartHook = std::function<void(StartPoint, std::uint64_t id)>;

    // Starts the worker thread.
    explicit Worker(ServiceState& state, StartHook at_start = {});
    // Stops it: a running conversion is stopped (its partial file removed), and the thread is
    // waited for.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

private:
    void run(const StopToken& stop);

    ServiceState& state_;
    StartHook at_start_;
    AlbumSession albums_;
    JoiningThread thread_;  // last: it uses the members above
};

}  // namespace quillmere
