#include "core/interpolator.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include "common/check.h"

namespace quillmere {

namespace {

constexpr int bessel_max_terms = 199;
constexpr double bessel_relative_tolerance = 1e-17;

// Modified Bessel function of the first kind, order 0, by its power series
// sum (x^2/4)^k / (k!)^2; converges quickly for the arguments of a Kaiser window.
double bessel_i0(double x) {
    const double quarter_x2 = x * x / 4.0;
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k <= bessel_max_terms; ++k) {
        term *= quarter_x2 / (static_cast<double>(k) * k);
        sum += term;
        if (term < bessel_relative_tolerance * sum) break;
    }
    return sum;
}

std::vector<double> kaiser_sinc(std::uint64_t factor, std::uint64_t taps, double beta) {
    const std::uint64_t n = factor * taps;
    const double centre = (n - 1) / 2.0;
    const double i0_beta = bessel_i0(beta);
    std::vector<double> h(n);
    for (std::uint64_t j = 0; j < n; ++j) {
        const double o = j - centre;
        const double t = o / factor;
        const double sinc = t == 0.0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
        const double r = centre == 0.0 ? 0.0 : o / centre;
        const double kaiser = bessel_i0(beta * std::sqrt(std::max(1.0 - r * r, 0.0))) / i0_beta;
        h[j] = sinc * kaiser;
    }
    return h;
}

// The L dot products of one input step run side by side: for each tap k the newest-but-k input
// is broadcast and multiplied with the L taps of that k. Every output is still summed over k in
// order, so vector width does not change a single bit. Up to four vectors of MaxWidth outputs
// are summed at once to stay within the vector registers.
template <std::size_t L, std::size_t K, std::size_t MaxWidth = 4>
[[gnu::always_inline]] inline void run_fixed(const double* taps, const double* window, std::size_t steps,
                                             double scale, double* out) {
    constexpr std::size_t width = L < MaxWidth ? L : MaxWidth;
    typedef double Vec __attribute__((vector_size(width * sizeof(double))));
    constexpr std::size_t chunk = L < 4 * width ? L : 4 * width;
    constexpr std::size_t vectors = chunk / width;
    for (std::size_t s = 0; s < steps; ++s) {
        const double* newest = window + s + (K - 1);
        for (std::size_t first = 0; first < L; first += chunk) {
            Vec acc[vectors] = {};
            // Unrolled so the accumulators stay in registers.
#pragma GCC unroll 16
            for (std::size_t k = 0; k < K; ++k) {
                // Broadcast; subtracting +0 leaves every value, signed zeros included, unchanged.
                const Vec x = newest[-static_cast<std::ptrdiff_t>(k)] - Vec{};
#pragma GCC unroll 4
                for (std::size_t v = 0; v < vectors; ++v) {
                    Vec t;
                    std::memcpy(&t, taps + k * L + first + v * width, sizeof t);
                    acc[v] += t * x;
                }
            }
#pragma GCC unroll 4
            for (std::size_t v = 0; v < vectors; ++v) {
                const Vec r = acc[v] * scale;
                std::memcpy(out + s * L + first + v * width, &r, sizeof r);
            }
        }
    }
}

using RunFunction = void (*)(const double*, const double*, std::size_t, double, double*);

template <std::size_t L>
void run_baseline(const double* taps, const double* window, std::size_t steps, double scale, double* out) {
    run_fixed<L, 16>(taps, window, steps, scale, out);
}

#if defined(__x86_64__)
// The same code with 256-bit vectors where the processor has them. No fused multiply-add is
// enabled, so both versions round identically and the output does not depend on the machine.
template <std::size_t L>
[[gnu::target("avx2")]] void run_avx2(const double* taps, const double* window, std::size_t steps, double scale,
                                      double* out) {
    run_fixed<L, 16>(taps, window, steps, scale, out);
}

// With 512-bit vectors: eight outputs per register. The processors that have them also fuse
// multiply-add, which this file is compiled not to use on its own (see CMakeLists.txt).
template <std::size_t L>
[[gnu::target("avx512f")]] void run_avx512(const double* taps, const double* window, std::size_t steps, double scale,
                                          double* out) {
    run_fixed<L, 16, 8>(taps, window, steps, scale, out);
}
#endif

template <std::size_t L>
RunFunction fixed_for(InterpolatorKernel kernel) {
#if defined(__x86_64__)
    if (kernel == InterpolatorKernel::Avx512) return &run_avx512<L>;
    if (kernel == InterpolatorKernel::Avx2) return &run_avx2<L>;
#endif
    (void)kernel;
    return &run_baseline<L>;
}

// The vectorised loop for `factor`, or nothing when there is none.
RunFunction fixed_run(std::uint64_t factor, InterpolatorKernel kernel) {
    switch (factor) {
    case 2: return fixed_for<2>(kernel);
    case 4: return fixed_for<4>(kernel);
    case 8: return fixed_for<8>(kernel);
    case 16: return fixed_for<16>(kernel);
    case 32: return fixed_for<32>(kernel);
    case 64: return fixed_for<64>(kernel);
    default: return nullptr;
    }
}

InterpolatorKernel best_kernel() {
    static const InterpolatorKernel best = interpolator_kernels().back();
    return best;
}

void run_generic(const double* taps, std::size_t factor, std::size_t k_taps, const double* window, std::size_t steps,
                 double scale, double* out) {
    for (std::size_t s = 0; s < steps; ++s) {
        const double* newest = window + s + (k_taps - 1);
        for (std::size_t p = 0; p < factor; ++p) {
            double acc = 0.0;
            for (std::size_t k = 0; k < k_taps; ++k) acc += taps[k * factor + p] * newest[-static_cast<std::ptrdiff_t>(k)];
            out[s * factor + p] = acc * scale;
        }
    }
}

}  // namespace

