#include "core/modulator.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <fmt/format.h>

#include "common/check.h"

namespace quillmere {

ModulatorState ModulatorState::from_ntf(const Ntf& ntf) {
    const FeedbackTaps taps = FeedbackTaps::from_ntf(ntf);
    ModulatorState state;
    state.c = taps.c;
    state.a = taps.a;
    state.e[0] = 1.0;
    return state;
}

namespace {

constexpr std::size_t max_run = 64;

// The arithmetic on the chain from one sample's v to the next one's. The output bits of a
// modulator are close to random, so choosing by the sign with a branch would be mispredicted
// often, right on the chain every sample waits for; instead both candidates are formed
// beforehand and the sign picks one. All variants compute exactly the same values.
struct PortableChain {
    using Value = double;
    static Value value(double d) { return d; }
    static double scalar(Value v) { return v; }
    static Value fma(Value a, Value b, Value c) { return std::fma(a, b, c); }
    // `negative` where the sign bit of `by` is set, else `positive`.
    static Value pick(Value by, Value negative, Value positive) { return std::signbit(by) ? negative : positive; }
    static Value output(Value v) { return std::copysign(1.0, v); }
};

#if defined(__x86_64__)
// Lane 0 of SSE registers, so the sign and the choice stay in the floating-point unit: the pick
// becomes a single blend on the sign bit where the function is compiled for AVX2, and the fused
// steps single instructions where it is compiled for FMA (the only place this is used).
struct SseChain {
    using Value = __m128d;
    using Mask = __attribute__((vector_size(16))) long long;
    [[gnu::always_inline]] static Value value(double d) { return _mm_set_sd(d); }
    [[gnu::always_inline]] static double scalar(Value v) { return _mm_cvtsd_f64(v); }
    [[gnu::always_inline]] static Value fma(Value a, Value b, Value c) {
        return _mm_set_sd(std::fma(scalar(a), scalar(b), scalar(c)));
    }
    [[gnu::always_inline]] static Value pick(Value by, Value negative, Value positive) {
        return reinterpret_cast<Mask>(by) < Mask{} ? negative : positive;
    }
    [[gnu::always_inline]] static Value output(Value v) {
        return _mm_or_pd(_mm_and_pd(v, _mm_set_sd(-0.0)), _mm_set_sd(1.0));
    }
};
#endif

// Whether all of v[0..n) lie within the stable range (a value that is not a number does not),
// and their output bits, sample j in bit j. Four at a time as plain vectors, which the compiler
// turns into whatever the kernel's instruction set offers.
typedef double Double4 __attribute__((vector_size(32)));
typedef std::uint64_t Word4 __attribute__((vector_size(32)));
typedef std::int64_t Mask4 __attribute__((vector_size(32)));

[[gnu::always_inline]] inline bool stable(const double* v, std::size_t n) {
    Mask4 unstable{};
    for (std::size_t q = 0; q < n / 4; ++q) {
        Word4 w;
        std::memcpy(&w, v + 4 * q, sizeof w);
        const Double4 magnitude = reinterpret_cast<Double4>(w & ~(Word4{} + (std::uint64_t{1} << 63)));
        unstable |= ~(magnitude <= modulator_instability_limit);
    }
    bool ok = !(unstable[0] | unstable[1] | unstable[2] | unstable[3]);
    for (std::size_t j = n / 4 * 4; j < n; ++j) ok &= std::fabs(v[j]) <= modulator_instability_limit;
    return ok;
}

[[gnu::always_inline]] inline std::uint64_t output_bits(const double* v, std::size_t n) {
    Word4 bits{};
    Word4 at{0, 1, 2, 3};
    for (std::size_t q = 0; q < n / 4; ++q, at += 4) {
        Word4 w;
        std::memcpy(&w, v + 4 * q, sizeof w);
        bits |= ((w >> 63) ^ 1) << at;
    }
    std::uint64_t word = bits[0] | bits[1] | bits[2] | bits[3];
    for (std::size_t j = n / 4 * 4; j < n; ++j) word |= static_cast<std::uint64_t>(!std::signbit(v[j])) << j;
    return word;
}

// The loop over a run of at most 64 samples. Only v stays on the chain from sample to sample;
// the errors and filter outputs go to a small buffer that grows by one per sample (slot 8 + j is
// sample j of the run), so nothing is shifted and the partial sum, which reads them, is worked
// out beside the chain. The newest e and s are kept in registers as well, since the partial sum
// of the next sample reads them straight away.
//
// A loop that goes unstable is rare, so the first pass (Checked false) does not look for it on
// every sample: it keeps each v and checks them all at the end. Up to the first unstable sample
// both passes compute the same values, so when the check fails the run is simply done again from
// the untouched state with the check and the reset on every sample. Returns false, leaving the
// state as it was, in that case.
template <class Chain, std::size_t Count, bool Checked>
[[gnu::always_inline]] inline bool run(ModulatorState& st, const double* x, std::size_t count, std::uint64_t& bits) {
    using Value = typename Chain::Value;
    const std::size_t n = Count ? Count : count;
    constexpr std::size_t h = modulator_max_order;
    double eb[h + max_run], sb[h + max_run], vb[max_run];
    for (std::size_t k = 1; k <= h; ++k) {
        eb[h - k] = st.e[k - 1];
        sb[h - k] = st.s[k - 1];
    }
    const double c2 = st.c[1], c3 = st.c[2], c4 = st.c[3];
    const double c5 = st.c[4], c6 = st.c[5], c7 = st.c[6], c8 = st.c[7];
    const double a1 = st.a[0], a2 = st.a[1], a3 = st.a[2], a4 = st.a[3];
    const double a5 = st.a[4], a6 = st.a[5], a7 = st.a[6], a8 = st.a[7];
    const double c1 = st.c[0];
    const Value minus_b1 = Chain::value(-(c1 + a1));
    Value v1 = Chain::value(st.v);
    double e1 = st.e[0], s1 = st.s[0];
    double partial = st.partial;
    std::uint64_t resets = st.resets;
    for (std::size_t j = 0; j < n; ++j) {
        const double xj = x[j];
        const double k = xj + partial;
        Value v = Chain::fma(minus_b1, v1, Chain::pick(v1, Chain::value(k - c1), Chain::value(k + c1)));
        if constexpr (Checked) {
            if (!(std::fabs(Chain::scalar(v)) <= modulator_instability_limit)) [[unlikely]] {
                ++resets;
                for (std::size_t i = 1; i <= h; ++i) eb[h + j - i] = sb[h + j - i] = 0.0;
                e1 = s1 = 0.0;
                v = Chain::value(xj);
            }
        }
        const double vj = Chain::scalar(v);
        const double e = Chain::scalar(Chain::output(v)) - vj;
        const double s = vj - xj;
        vb[j] = vj;
        eb[h + j] = e;
        sb[h + j] = s;
        // Tap k of the next sample reads slot h + j + 1 - k; its newest, k = 2, is this sample's
        // e[n-1] and s[n-1], still in registers.
        const double* eo = eb + j + 1;
        const double* so = sb + j + 1;
        double pe = c8 * eo[0];
        double ps = a8 * so[0];
        pe = std::fma(c7, eo[1], pe);
        ps = std::fma(a7, so[1], ps);
        pe = std::fma(c6, eo[2], pe);
        ps = std::fma(a6, so[2], ps);
        pe = std::fma(c5, eo[3], pe);
        ps = std::fma(a5, so[3], ps);
        pe = std::fma(c4, eo[4], pe);
        ps = std::fma(a4, so[4], ps);
        pe = std::fma(c3, eo[5], pe);
        ps = std::fma(a3, so[5], ps);
        pe = std::fma(c2, e1, pe);
        ps = std::fma(a2, s1, ps);
        partial = std::fma(a1, xj, pe - ps);
        e1 = e;
        s1 = s;
        v1 = v;
    }
    if constexpr (!Checked) {
        if (!stable(vb, n)) [[unlikely]]
            return false;
    }
    for (std::size_t k = 1; k <= h; ++k) {
        st.e[k - 1] = eb[h + n - k];
        st.s[k - 1] = sb[h + n - k];
    }
    st.partial = partial;
    st.v = Chain::scalar(v1);
    st.last = sb[h + n - 1];
    st.resets = resets;
    bits = output_bits(vb, n);
    return true;
}

template <class Chain, std::size_t Count>
[[gnu::always_inline]] inline std::uint64_t run_checked(ModulatorState& st, const double* x, std::size_t count) {
    std::uint64_t bits = 0;
    if (!run<Chain, Count, false>(st, x, count, bits)) [[unlikely]]
        run<Chain, Count, true>(st, x, count, bits);
    return bits;
}

using RunFunction = std::uint64_t (*)(ModulatorState&, const double*, std::size_t);

std::uint64_t run_any_portable(ModulatorState& st, const double* x, std::size_t count) {
    return run_checked<PortableChain, 0>(st, x, count);
}

std::uint64_t run_block_portable(ModulatorState& st, const double* x, std::size_t) {
    return run_checked<PortableChain, max_run>(st, x, max_run);
}

#if defined(__x86_64__)
[[gnu::target("avx2,fma")]] std::uint64_t run_any_avx2(ModulatorState& st, const double* x, std::size_t count) {
    return run_checked<SseChain, 0>(st, x, count);
}

[[gnu::target("avx2,fma")]] std::uint64_t run_block_avx2(ModulatorState& st, const double* x, std::size_t) {
    return run_checked<SseChain, max_run>(st, x, max_run);
}
#endif

struct Kernel {
    RunFunction any;
    RunFunction block;
};

Kernel kernel(ModulatorKernel which) {
    switch (which) {
#if defined(__x86_64__)
    case ModulatorKernel::Avx2: return {&run_any_avx2, &run_block_avx2};
#endif
    default: return {&run_any_portable, &run_block_portable};
    }
}

const Kernel& best_kernel() {
    static const Kernel best = kernel(modulator_kernels().back());
    return best;
}

}  // namespace

std::vector<ModulatorKernel> modulator_kernels() {
    std::vector<ModulatorKernel> kernels{ModulatorKernel::Portable};
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) kernels.push_back(ModulatorKernel::Avx2);
#endif
    return kernels;
}

std::uint64_t modulate_run(ModulatorState& state, const double* x, std::size_t count, ModulatorKernel which) {
    check(count <= max_run, "modulate_run takes at most 64 samples");
    return count == max_run ? kernel(which).block(state, x, count) : kernel(which).any(state, x, count);
}

std::uint64_t modulate_run(ModulatorState& state, const double* x, std::size_t count) {
    check(count <= max_run, "modulate_run takes at most 64 samples");
    return best_kernel().any(state, x, count);
}

std::uint64_t modulate_block64(ModulatorState& state, const double* x) { return best_kernel().block(state, x, max_run); }

}  // namespace quillmere
