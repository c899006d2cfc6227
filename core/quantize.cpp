#include "core/quantize.h"

#include <array>
#include <cmath>
#include <span>
#include <utility>

#include "common/check.h"
#include "core/detail/quantize_kernels.h"

namespace quillmere {

namespace {

using detail::QuantizeKernel;
using detail::quantize_feedback_limit_lsb;

double limited(double error) {
    if (std::fabs(error) <= quantize_feedback_limit_lsb) return error;
    if (error > 0.0) return quantize_feedback_limit_lsb;
    if (error < 0.0) return -quantize_feedback_limit_lsb;
    return 0.0;  // not a number
}

// std::round (halves away from zero) in a form the compiler expands inline: the C library's
// round is a call on every target, and the call sits on the sample-to-sample chain. Adding the
// double just below one half before truncating is exact: a sum that lands on a tie rounds to the
// even integer above, and anything smaller stays below the next integer.
constexpr double just_below_half = 0x1.fffffffffffffp-2;

[[gnu::always_inline]] inline double round_half_away(double x) {
    return std::copysign(std::trunc(std::fabs(x) + just_below_half), x);
}

// The same where the processor rounds to nearest in one instruction (roundsd): ties, which that
// sends to even, are mended on a branch that is almost never taken, so the chain carries only
// the one rounding. x - r is exact for every x that can have a fraction. Relies on the default
// rounding mode, which nothing in the service changes.
[[gnu::always_inline]] inline double round_half_away_nearest_first(double x) {
    double r = std::nearbyint(x);
    if (std::fabs(x - r) == 0.5) [[unlikely]]
        r = x + std::copysign(0.5, x);
    return r;
}

struct Job {
    std::span<const double> samples;
    std::int32_t* out;
    const FeedbackTaps* taps;
    double gain;
    double full_scale;
    std::uint64_t seed;
    double* feedback;                  // s[i] per sample, for the tests; written only by the tracing loops
    const QuantizeProgress* progress;  // told how many samples of `out` are final, or null
};

// How often the loop tells a reader how far it is.
constexpr std::size_t publish_samples = std::size_t{1} << 16;

// The loop for one noise-shaping order (0 for none) and one dither switch, so the per-sample
// path carries no tests of them.
//
// The feedback s[i] is summed oldest term first (see quantize.h), which lets it run in transposed
// form: `ahead[j]` holds everything of s[i + j] that is known by now, and every new s and e is
// added into the sums of the samples it reaches. When sample i starts, ahead[0] lacks only
// c_1*e[i-1], so one multiply and one add are all that stand between one sample's error and the
// next sample's value; the other updates run beside the chain.
template <std::size_t order, bool dithering, bool tracing, bool nearest_first>
[[gnu::always_inline]] inline std::uint64_t run(const Job& job) {
    std::array<double, order + 1> c{}, a{};  // one spare slot keeps order 0 well formed
    for (std::size_t k = 0; k < order; ++k) {
        c[k] = job.taps->c[k];
        a[k] = job.taps->a[k];
    }
    std::array<double, order + 1> ahead{};
    double e = 0.0;  // e[i-1], limited
    const double lowest = -job.full_scale;
    const double highest = job.full_scale - 1.0;
    detail::Xoshiro256pp random(job.seed);
    std::uint64_t clipped = 0;
    const std::size_t n = job.samples.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (job.progress && i % publish_samples == 0 && i > 0) [[unlikely]]
            (*job.progress)(i);
        const double target = (job.gain * job.samples[i]) * job.full_scale;
        // The dither is added to the target before the feedback arrives, off the chain.
        double lifted = target;
        if constexpr (dithering) {
            const double u1 = random.uniform();
            const double u2 = random.uniform();
            lifted = target + (u1 - u2);
        }
        double shaped = 0.0;
        if constexpr (order > 0) {
            shaped = ahead[0] + c[0] * e;
            // Unrolled, so that `ahead` lives in registers rather than on the stack.
#pragma GCC unroll 8
            for (std::size_t j = 1; j < order; ++j) ahead[j - 1] = ahead[j] + c[j] * e;
            ahead[order - 1] = 0.0;
#pragma GCC unroll 8
            for (std::size_t j = 0; j < order; ++j) ahead[j] -= a[j] * shaped;
        }
        if constexpr (tracing) job.feedback[i] = shaped;
        const double v = target + shaped;
        const double w = dithering ? shaped + lifted : v;
        const double rounded = nearest_first ? round_half_away_nearest_first(w) : round_half_away(w);
        double y;
        if (rounded < lowest)
            y = lowest;
        else if (rounded > highest)
            y = highest;
        else if (rounded == rounded)
            y = rounded;
        else
            y = 0.0;  // not a number: silence, and counted below since y != rounded
        if (y != rounded) ++clipped;
        job.out[i] = static_cast<std::int32_t>(y);
        if constexpr (order > 0) e = limited(y - v);
    }
    if (job.progress) (*job.progress)(n);
    return clipped;
}

using RunFunction = std::uint64_t (*)(const Job&);

template <std::size_t order, bool dithering, bool tracing>
std::uint64_t run_portable(const Job& job) {
    return run<order, dithering, tracing, false>(job);
}

#if defined(__x86_64__)
// The same loop where rounding is the processor's own instruction instead of a conversion to
// integer and back.
template <std::size_t order, bool dithering, bool tracing>
[[gnu::target("avx2")]] std::uint64_t run_avx2(const Job& job) {
    return run<order, dithering, tracing, true>(job);
}
#endif

template <bool dithering, bool tracing, std::size_t... orders>
constexpr std::array<RunFunction, sizeof...(orders)> table(QuantizeKernel kernel, std::index_sequence<orders...>) {
#if defined(__x86_64__)
    if (kernel == QuantizeKernel::Avx2) return {&run_avx2<orders, dithering, tracing>...};
#endif
    (void)kernel;
    return {&run_portable<orders, dithering, tracing>...};
}

template <bool tracing>
RunFunction pick(QuantizeKernel kernel, std::size_t order, bool dither) {
    constexpr auto orders = std::make_index_sequence<noise_shaper_max_order + 1>();
    return dither ? table<true, tracing>(kernel, orders)[order] : table<false, tracing>(kernel, orders)[order];
}

}  // namespace

