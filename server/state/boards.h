// Small owners of the service's shared records: the service log, the copy board, the RAM-disk
// board, the cover cache, the search index and the ETA samples. Each holds its own lock only to
// copy or change its record and hands out copies; none does I/O under its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/thread_annotations.h"
#include "server/state/job_state.h"

namespace quillmere {

// The service log keeps this many of its most recent lines.
constexpr std::size_t service_log_capacity = 200;
// The status shows this many of them.
constexpr std::size_t status_log_lines = 30;

// The one logging call: standard output and the ring of recent lines.
class ServiceLog {
public:
    void line(const std::string& text) EXCLUDES(lock_);
    std::vector<std::string> lines() const EXCLUDES(lock_);
    // The newest `count` lines, oldest first.
    std::vector<std::string> last(std::size_t count) const EXCLUDES(lock_);

private:
    mutable Mutex lock_;
    std::deque<std::string> lines_ GUARDED_BY(lock_);
};

// The one save or load between the output folder and the archive that runs or ran last; the page
// shows it until the next one starts.
struct CopyStatus {
    JobState state = JobState::Running;  // then Done or Failed
    std::string text;         // the label while copying, then the final text
    std::uint64_t done = 0;   // bytes copied (or found complete already) so far
    std::uint64_t total = 0;  // bytes of everything being copied
};

// The last RAM-disk job: creating or removing one takes the system's tools seconds, so it runs in
// a thread of its own and the page polls this record.
struct RamDiskJob {
    std::string kind;     // "anlegen" (create) or "entfernen" (remove)
    JobState state = JobState::Running;  // then Done or Failed
    std::string message;  // in the language of the moment it was written
    std::filesystem::path path;  // mount point of the disk concerned
};

// One record that a background job claims, updates and ends: at most one such job runs at once.
template <typename Record>
class Board {
public:
    // Installs `record` as the running job's unless `running(current)` holds; true when claimed.
    bool claim(Record record, const std::function<bool(const Record&)>& running) EXCLUDES(lock_) {
        MutexLock guard(lock_);
        if (record_ && running(*record_)) return false;
        record_ = std::move(record);
        return true;
    }
    // Changes the record, if there is one.
    void change(const std::function<void(Record&)>& edit) EXCLUDES(lock_) {
        MutexLock guard(lock_);
        if (record_) edit(*record_);
    }
    std::optional<Record> get() const EXCLUDES(lock_) {
        MutexLock guard(lock_);
        return record_;
    }

private:
    mutable Mutex lock_;
    std::optional<Record> record_ GUARDED_BY(lock_);  // none before the first job
};

using CopyBoard = Board<CopyStatus>;
using RamDiskBoard = Board<RamDiskJob>;

// A cover as the page gets it: the image bytes and their media type.
struct Cover {
    std::string bytes;
    std::string content_type;  // "image/jpeg" or "image/png"
};

// The cache is emptied when it holds more than this many entries and a new one arrives.
constexpr std::size_t cover_cache_capacity = 2000;

// Covers found so far by checked path; nothing marks a path known to have no cover.
class CoverCache {
public:
    // The cached answer for `path`: the outer optional is empty when the path was not looked at yet.
    std::optional<std::optional<Cover>> find(const std::filesystem::path& path) const EXCLUDES(lock_);
    // Stores what the search found; a full cache is emptied first.
    void store(const std::filesystem::path& path, std::optional<Cover> cover) EXCLUDES(lock_);
    void clear() EXCLUDES(lock_);
    // Forgets the covers of `folder` and everything below it (files deleted or replaced there).
    void forget_below(const std::filesystem::path& folder) EXCLUDES(lock_);

private:
    mutable Mutex lock_;
    std::map<std::filesystem::path, std::optional<Cover>> covers_ GUARDED_BY(lock_);
};

// One folder of the library as the search sees it.
struct SearchEntry {
    std::string name;  // the folder's own name, lower-cased
    std::string path;  // the whole path as text
};

// The folders below the libraries in the order the builder found them. Each build has a number;
// a build whose number is no longer current adds nothing.
class SearchIndex {
public:
    // Empties the index and returns the new build's number.
    std::uint64_t begin_build() EXCLUDES(lock_);
    bool current(std::uint64_t build) const EXCLUDES(lock_);
    // Appends `entries` when `build` is current; false when it is not.
    bool add(std::uint64_t build, std::vector<SearchEntry>& entries) EXCLUDES(lock_);
    // Appends the last entries and marks the index ready; the entry count, or nothing when `build`
    // is no longer current.
    std::optional<std::size_t> finish(std::uint64_t build, std::vector<SearchEntry>& entries) EXCLUDES(lock_);
    // The paths of the first `limit` entries whose names hold every word, and whether the index is
    // complete.
    std::pair<std::vector<std::string>, bool> find(const std::vector<std::string>& words, std::size_t limit) const
        EXCLUDES(lock_);
    // The folders indexed so far.
    std::size_t size() const EXCLUDES(lock_);

private:
    mutable Mutex lock_;
    std::vector<SearchEntry> entries_ GUARDED_BY(lock_);
    bool ready_ GUARDED_BY(lock_) = false;
    std::uint64_t build_ GUARDED_BY(lock_) = 0;
};

// The fractions of the running stage seen lately, for the remaining-time estimate.
struct EtaSamples {
    std::string stage;
    std::deque<std::pair<std::chrono::steady_clock::time_point, double>> samples;
};

class EtaBoard {
public:
    // Runs `estimate` on the samples under the lock and returns its result.
    std::optional<double> with(const std::function<std::optional<double>(EtaSamples&)>& estimate) EXCLUDES(lock_) {
        MutexLock guard(lock_);
        return estimate(samples_);
    }

private:
    Mutex lock_;
    EtaSamples samples_ GUARDED_BY(lock_);
};

}  // namespace quillmere
