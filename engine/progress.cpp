/*
 * Implements the Progress record and the terminal texts built from it. set_stage replaces the
 * stage text under the mutex, then resets the counters outside it with relaxed atomics. fraction
 * and progress_line cap done/total at 1. progress_line and run_seconds_left estimate the time left
 * by scaling the time spent so far in proportion to the work or music still to do.
 */
#include "engine/progress.h"

#include <algorithm>
#include <cmath>

#include "common/lang.h"

namespace quillmere {

void Progress::set_stage(std::string_view text, std::uint64_t new_total) {
    {
        std::lock_guard guard(lock_);
        stage_.assign(text);
    }
    done.store(0, std::memory_order_relaxed);
    total.store(new_total, std::memory_order_relaxed);
}

std::string Progress::stage() const {
    std::lock_guard guard(lock_);
    return stage_;
}

double Progress::fraction() const {
    const std::uint64_t t = total.load(std::memory_order_relaxed);
    // A stage without a measure reports -1, which callers read as no fraction.
    if (t == 0) return -1.0;
    return std::min(1.0, static_cast<double>(done.load(std::memory_order_relaxed)) / static_cast<double>(t));
}

namespace {

std::string minutes_and_seconds(double seconds) {
    // Negative input counts as zero and parts of a second round up, so 64.2 s prints "1:05".
    const auto whole = static_cast<std::uint64_t>(std::ceil(std::max(0.0, seconds)));
    return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

}  // namespace

std::string progress_line(std::string_view stage, std::uint64_t done, std::uint64_t total,
                          double seconds_in_stage) {
    if (total == 0) return std::string(stage);
    const double fraction = std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
    std::string line = fmt::format("{}  {:3.0f} %", stage, std::floor(fraction * 100.0));
    // Written as !(x > 0.0) so that a NaN also leaves out the time.
    if (done == 0 || fraction >= 1.0 || !(seconds_in_stage > 0.0)) return line;
    // 30 s spent at 25 % gives 30 * 0.75 / 0.25 = 90 s left.
    const double left = seconds_in_stage * (1.0 - fraction) / fraction;
    return line + tr("  noch {}", "  {} left", minutes_and_seconds(left));
}

std::optional<double> run_seconds_left(double music_done, double seconds_spent, double music_left,
                                       double seconds_in_current) {
    if (!(music_done > 0.0)) return std::nullopt;
    // 120 s spent on 600 s of music, with 300 s left and 10 s into the current file, gives 120 /
    // 600 * 300 - 10 = 50 s.
    return std::max(0.0, seconds_spent / music_done * music_left - seconds_in_current);
}

std::string run_progress_text(std::size_t track, std::size_t tracks, std::optional<double> seconds_left) {
    std::string text = tr("Stück {} von {}", "Track {} of {}", track, tracks);
    if (seconds_left) text += tr(", Lauf noch {}", ", run: {} left", minutes_and_seconds(*seconds_left));
    return text;
}

}  // namespace quillmere
