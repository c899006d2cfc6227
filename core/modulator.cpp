#include "core/modulator.h"

#include <algorithm>
#include <cmath>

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
    return state;
}

namespace {

constexpr std::size_t max_run = 64;

// The arithmetic on the chain from one sample's error to the next one's. The output bits of a
// modulator are close to random, so choosing y with a branch would be mispredicted often, right
// on the chain every sample waits for; instead y is 1 with v's sign bit copied onto it, two bit
// operations where a comparison and a choice would take three times as long. All variants
// compute exactly y - v.
struct PortableChain {
    using Value = double;
    static Value value(double d) { return d; }
    static double scalar(Value v) { return v; }
    static Value add(Value a, Value b) { return a + b; }
    static Value sub(Value a, Value b) { return a - b; }
    static Value mul(Value a, Value b) { return a * b; }
    static Value error(Value v, bool& up) {
        up = !std::signbit(v);
        return (up ? 1.0 : -1.0) - v;
    }
};

#if defined(__x86_64__)
// Lane 0 of SSE registers, so the sign and y stay in the floating-point unit.
struct SseChain {
    using Value = __m128d;
    [[gnu::always_inline]] static Value value(double d) { return _mm_set_sd(d); }
    [[gnu::always_inline]] static double scalar(Value v) { return _mm_cvtsd_f64(v); }
    [[gnu::always_inline]] static Value add(Value a, Value b) { return _mm_add_sd(a, b); }
    [[gnu::always_inline]] static Value sub(Value a, Value b) { return _mm_sub_sd(a, b); }
    [[gnu::always_inline]] static Value mul(Value a, Value b) { return _mm_mul_sd(a, b); }
    [[gnu::always_inline]] static Value error(Value v, bool& up) {
        const __m128d sign = _mm_and_pd(v, _mm_set_sd(-0.0));
        up = !(_mm_movemask_pd(v) & 1);
        return _mm_sub_sd(_mm_or_pd(sign, _mm_set_sd(1.0)), v);
    }
};
#endif

// The loop over a run of at most 64 samples. The newest error and filter output stay in
// registers, since the next sample waits for them; the older ones go to a small buffer that
// grows by one per sample (slot 8 + j is sample j of the run), so nothing is shifted and their
// loads, which only feed the partial sum, sit off the sample-to-sample chain.
template <class Chain, std::size_t Count>
[[gnu::always_inline]] inline std::uint64_t run(ModulatorState& st, const double* x, std::size_t count) {
    using Value = typename Chain::Value;
    const std::size_t n = Count ? Count : count;
    constexpr std::size_t h = modulator_max_order;
    double eb[h + max_run], sb[h + max_run];
    for (std::size_t k = 1; k <= h; ++k) {
        eb[h - k] = st.e[k - 1];
        sb[h - k] = st.s[k - 1];
    }
    const double c2 = st.c[1], c3 = st.c[2], c4 = st.c[3];
    const double c5 = st.c[4], c6 = st.c[5], c7 = st.c[6], c8 = st.c[7];
    const double a2 = st.a[1], a3 = st.a[2], a4 = st.a[3];
    const double a5 = st.a[4], a6 = st.a[5], a7 = st.a[6], a8 = st.a[7];
    const Value c1 = Chain::value(st.c[0]), a1 = Chain::value(st.a[0]);
    Value e1 = Chain::value(st.e[0]), s1 = Chain::value(st.s[0]);
    double partial = st.partial;
    std::uint64_t resets = st.resets;
    std::uint64_t bits = 0;
    for (std::size_t j = 0; j < n; ++j) {
        // known = partial - a1*s[n-1];  s = known + c1*e[n-1];  v = (x + known) + c1*e[n-1]. The
        // newest error enters last, in one multiply and one addition, and v does not wait for s.
        const Value known = Chain::sub(Chain::value(partial), Chain::mul(a1, s1));
        const Value fed = Chain::mul(c1, e1);
        Value s = Chain::add(known, fed);
        Value v = Chain::add(Chain::add(Chain::value(x[j]), known), fed);
        if (!(std::fabs(Chain::scalar(v)) <= modulator_instability_limit)) [[unlikely]] {
            ++resets;
            for (std::size_t k = 1; k <= h; ++k) eb[h + j - k] = sb[h + j - k] = 0.0;
            e1 = s1 = s = Chain::value(0.0);
            v = Chain::value(x[j]);
        }
        bool up;
        const Value e = Chain::error(v, up);
        bits |= static_cast<std::uint64_t>(up) << j;
        eb[h + j] = Chain::scalar(e);
        sb[h + j] = Chain::scalar(s);
        // History k of the next sample is slot h + j + 1 - k; its newest part, k = 2, is this
        // sample's e[n-1] and s[n-1], still in registers.
        const double* eo = eb + j + 1;
        const double* so = sb + j + 1;
        partial = c8 * eo[0] - a8 * so[0];
        partial += c7 * eo[1] - a7 * so[1];
        partial += c6 * eo[2] - a6 * so[2];
        partial += c5 * eo[3] - a5 * so[3];
        partial += c4 * eo[4] - a4 * so[4];
        partial += c3 * eo[5] - a3 * so[5];
        partial += c2 * Chain::scalar(e1) - a2 * Chain::scalar(s1);
        e1 = e;
        s1 = s;
    }
    for (std::size_t k = 1; k <= h; ++k) {
        st.e[k - 1] = eb[h + n - k];
        st.s[k - 1] = sb[h + n - k];
    }
    st.partial = partial;
    st.last = sb[h + n - 1];
    st.resets = resets;
    return bits;
}

using RunFunction = std::uint64_t (*)(ModulatorState&, const double*, std::size_t);

template <class Chain>
std::uint64_t run_any(ModulatorState& st, const double* x, std::size_t count) {
    return run<Chain, 0>(st, x, count);
}

template <class Chain>
std::uint64_t run_block(ModulatorState& st, const double* x, std::size_t) {
    return run<Chain, max_run>(st, x, max_run);
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] std::uint64_t run_any_avx2(ModulatorState& st, const double* x, std::size_t count) {
    return run<SseChain, 0>(st, x, count);
}

[[gnu::target("avx2")]] std::uint64_t run_block_avx2(ModulatorState& st, const double* x, std::size_t) {
    return run<SseChain, max_run>(st, x, max_run);
}
#endif

#if defined(__x86_64__)
// Two channels' loops side by side, one in each lane of SSE registers. Every operation is the one
// the single loop performs, on both lanes at once, so each lane's bits and state are exactly those
// of its channel's own loop, and the pair costs about what one channel costs alone. A reset is
// left to the single loop: the pair stops before the sample at which either lane goes unstable.
std::size_t pair_block(ModulatorState& first, ModulatorState& second, const double* x0, const double* x1,
                       std::uint64_t& bits0, std::uint64_t& bits1) {
    constexpr std::size_t h = modulator_max_order;
    auto pack = [](double lane0, double lane1) { return _mm_set_pd(lane1, lane0); };
    // Slot i of the history, both lanes: e and s of sample i - 8 of the block.
    __m128d eb[h + max_run], sb[h + max_run];
    for (std::size_t k = 1; k <= h; ++k) {
        eb[h - k] = pack(first.e[k - 1], second.e[k - 1]);
        sb[h - k] = pack(first.s[k - 1], second.s[k - 1]);
    }
    __m128d c[h], a[h];
    for (std::size_t k = 0; k < h; ++k) {
        c[k] = pack(first.c[k], second.c[k]);
        a[k] = pack(first.a[k], second.a[k]);
    }
    const __m128d sign_bit = _mm_set1_pd(-0.0), one = _mm_set1_pd(1.0);
    const __m128d limit = _mm_set1_pd(modulator_instability_limit);
    __m128d e1 = eb[h - 1], s1 = sb[h - 1], partial = pack(first.partial, second.partial);
    // The sign bits of v, both lanes, one byte per sample; made into the two words after the loop,
    // which keeps the bit shuffling out of it.
    alignas(16) std::uint8_t down[max_run];
    std::size_t j = 0;
    for (; j < max_run; ++j) {
        const __m128d known = _mm_sub_pd(partial, _mm_mul_pd(a[0], s1));
        const __m128d fed = _mm_mul_pd(c[0], e1);
        const __m128d s = _mm_add_pd(known, fed);
        const __m128d v = _mm_add_pd(_mm_add_pd(pack(x0[j], x1[j]), known), fed);
        if (_mm_movemask_pd(_mm_cmple_pd(_mm_andnot_pd(sign_bit, v), limit)) != 3) [[unlikely]]
            break;
        const __m128d e = _mm_sub_pd(_mm_or_pd(_mm_and_pd(v, sign_bit), one), v);
        down[j] = static_cast<std::uint8_t>(_mm_movemask_pd(v));
        eb[h + j] = e;
        sb[h + j] = s;
        const __m128d* eo = eb + j + 1;
        const __m128d* so = sb + j + 1;
        __m128d sum = _mm_sub_pd(_mm_mul_pd(c[7], eo[0]), _mm_mul_pd(a[7], so[0]));
        for (std::size_t k = 6; k >= 2; --k)
            sum = _mm_add_pd(sum, _mm_sub_pd(_mm_mul_pd(c[k], eo[7 - k]), _mm_mul_pd(a[k], so[7 - k])));
        partial = _mm_add_pd(sum, _mm_sub_pd(_mm_mul_pd(c[1], e1), _mm_mul_pd(a[1], s1)));
        e1 = e;
        s1 = s;
    }
    auto lane = [](__m128d v, int which) {
        return _mm_cvtsd_f64(which == 0 ? v : _mm_unpackhi_pd(v, v));
    };
    ModulatorState* states[2] = {&first, &second};
    for (int l = 0; l < 2; ++l) {
        ModulatorState& st = *states[l];
        for (std::size_t k = 1; k <= h; ++k) {
            st.e[k - 1] = lane(eb[h + j - k], l);
            st.s[k - 1] = lane(sb[h + j - k], l);
        }
        st.partial = lane(partial, l);
        st.last = lane(sb[h + j - 1], l);
    }
    // Bit 0 of byte i is lane 0's sign at sample i, bit 1 lane 1's: moved to the top of each byte,
    // sixteen samples' bits come out of one byte mask. Samples from j on are not taken.
    std::fill(down + j, down + max_run, std::uint8_t{3});
    std::uint64_t signs0 = 0, signs1 = 0;
    for (std::size_t i = 0; i < max_run; i += 16) {
        const __m128i bytes = _mm_load_si128(reinterpret_cast<const __m128i*>(down + i));
        signs0 |= static_cast<std::uint64_t>(_mm_movemask_epi8(_mm_slli_epi64(bytes, 7))) << i;
        signs1 |= static_cast<std::uint64_t>(_mm_movemask_epi8(_mm_slli_epi64(bytes, 6))) << i;
    }
    bits0 = ~signs0;
    bits1 = ~signs1;
    return j;
}
#endif

struct Kernel {
    RunFunction any;
    RunFunction block;
};

Kernel kernel(ModulatorKernel which) {
    switch (which) {
#if defined(__x86_64__)
    case ModulatorKernel::Sse2: return {&run_any<SseChain>, &run_block<SseChain>};
    case ModulatorKernel::Avx2: return {&run_any_avx2, &run_block_avx2};
#endif
    default: return {&run_any<PortableChain>, &run_block<PortableChain>};
    }
}

// The kernel modulate_run and modulate_block64 use. On x86-64 that is the SSE2 build of the
// loop even where AVX2 is there: the AVX2 build is the same code, but the compiler runs short of
// registers in it and moves values through general-purpose ones, on the way of the chain, and it
// measured slower (modulator_blocks_only, DSD128 order 7: about 219 against 197 M/s).
// Elsewhere the last one the processor runs.
const Kernel& best_kernel() {
#if defined(__x86_64__)
    static const Kernel best = kernel(ModulatorKernel::Sse2);
#else
    static const Kernel best = kernel(modulator_kernels().back());
#endif
    return best;
}

}  // namespace

std::vector<ModulatorKernel> modulator_kernels() {
    std::vector<ModulatorKernel> kernels{ModulatorKernel::Portable};
#if defined(__x86_64__)
    kernels.push_back(ModulatorKernel::Sse2);
    if (__builtin_cpu_supports("avx2")) kernels.push_back(ModulatorKernel::Avx2);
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

std::size_t modulate_pair_block64(ModulatorState& first, ModulatorState& second, const double* x_first,
                                  const double* x_second, std::uint64_t& bits_first, std::uint64_t& bits_second) {
#if defined(__x86_64__)
    return pair_block(first, second, x_first, x_second, bits_first, bits_second);
#else
    bits_first = modulate_block64(first, x_first);
    bits_second = modulate_block64(second, x_second);
    return max_run;
#endif
}

}  // namespace quillmere
