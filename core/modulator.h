// The 1-bit sigma-delta loop of the DSD path, in error-feedback form: y = sign(x + s) with
// s = (H - 1) applied to the error e = y - v, so the output is x + H(z)*e with H the NTF. The
// loop filter always runs at order 8, with the taps beyond the NTF's order zero.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/ntf.h"

namespace quillmere {

// |x + s| above this, or a value that is not a number, means the loop has gone unstable.
constexpr double modulator_instability_limit = 32.0;
constexpr std::size_t modulator_max_order = noise_shaper_max_order;

// The whole state of one channel's loop: a plain value, copied whole when a gapless album hands
// it from one track to the next (coefficients included).
struct ModulatorState {
    std::array<double, modulator_max_order> c{};  // numerator[k] - denominator[k], k = 1..8
    std::array<double, modulator_max_order> a{};  // denominator[k], k = 1..8
    std::array<double, modulator_max_order> e{};  // errors e[n-1] .. e[n-8]
    std::array<double, modulator_max_order> s{};  // loop-filter outputs s[n-1] .. s[n-8]
    // The part of s[n] that depends on samples n-2 and older only, prepared one sample ahead:
    // sum over k = 8 down to 2 of (c_k*e[n-k] - a_k*s[n-k]). Summed oldest first so that the
    // newest term comes last and stays off the sample-to-sample dependency chain.
    double partial = 0.0;
    double last = 0.0;         // s of the latest sample
    std::uint64_t resets = 0;  // instability resets so far

    // A zero state with the loop coefficients of `ntf`; its order must be 1..8 (a contract).
    static ModulatorState from_ntf(const Ntf& ntf);
};

// Modulates `count` <= 64 samples (already scaled to the modulator's input range) and returns
// their bits, sample j in bit j, 1 for +1. One step, per sample in order:
//   known = partial - a_1*s[n-1];  s = known + c_1*e[n-1];  v = (x + known) + c_1*e[n-1]
//     (so v equals x + s but for rounding, and the newest error is added last);
//   unstable (|v| > 32 or not a number): count a reset, clear every history value, the partial
//     sum and s, and go on with v = x;
//   y = -1 where v's sign bit is set (-0 included), else +1;  e[n] = y - v;  shift the
//     histories and prepare the partial sum.
// The history lives in registers for the whole run.
std::uint64_t modulate_run(ModulatorState& state, const double* x, std::size_t count);

// The same for exactly 64 samples, unrolled for the full block.
std::uint64_t modulate_block64(ModulatorState& state, const double* x);

// Two channels' next 64 samples at once, in one loop (on x86-64 one channel in each vector lane):
// the bits and states are exactly those modulate_block64 gives for each channel alone. Returns
// how many samples were done, 64 unless one of the loops went unstable at the next sample; that
// sample and the rest of both blocks are then for modulate_run, channel by channel.
std::size_t modulate_pair_block64(ModulatorState& first, ModulatorState& second, const double* x_first,
                                  const double* x_second, std::uint64_t& bits_first, std::uint64_t& bits_second);

// The implementations of the loop this build carries; all give the same bits. modulate_run and
// modulate_block64 use the one that measured fastest (on x86-64 the SSE2 one; see
// modulator.cpp). Listed so that tests can hold each of them to the plain loop.
enum class ModulatorKernel { Portable, Sse2, Avx2 };
std::vector<ModulatorKernel> modulator_kernels();
std::uint64_t modulate_run(ModulatorState& state, const double* x, std::size_t count, ModulatorKernel kernel);

}  // namespace quillmere
