// The progress record one conversion keeps up to date and other threads read: the stage text and
// a work counter for the stages that have a measure.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

class Progress {
public:
    // Replaces the stage text and starts its counter again at 0 of `total` (0: no measure).
    void set_stage(std::string_view text, std::uint64_t total);

    // A copy of the stage text.
    std::string stage() const;

    // done / total capped at 1, or a negative value while the stage has no measure.
    double fraction() const;

    // Work units finished in the current stage; only ever increased, by atomic addition.
    std::atomic<std::uint64_t> done{0};
    // Work units of the current stage; written by the worker, read by the status.
    std::atomic<std::uint64_t> total{0};

private:
    mutable std::mutex lock_;  // guards stage_ only
    std::string stage_;
};

// One line for a terminal: the stage, and with a measure its percentage and, once some work is
// done, the time still needed at the pace so far, "Modulator   42 %  noch 1:05". Without a
// positive `seconds_in_stage` the time is left out.
std::string progress_line(std::string_view stage, std::uint64_t done, std::uint64_t total,
                          double seconds_in_stage);

// The time a run of several files still needs at the pace of the files finished so far:
// `seconds_spent` on them for `music_done` seconds of music, and `music_left` seconds of music
// still to do (the current file's included), less `seconds_in_current` already spent on it.
// Nothing before any music is done, so the first file's estimate does not come from nothing.
std::optional<double> run_seconds_left(double music_done, double seconds_spent, double music_left,
                                       double seconds_in_current);

// The run's part of a terminal line: "Stück 3 von 12" and, when known, "Lauf noch 12:30".
std::string run_progress_text(std::size_t track, std::size_t tracks, std::optional<double> seconds_left);

}  // namespace quillmere
