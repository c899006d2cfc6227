// The DSF end of a conversion: the DSD stage after an in-memory Stage 1, and the paths for long
// multichannel tracks: channel by channel in memory, which rebuilds and modulates one channel at a
// time, and spilled, which keeps Stage 1 and the bits on disk. All end by writing the DSF file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/unset_allocator.h"
#include "core/dsd.h"
#include "engine/detail/mem.h"
#include "engine/detail/track.h"
#include "engine/settings.h"

namespace quillmere {

DsdLevel dsd_level(const Gain& gain);

// "Stage 2: ×8 to 5644800 Hz (DSD128), modulator of order 7, H∞ 1.45, gain -6.02 dB": what the
// setup made from `settings` does, in the display language at the moment.
std::string stage2_line(const DsdSetup& setup, const Settings& settings);

// A stable modulator on music never resets, or very rarely; one that resets more often than this,
// per channel and second of music, is overloaded or unstable by design, and what it wrote is noise.
inline constexpr double max_resets_per_channel_second = 1.0;

// Fails with a message that says so when `resets` over all `channels` exceed that bound for
// `seconds` of music (taken as at least one second, so a short track may still reset once per
// channel).
void check_modulator_resets(std::uint64_t resets, std::size_t channels, double seconds);

// Modulates every channel of `stage1` at once (each released when modulated) and writes the file.
Outcome run_dsd_stage(Track& track, std::vector<UnsetSamples> stage1, double peak);

// Works from the decoded source channel by channel; with `spill` every channel's Stage 1 result
// and bits are kept on disk instead of in memory. The channels are rebuilt one after the other
// and then modulated together, or, one at a time, each rebuilt and modulated before the next,
// after a pass of its own has found the level.
Outcome run_channel_by_channel(Track& track, const std::optional<SpillPlace>& spill);

}  // namespace quillmere
