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
    if (t == 0) return -1.0;
    return std::min(1.0, static_cast<double>(done.load(std::memory_order_relaxed)) / static_cast<double>(t));
}

std::string progress_line(std::string_view stage, std::uint64_t done, std::uint64_t total,
                          double seconds_in_stage) {
    if (total == 0) return std::string(stage);
    const double fraction = std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
    std::string line = fmt::format("{}  {:3.0f} %", stage, std::floor(fraction * 100.0));
    if (done == 0 || fraction >= 1.0 || !(seconds_in_stage > 0.0)) return line;
    const auto left = static_cast<std::uint64_t>(std::ceil(seconds_in_stage * (1.0 - fraction) / fraction));
    return line + tr("  noch {}:{:02}", "  {}:{:02} left", left / 60, left % 60);
}

}  // namespace quillmere