Interpolator::Interpolator(std::uint64_t factor, std::uint64_t taps_per_phase, double beta) : factor(factor) {
    check(factor >= 1 && taps_per_phase >= 1, "interpolator needs at least one phase and one tap per phase");
    const std::vector<double> h = kaiser_sinc(factor, taps_per_phase, beta);
    phases.assign(factor, std::vector<double>(taps_per_phase));
    by_tap_.resize(factor * taps_per_phase);
    for (std::uint64_t p = 0; p < factor; ++p) {
        double sum = 0.0;
        for (std::uint64_t k = 0; k < taps_per_phase; ++k) sum += h[p + k * factor];
        for (std::uint64_t k = 0; k < taps_per_phase; ++k) {
            phases[p][k] = h[p + k * factor] / sum;
            by_tap_[k * factor + p] = phases[p][k];
        }
    }
}

std::vector<InterpolatorKernel> interpolator_kernels() {
    std::vector<InterpolatorKernel> kernels{InterpolatorKernel::Generic, InterpolatorKernel::Vector};
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) kernels.push_back(InterpolatorKernel::Avx2);
    if (__builtin_cpu_supports("avx512f")) kernels.push_back(InterpolatorKernel::Avx512);
#endif
    return kernels;
}

void Interpolator::run(const double* window, std::size_t steps, double scale, double* out) const {
    run(window, steps, scale, out, best_kernel());
}

void Interpolator::run(const double* window, std::size_t steps, double scale, double* out,
                       InterpolatorKernel kernel) const {
    constexpr std::uint64_t vectorised_taps = 16;
    const RunFunction fixed = kernel != InterpolatorKernel::Generic && taps_per_phase() == vectorised_taps
                                  ? fixed_run(factor, kernel)
                                  : nullptr;
    if (fixed)
        fixed(by_tap_.data(), window, steps, scale, out);
    else
        run_generic(by_tap_.data(), factor, taps_per_phase(), window, steps, scale, out);
}

}  // namespace quillmere
