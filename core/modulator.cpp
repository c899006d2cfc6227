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
    return state;
}

namespace {

constexpr std::size_t max_run = 64;
constexpr std::size_t h = modulator_max_order;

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

// The input terms of one sample, t = sum of a_k*x[n-k] plus x[n], where xs[-k] is x[n-k].
[[gnu::always_inline]] inline double input_terms(const double* a, const double* xs) {
    double t = a[7] * xs[-8];
    t = std::fma(a[6], xs[-7], t);
    t = std::fma(a[5], xs[-6], t);
    t = std::fma(a[4], xs[-5], t);
    t = std::fma(a[3], xs[-4], t);
    t = std::fma(a[2], xs[-3], t);
    t = std::fma(a[1], xs[-2], t);
    t = std::fma(a[0], xs[-1], t);
    return t + xs[0];
}

// The input terms of a whole run: terms[j] for the sample in slot h + j of `xb`.
using InputTermsFunction = void (*)(const double* a, const double* xb, std::size_t n, double* terms);

void input_terms_portable(const double* a, const double* xb, std::size_t n, double* terms) {
    for (std::size_t j = 0; j < n; ++j) terms[j] = input_terms(a, xb + h + j);
}

// The output's contribution y[n-k]*c_k: y is +1, -1 or 0, so the product is exact and adding it
// equals the fused step. Where FMA is compiled in, the fused instruction does it in one.
struct PortableArithmetic {
    static double add_product(double y, double c, double v) { return v + y * c; }
    static constexpr InputTermsFunction input = &input_terms_portable;
};

#if defined(__x86_64__)
// Four samples' input terms at a time, each lane summed in the order of input_terms.
[[gnu::target("avx2,fma")]] void input_terms_avx2(const double* a, const double* xb, std::size_t n, double* terms) {
    __m256d ak[h];
    for (std::size_t k = 0; k < h; ++k) ak[k] = _mm256_set1_pd(a[k]);
    std::size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        const double* xs = xb + h + j;
        __m256d t = _mm256_mul_pd(ak[7], _mm256_loadu_pd(xs - 8));
        for (std::size_t k = 7; k >= 1; --k) t = _mm256_fmadd_pd(ak[k - 1], _mm256_loadu_pd(xs - k), t);
        _mm256_storeu_pd(terms + j, _mm256_add_pd(t, _mm256_loadu_pd(xs)));
    }
    for (; j < n; ++j) terms[j] = input_terms(a, xb + h + j);
}

struct FmaArithmetic {
    static double add_product(double y, double c, double v) { return std::fma(y, c, v); }
    static constexpr InputTermsFunction input = &input_terms_avx2;
};
#endif

