// Polyphase FIR that raises the rate of the Stage 1 signal by an integer factor L for the DSD
// modulator: a Kaiser-windowed sinc of L*K taps, split into L phases of K taps each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillmere {

// The implementations of Interpolator::run this build carries: the plain loop, the vectorised
// one for K = 16 and the same with 256-bit and with 512-bit vectors. All give the same values
// bit for bit (none fuses a product and a sum); run uses the last one the processor runs. Listed
// so that tests can hold each of them to the plain sum.
enum class InterpolatorKernel { Generic, Vector, Avx2, Avx512 };
std::vector<InterpolatorKernel> interpolator_kernels();

class Interpolator {
public:
    // factor L >= 1, taps_per_phase K >= 1; the DSD path uses K = 16 and beta = 16.0. Each
    // phase is scaled to a DC gain of exactly its own tap sum = 1, so a constant passes unchanged.
    Interpolator(std::uint64_t factor, std::uint64_t taps_per_phase, double beta);

    // phases[p][k] = h[p + k*L] / (sum over k of h[p + k*L]).
    std::vector<std::vector<double>> phases;
    std::uint64_t factor;

    std::uint64_t taps_per_phase() const { return phases.empty() ? 0 : phases[0].size(); }

    // The prototype's group delay in output samples, rounded down: floor((L*K - 1)/2).
    std::uint64_t delay() const { return (factor * taps_per_phase() - 1) / 2; }

    // Produces L outputs for each of `steps` consecutive input steps i:
    //   out[s*L + p] = scale * sum_{k=0..K-1} phases[p][k] * x[i - k],
    // summed in the order of k. `window` holds x[i0 - (K-1)] .. x[i0 + steps - 1], where i0 is
    // the first step. Specialised for K = 16 and every supported factor so the L dot products
    // run side by side in vector registers; the result equals the plain sum bit for bit.
    void run(const double* window, std::size_t steps, double scale, double* out) const;
    // The same with the given implementation; a vectorised one serves K = 16 and the factors
    // 2, 4, 8, 16, 32 and 64, and the plain loop everything else.
    void run(const double* window, std::size_t steps, double scale, double* out, InterpolatorKernel kernel) const;

private:
    std::vector<double> by_tap_;  // by_tap_[k*L + p] = phases[p][k]: the L taps of one input together
};

}  // namespace quillmere
