// Requantisation of one channel to signed integers for the PCM outputs: gain, optional TPDF
// dither, optional error-feedback noise shaping, rounding and clipping.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/ntf.h"

namespace quillmere {

struct Quantized {
    std::vector<std::int32_t> samples;  // in -2^(bits-1) .. 2^(bits-1)-1, neither shifted nor packed
    std::uint64_t clipped = 0;          // samples that had to be limited to that range
};

// samples: nominal full scale +-1.0. bits: 8..32 (a contract). dither: TPDF, +-1 LSB peak.
// ntf: noise shaping of order 1..8 (a contract), or nullptr for none. seed: start of the
// channel's private random sequence (the engine uses 0x5EED + channel index), so a channel
// always gets the same dither. gain: linear factor applied before scaling to integers.
//
// A sample that is not a number becomes 0 and is counted as clipped, and never reaches the
// noise-shaping loop, so one bad value cannot silence the rest of the channel.
//
// Per sample i, with e the fed-back error (limited to +-2 LSB) and c, a the FeedbackTaps of the
// NTF's order N, the feedback s[i] is summed oldest term first, starting from 0.0:
//   for k = N down to 1:  s -= a_k * s[i-k];  s += c_k * e[i-k];
// then t = gain*x*2^(bits-1), v = t + s, w = s + (t + d) with d the dither (w = v without),
// y = w rounded (halves away from zero) and limited to the range, e[i] = y - v. The order decides
// the last bits of s and w, so it is part of what the function returns: adding the dither to t
// first keeps it off the path from one sample's error to the next sample's value.
Quantized quantize(std::span<const double> samples, std::uint32_t bits, bool dither, const Ntf* ntf,
                   std::uint64_t seed, double gain);

// Told, on the quantising thread, how many leading samples of the output are final.
using QuantizeProgress = std::function<void(std::uint64_t final_samples)>;

// The same into `out` (exactly as long as `samples`), returning the clip count, so that a writer
// on another thread can follow: `progress` is called every 65 536 samples and at the end (the
// caller's own synchronisation, a mutex say, hands the samples over with the count).
std::uint64_t quantize_into(std::span<const double> samples, std::span<std::int32_t> out, std::uint32_t bits,
                            bool dither, const Ntf* ntf, std::uint64_t seed, double gain,
                            const QuantizeProgress& progress);

}  // namespace quillmere