// The loop over a run of at most 64 samples. The histories of v, y and x sit in small buffers
// that grow by one per sample (slot 8 + j is sample j of the run), so nothing is shifted. The
// input terms of the whole run are worked out first; then each sample is its input terms plus
// two fused steps per tap, the newest tap last, so that v[n-1] is needed only for the last two.
// The output's sign is taken from the bits of v rather than compared, which would hold the next
// sample up longer.
//
// A loop that goes unstable is rare, so the first pass (Checked false) does not look for it on
// every sample: it keeps each v and checks them all at the end. Up to the first unstable sample
// both passes compute the same values, so when the check fails the run is simply done again from
// the untouched state with the check and the reset on every sample (working out the input terms
// one sample at a time, since a reset clears the inputs they read). Returns false, leaving the
// state as it was, in that case.
template <class Arithmetic, std::size_t Count, bool Checked>
[[gnu::always_inline]] inline bool run(ModulatorState& st, const double* x, std::size_t count, std::uint64_t& bits) {
    using A = Arithmetic;
    const std::size_t n = Count ? Count : count;
    double vb[h + max_run], yb[h + max_run], xb[h + max_run], terms[max_run];
    for (std::size_t k = 1; k <= h; ++k) {
        vb[h - k] = st.v[k - 1];
        yb[h - k] = st.y[k - 1];
        xb[h - k] = st.x[k - 1];
    }
    std::memcpy(xb + h, x, n * sizeof(double));
    if constexpr (!Checked) A::input(st.a.data(), xb, n, terms);
    const double c1 = st.c[0], c2 = st.c[1], c3 = st.c[2], c4 = st.c[3];
    const double c5 = st.c[4], c6 = st.c[5], c7 = st.c[6], c8 = st.c[7];
    const double b1 = -(c1 + st.a[0]), b2 = -(c2 + st.a[1]), b3 = -(c3 + st.a[2]), b4 = -(c4 + st.a[3]);
    const double b5 = -(c5 + st.a[4]), b6 = -(c6 + st.a[5]), b7 = -(c7 + st.a[6]), b8 = -(c8 + st.a[7]);
    std::uint64_t resets = st.resets;
    std::uint64_t checked_bits = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const double* vs = vb + h + j;
        const double* ys = yb + h + j;
        double v = Checked ? input_terms(st.a.data(), xb + h + j) : terms[j];
        v = std::fma(b8, vs[-8], v);
        v = A::add_product(ys[-8], c8, v);
        v = std::fma(b7, vs[-7], v);
        v = A::add_product(ys[-7], c7, v);
        v = std::fma(b6, vs[-6], v);
        v = A::add_product(ys[-6], c6, v);
        v = std::fma(b5, vs[-5], v);
        v = A::add_product(ys[-5], c5, v);
        v = std::fma(b4, vs[-4], v);
        v = A::add_product(ys[-4], c4, v);
        v = std::fma(b3, vs[-3], v);
        v = A::add_product(ys[-3], c3, v);
        v = std::fma(b2, vs[-2], v);
        v = A::add_product(ys[-2], c2, v);
        v = std::fma(b1, vs[-1], v);
        v = A::add_product(ys[-1], c1, v);
        if constexpr (Checked) {
            if (!(std::fabs(v) <= modulator_instability_limit)) [[unlikely]] {
                ++resets;
                for (std::size_t i = 1; i <= h; ++i) vb[h + j - i] = yb[h + j - i] = xb[h + j - i] = 0.0;
                v = x[j];
            }
            // Taken here, since a later reset clears this v from the buffer.
            checked_bits |= static_cast<std::uint64_t>(!std::signbit(v)) << j;
        }
        vb[h + j] = v;
        yb[h + j] = std::copysign(1.0, v);
    }
    if constexpr (!Checked) {
        if (!stable(vb + h, n)) [[unlikely]]
            return false;
    }
    for (std::size_t k = 1; k <= h; ++k) {
        st.v[k - 1] = vb[h + n - k];
        st.y[k - 1] = yb[h + n - k];
        st.x[k - 1] = xb[h + n - k];
    }
    st.last = vb[h + n - 1] - xb[h + n - 1];
    st.resets = resets;
    bits = Checked ? checked_bits : output_bits(vb + h, n);
    return true;
}

template <class Arithmetic, std::size_t Count>
[[gnu::always_inline]] inline std::uint64_t run_checked(ModulatorState& st, const double* x, std::size_t count) {
    std::uint64_t bits = 0;
    if (!run<Arithmetic, Count, false>(st, x, count, bits)) [[unlikely]]
        run<Arithmetic, Count, true>(st, x, count, bits);
    return bits;
}

using RunFunction = std::uint64_t (*)(ModulatorState&, const double*, std::size_t);

std::uint64_t run_any_portable(ModulatorState& st, const double* x, std::size_t count) {
    return run_checked<PortableArithmetic, 0>(st, x, count);
}

std::uint64_t run_block_portable(ModulatorState& st, const double* x, std::size_t) {
    return run_checked<PortableArithmetic, max_run>(st, x, max_run);
}

#if defined(__x86_64__)
[[gnu::target("avx2,fma")]] std::uint64_t run_any_avx2(ModulatorState& st, const double* x, std::size_t count) {
    return run_checked<FmaArithmetic, 0>(st, x, count);
}

[[gnu::target("avx2,fma")]] std::uint64_t run_block_avx2(ModulatorState& st, const double* x, std::size_t) {
    return run_checked<FmaArithmetic, max_run>(st, x, max_run);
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
