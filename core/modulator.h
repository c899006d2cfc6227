// The 1-bit sigma-delta loop of the DSD path, in error-feedback form: y = sign(x + s) with
// s = (H - 1) applied to the error e = y - v, so the output is x + H(z)*e with H the NTF. The
// loop filter always runs at order 8, with the taps beyond the NTF's order zero.
//
// The filter is run in terms of the loop value v = x + s, the output y and the input x: with
// e = y - v and s = v - x, and b_k = c_k + a_k,
//   s[n] = sum_k (c_k*e[n-k] - a_k*s[n-k]) = sum_k (a_k*x[n-k] + c_k*y[n-k] - b_k*v[n-k]).
// The input terms do not depend on the loop and are worked out ahead for a whole run; each
// earlier v reaches the next one through two fused multiply-adds per tap, so the samples chain
// through v alone and no error or filter history is kept.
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
    std::array<double, modulator_max_order> v{};  // loop values v[n-1] .. v[n-8]
    // Outputs y[n-1] .. y[n-8]: +1 or -1, or 0 where there was no sample (before the first one
    // and before a reset), so that such places add nothing.
    std::array<double, modulator_max_order> y{};
    std::array<double, modulator_max_order> x{};  // inputs x[n-1] .. x[n-8]
    double last = 0.0;         // s = v - x of the latest sample
    std::uint64_t resets = 0;  // instability resets so far

    // A zero state with the loop coefficients of `ntf`; its order must be 1..8 (a contract).
    static ModulatorState from_ntf(const Ntf& ntf);
};

// Modulates `count` <= 64 samples (already scaled to the modulator's input range) and returns
// their bits, sample j in bit j, 1 for +1. fma(p, q, r) is p*q + r rounded once. One step, per
// sample in order:
//   t = a_8*x[n-8];  t = fma(a_k, x[n-k], t) for k = 7 down to 1;  v = t + x;
//   for k = 8 down to 1:  v = fma(-(c_k + a_k), v[n-k], v);  v = fma(y[n-k], c_k, v);
//   unstable (|v| > 32 or not a number): count a reset, clear the histories of v, y and x, and
//     go on with v = x;
//   y = -1 where the sign bit of v is set (-0 included), else +1;  v, y and x enter the
//     histories;  last = v - x.
// (y[n-k]*c_k is exact, so its fma is the same as adding that product.)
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
