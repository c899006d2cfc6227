// Which Stage 1 samples a conversion produces and which of them are the track's own.
#pragma once

#include <cstdint>

namespace quillmere {

// The Stage 1 samples to produce, counted in Stage 1 samples of the (possibly extended) source:
// the track's own samples start at `start`; `lead_in` before and `tail` after them only feed
// the modulator of a gapless album and are never written.
struct StageRange {
    std::uint64_t start = 0;
    std::uint64_t own = 0;
    std::uint64_t lead_in = 0;
    std::uint64_t tail = 0;

    std::uint64_t first() const { return start - lead_in; }
    std::uint64_t count() const { return lead_in + own + tail; }
};

}  // namespace quillmere
