// The 1-bit sigma-delta loop of the DSD path, in error-feedback form: y = sign(x + s) with
// s = (H - 1) applied to the error e = y - v, so the output is x + H(z)*e with H the NTF. The
// loop filter always runs at order 8, with the taps beyond the NTF's order zero.
//
// The newest tap is folded into the loop value itself: with e = y - v and s = v - x,
//   c_1*e[n-1] - a_1*s[n-1] = c_1*y[n-1] + a_1*x[n-1] - (c_1 + a_1)*v[n-1],
// so v[n] follows from v[n-1] by one fused multiply-add onto a value picked by the sign of
// v[n-1], and everything else (the histories and the older taps) is worked out beside that
// chain instead of on it.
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
    // Everything of the next sample's v except its input and the sample before's own terms,
    // prepared one sample ahead: a_1*x[n-1] plus the taps k = 8 down to 2 (see modulate_run).
    double partial = 0.0;
    double v = 0.0;            // v of the latest sample; its sign is that sample's output
    double last = 0.0;         // s of the latest sample
    std::uint64_t resets = 0;  // instability resets so far

    // A fresh state with the loop coefficients of `ntf`; its order must be 1..8 (a contract). It
    // reads as one silent sample already quantised: v = 0 gave +1, so e[n-1] = 1 and all else 0.
    static ModulatorState from_ntf(const Ntf& ntf);
};

// Modulates `count` <= 64 samples (already scaled to the modulator's input range) and returns
// their bits, sample j in bit j, 1 for +1. fma(p, q, r) is p*q + r rounded once; a value counts
// as negative when its sign bit is set (-0 included). One step, per sample in order:
//   k = x + partial;
//   v = fma(-(c_1 + a_1), v[n-1], v[n-1] negative ? k - c_1 : k + c_1);
//   unstable (|v| > 32 or not a number): count a reset, clear every history value e and s, and
//     go on with v = x;
//   y = v negative ? -1 : +1;  e[n] = y - v;  s[n] = v - x;  shift the histories in;
//   the next partial sum, with pe = c_8*e[n-7] and ps = a_8*s[n-7] each accumulated by fma
//     over k = 7 down to 2 (pe = fma(c_k, e[n+1-k], pe), likewise ps with a_k and s):
//     partial = fma(a_1, x, pe - ps).
// The history lives in registers for the whole run.
std::uint64_t modulate_run(ModulatorState& state, const double* x, std::size_t count);

// The same for exactly 64 samples, unrolled for the full block.
std::uint64_t modulate_block64(ModulatorState& state, const double* x);

// The implementations of the loop this build carries; all give the same bits. modulate_run and
// modulate_block64 use the last one the processor runs. Listed so that tests can hold each of
// them to the plain loop. Avx2 is compiled for AVX2 with FMA and offered where the processor has
// both; Portable computes its fused steps with std::fma.
enum class ModulatorKernel { Portable, Avx2 };
std::vector<ModulatorKernel> modulator_kernels();
std::uint64_t modulate_run(ModulatorState& state, const double* x, std::size_t count, ModulatorKernel kernel);

}  // namespace quillmere
