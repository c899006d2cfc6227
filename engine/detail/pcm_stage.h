// The PCM end of a conversion: the level, quantising with optional dither and noise shaping, and
// writing WAV or FLAC.
#pragma once

#include <vector>

#include "common/unset_allocator.h"
#include "engine/detail/track.h"
#include "engine/settings.h"

namespace quillmere {

// The level rule: Auto brings a peak above about −0.05 dBFS down to it and never amplifies; a
// number of dB is applied as given; None leaves the level alone.
double pcm_gain(const Gain& gain, double peak);

// Quantises `stage1` (released channel by channel) and writes the file.
Outcome run_pcm_stage(Track& track, std::vector<UnsetSamples> stage1, double peak);

}  // namespace quillmere
