// The one record every thread of the service shares. Each lock guards one thing and is held only
// to copy or change it. Lock order: the queue lock before the log lock, never the reverse; the
// save lock before the setup, settings and log locks; every other lock is taken alone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/progress.h"
#include "common/platform/platform.h"
#include "engine/settings.h"
#include "server/setup.h"

namespace quillmere {

// The service log keeps this many of its most recent lines.
constexpr std::size_t service_log_capacity = 200;
// The status shows this many of them.
constexpr std::size_t status_log_lines = 30;

// What became of a queued job; the status spells each state by its German name.
enum class JobState : std::uint8_t { Waiting = 0, Running = 1, Done = 2, Failed = 3, Present = 4 };

const char* state_name(JobState state);  // "wartet", "laeuft", "fertig", "fehler", "vorhanden"

struct QueueItem {
    std::filesystem::path input;
    std::filesystem::path output;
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
    bool cancel_requested = false;  // removed by the user while running
};

// The queue in the order items were added; finished items stay until removed.
struct JobQueue {
    std::vector<QueueItem> items;
};

// The samples the remaining time of the running stage is estimated from.
struct EtaSamples {
    std::string stage;
    std::deque<std::pair<std::chrono::steady_clock::time_point, double>> samples;
};

// The one save or load between the output folder and the archive that runs or ran last; the page
// shows it until the next one starts.
struct CopyStatus {
    std::string state;        // "laeuft" while copying, then "fertig" or "fehler"
    std::string text;         // the label while copying, then the final text
    std::uint64_t done = 0;   // bytes copied (or found complete already) so far
    std::uint64_t total = 0;  // bytes of everything being copied
};

// A cover as the page gets it: the image bytes and their media type.
struct Cover {
    std::string bytes;
    std::string content_type;  // "image/jpeg" or "image/png"
};

// Covers found so far by checked path; nothing marks a path known to have no cover.
using CoverCache = std::map<std::filesystem::path, std::optional<Cover>>;
// The cache is emptied when it holds more than this many entries and a new one arrives.
constexpr std::size_t cover_cache_capacity = 2000;

// One folder of the library as the search sees it.
struct SearchEntry {
    std::string name;  // the folder's own name, lower-cased
    std::string path;  // the whole path as text
};

// The folders below the libraries in the order the builder found them.
struct SearchIndex {
    std::vector<SearchEntry> entries;
    bool ready = false;  // the last build completed
};

// The last RAM-disk job: creating or removing one takes the system's tools seconds, so it runs in
// a thread of its own and the page polls this record.
struct RamDiskJob {
    std::string kind;     // "anlegen" (create) or "entfernen" (remove)
    std::string state;    // "laeuft", "fertig" or "fehler"
    std::string message;  // in the language of the moment it was written
    std::filesystem::path path;  // mount point of the disk concerned
};

// Owned through std::shared_ptr: background threads (RAM-disk jobs, archive copies) keep it alive
// as long as they run.
class ServiceState : public std::enable_shared_from_this<ServiceState> {
public:
    // Without a platform the system's own serves.
    ServiceState(std::filesystem::path setup_path, std::string host_name, SetupState setup, Settings settings,
                 bool can_quit, std::shared_ptr<const platform::Platform> platform = {});

    const std::filesystem::path setup_path;
    const std::string host_name;
    const bool can_quit;  // bundle mode: the quit request is allowed
    // The operating system's tools: memory figures and RAM disks.
    const std::shared_ptr<const platform::Platform> platform;

    // Setup (reader-writer lock). The accessors copy under the reader side.
    SetupState setup_state() const;
    void replace_setup_state(SetupState state);
    // Runs `change` on the setup under the writer side and returns a copy of the result.
    template <typename F>
    SetupState change_setup_state(F&& change) {
        std::unique_lock lock(setup_lock_);
        change(setup_);
        return setup_;
    }
    std::vector<std::filesystem::path> libraries() const;
    std::filesystem::path output_folder() const;   // throws when there is none
    std::filesystem::path archive_folder() const;  // throws when there is none

    // Held around every change that is saved to the setup file, from reading what is current to
    // installing what was written, so that saves never interleave and the file always holds a
    // state the service had.
    std::mutex save_lock;

    // Current sound settings (own lock): the only authority while the service runs.
    Settings current_settings() const;
    void set_current_settings(const Settings& settings);

    // The one logging call: standard output and the ring of recent lines.
    void service_log(const std::string& line);
    std::vector<std::string> log_lines() const;
    // The newest `count` lines, oldest first.
    std::vector<std::string> last_log_lines(std::size_t count) const;

    // Covers (own lock, never held while files are read). A cached answer for `path`: the
    // outer optional is empty when the path was not looked at yet.
    std::optional<std::optional<Cover>> cached_cover(const std::filesystem::path& path) const;
    // Stores what the search found; a full cache is emptied first.
    void store_cover(const std::filesystem::path& path, std::optional<Cover> cover);
    void clear_cover_cache();
    // Forgets the covers of `folder` and everything below it (files deleted or replaced there).
    void forget_covers_below(const std::filesystem::path& folder);

    // Starts a new build of the search index in a thread of its own; a build still running stops
    // at its next folder and adds nothing more.
    void rebuild_search_index();

    std::mutex queue_lock;
    std::condition_variable queue_wake;
    JobQueue queue;
    std::atomic<std::uint64_t> next_job_id{1};
    Progress progress;
    std::mutex eta_lock;
    EtaSamples eta_samples;
    std::atomic<bool> quiet{false};
    std::mutex copy_lock;
    std::optional<CopyStatus> copy_status;  // under copy_lock; none before the first copy
    std::mutex search_lock;
    SearchIndex search_index;  // under search_lock
    // Incremented by each new build; a build whose number is no longer current stops.
    std::atomic<std::uint64_t> search_generation{0};
    std::mutex ramdisk_lock;
    std::optional<RamDiskJob> ramdisk_job;  // under ramdisk_lock; none before the first job

private:
    // The setup's `folder`, or Error(missing()) when none is set.
    std::filesystem::path required_folder(std::optional<std::filesystem::path> SetupState::*folder,
                                          std::string (*missing)()) const;

    mutable std::shared_mutex setup_lock_;
    SetupState setup_;
    mutable std::mutex settings_lock_;
    Settings settings_;
    mutable std::mutex log_lock_;
    std::deque<std::string> log_;
    mutable std::mutex cover_lock_;
    CoverCache cover_cache_;
};

}  // namespace quillmere
