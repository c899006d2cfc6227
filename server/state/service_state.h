// The one record every thread of the service shares. It holds the owners of the shared state,
// each with its own lock, held only to copy or change: the setup and the sound settings (here),
// the job queue, the log, the copy and RAM-disk boards, the cover cache, the search index, the
// ETA samples, and the background threads. Lock order: the save lock before the setup and
// settings locks; every other lock is taken alone.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/platform.h"
#include "common/thread_annotations.h"
#include "engine/settings.h"
#include "server/state/background.h"
#include "server/state/boards.h"
#include "server/state/job_queue.h"
#include "server/state/setup_record.h"

namespace quillmere {

class ServiceState {
public:
    // Without a platform the system's own serves.
    ServiceState(std::filesystem::path setup_path, std::string host_name, SetupState setup, Settings settings,
                 bool can_quit, std::shared_ptr<const platform::Platform> platform = {});
    // Stops and joins the background threads before any member they use is gone.
    ~ServiceState();
    ServiceState(const ServiceState&) = delete;
    ServiceState& operator=(const ServiceState&) = delete;

    const std::filesystem::path setup_path;
    const std::string host_name;
    const bool can_quit;  // bundle mode: the quit request is allowed
    // The operating system's tools: memory figures and RAM disks.
    const std::shared_ptr<const platform::Platform> platform;

    // Setup (reader-writer lock). The accessors copy under the reader side.
    SetupState setup_state() const EXCLUDES(setup_lock_);
    void replace_setup_state(SetupState state) EXCLUDES(setup_lock_);
    // Runs `change` on the setup under the writer side and returns a copy of the result.
    SetupState change_setup_state(const std::function<void(SetupState&)>& change) EXCLUDES(setup_lock_);
    std::vector<std::filesystem::path> libraries() const EXCLUDES(setup_lock_);
    std::filesystem::path output_folder() const;   // throws when there is none
    std::filesystem::path archive_folder() const;  // throws when there is none

    // Held around every change that is saved to the setup file, from reading what is current to
    // installing what was written, so that saves never interleave and the file always holds a
    // state the service had.
    Mutex save_lock;

    // Current sound settings (own lock): the only authority while the service runs.
    Settings current_settings() const EXCLUDES(settings_lock_);
    void set_current_settings(const Settings& settings) EXCLUDES(settings_lock_);

    // The one logging call: standard output and the ring of recent lines.
    void service_log(const std::string& line) { log.line(line); }

    // Asks the service to end as SIGTERM does; set by start-up (the quit request calls it).
    void request_shutdown() const;
    void on_shutdown_request(std::function<void()> shutdown) EXCLUDES(shutdown_lock_);

    ServiceLog log;
    JobQueue queue;
    CopyBoard copies;
    RamDiskBoard ramdisks;
    CoverCache covers;
    SearchIndex search;
    EtaBoard eta;

private:
    // The setup's `folder`, or Error(missing()) when none is set.
    std::filesystem::path required_folder(std::optional<std::filesystem::path> SetupState::*folder,
                                          std::string (*missing)()) const;

    mutable SharedMutex setup_lock_;
    SetupState setup_ GUARDED_BY(setup_lock_);
    mutable Mutex settings_lock_;
    Settings settings_ GUARDED_BY(settings_lock_);
    mutable Mutex shutdown_lock_;
    std::function<void()> shutdown_ GUARDED_BY(shutdown_lock_);

public:
    // Last: its threads use the members above, so it is stopped (in the destructor) and destroyed
    // before them.
    Background background;
};

}  // namespace quillmere