namespace detail {

std::vector<QuantizeKernel> quantize_kernels() {
    std::vector<QuantizeKernel> kernels{QuantizeKernel::Portable};
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) kernels.push_back(QuantizeKernel::Avx2);
#endif
    return kernels;
}

std::uint64_t quantize_into(std::span<const double> samples, std::span<std::int32_t> out, std::uint32_t bits,
                            bool dither, const Ntf* ntf, std::uint64_t seed, double gain, QuantizeKernel kernel,
                            std::span<double> feedback, const QuantizeProgress* progress) {
    check(bits >= 8 && bits <= 32, "assertion failed: (8..=32).contains(&bits)");
    check(out.size() == samples.size(), "quantiser output of the wrong length");
    FeedbackTaps taps;
    std::size_t order = 0;
    if (ntf) {
        taps = FeedbackTaps::from_ntf(*ntf);
        order = ntf->order();
    }
    check(feedback.empty() || feedback.size() == samples.size(), "feedback trace of the wrong length");
    const Job job{samples,
                  out.data(),
                  &taps,
                  gain,
                  std::ldexp(1.0, static_cast<int>(bits) - 1),
                  seed,
                  feedback.data(),
                  progress};
    const RunFunction run = feedback.empty() ? pick<false>(kernel, order, dither) : pick<true>(kernel, order, dither);
    return run(job);
}

Quantized quantize(std::span<const double> samples, std::uint32_t bits, bool dither, const Ntf* ntf,
                   std::uint64_t seed, double gain, QuantizeKernel kernel, std::span<double> feedback) {
    Quantized result;
    result.samples.resize(samples.size());
    result.clipped = quantize_into(samples, result.samples, bits, dither, ntf, seed, gain, kernel, feedback, nullptr);
    return result;
}

}  // namespace detail

namespace {

QuantizeKernel best_kernel() {
    static const QuantizeKernel best = detail::quantize_kernels().back();
    return best;
}

}  // namespace

Quantized quantize(std::span<const double> samples, std::uint32_t bits, bool dither, const Ntf* ntf,
                   std::uint64_t seed, double gain) {
    return detail::quantize(samples, bits, dither, ntf, seed, gain, best_kernel());
}

std::uint64_t quantize_into(std::span<const double> samples, std::span<std::int32_t> out, std::uint32_t bits,
                            bool dither, const Ntf* ntf, std::uint64_t seed, double gain,
                            const QuantizeProgress& progress) {
    return detail::quantize_into(samples, out, bits, dither, ntf, seed, gain, best_kernel(), {}, &progress);
}

}  // namespace quillmere
