// One conversion's own context, handed to process_file by whoever owns the job: the service's
// queue, or one run of the command-line converter. Nothing of it is shared between jobs, so a
// stop or a pause meant for one job can never reach another, and nothing is ever reset.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>

#include "common/stop.h"
#include "engine/conversion.h"
#include "engine/progress.h"

namespace quillmere {

// Holds the long loops of a job at their next checkpoint while closed (the service's quiet mode).
class PauseGate {
public:
    void close();
    void open();
    bool closed() const;
    // Returns at once while open; while closed, returns once the gate opens or `stop` is requested.
    void wait(const StopToken& stop) const;
    // How many threads wait at the gate now: a pause has taken hold once every working thread
    // of the job is among them.
    std::size_t holding() const;

private:
    mutable std::mutex lock_;
    mutable std::condition_variable_any opened_;
    bool closed_ = false;             // under lock_
    mutable std::size_t holding_ = 0;  // under lock_
};

// The memory gapless albums keep from one track to the next: albums already measured, and the
// modulator states a finished DSF track leaves for the one after it. One session belongs to one
// worker or one run of the converter and is passed in, never found in a global, so two owners can
// never hand states to each other's tracks.
class AlbumSession {
public:
    AlbumSession();
    ~AlbumSession();
    AlbumSession(const AlbumSession&) = delete;
    AlbumSession& operator=(const AlbumSession&) = delete;

    struct Tables;  // engine/detail/album_tables.h
    Tables& tables() const { return *tables_; }

private:
    std::unique_ptr<Tables> tables_;
};

// What a conversion is given besides its files and settings. The references must outlive the
// conversion; the stop token is the job's own, made with the job and never reset, so a stop that
// arrives before the conversion starts is seen at its first look.
struct ConversionJob {
    StopToken stop;
    const PauseGate* pause = nullptr;  // null: never held
    Progress& progress;
    LogSink log;
    AlbumSession* album = nullptr;  // null: every file stands alone, even with gapless on
    // The folder the output is written beneath, never through a link below it (the service's
    // target); empty: the output's own folder, as the command line writes into the folder named.
    std::filesystem::path beneath;

    void throw_if_stopped() const {
        if (stop.stop_requested()) throw Cancelled();
    }
};

}  // namespace quillmere
