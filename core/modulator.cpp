#include "core/modulator.h"

#include <cmath>

#include <fmt/format.h>

#include "common/check.h"

namespace quillmere {

ModulatorState ModulatorState::from_ntf(const Ntf& ntf) {
    const std::size_t order = ntf.order();
    if (order < 1 || order > modulator_max_order)
        contract_violation(fmt::format("modulator order {} outside 1..={}", order, modulator_max_order));
    check(ntf.denominator.size() >= ntf.numerator.size(), "NTF denominator shorter than its numerator");
    ModulatorState state;
    for (std::size_t k = 1; k <= order; ++k) {
        state.c[k - 1] = ntf.numerator[k] - ntf.denominator[k];
        state.a[k - 1] = ntf.denominator[k];
    }
    return state;
}

namespace {

// Kept in named locals rather than arrays so the compiler holds all sixteen history values in
// registers across the run; the shift at the end of a step is then only register renaming.
template <std::size_t Count>
[[gnu::always_inline]] inline std::uint64_t run(ModulatorState& st, const double* x, std::size_t count) {
    const std::size_t n = Count ? Count : count;
    const double c1 = st.c[0], c2 = st.c[1], c3 = st.c[2], c4 = st.c[3];
    const double c5 = st.c[4], c6 = st.c[5], c7 = st.c[6], c8 = st.c[7];
    const double a1 = st.a[0], a2 = st.a[1], a3 = st.a[2], a4 = st.a[3];
    const double a5 = st.a[4], a6 = st.a[5], a7 = st.a[6], a8 = st.a[7];
    double e1 = st.e[0], e2 = st.e[1], e3 = st.e[2], e4 = st.e[3];
    double e5 = st.e[4], e6 = st.e[5], e7 = st.e[6], e8 = st.e[7];
    double s1 = st.s[0], s2 = st.s[1], s3 = st.s[2], s4 = st.s[3];
    double s5 = st.s[4], s6 = st.s[5], s7 = st.s[6], s8 = st.s[7];
    double partial = st.partial;
    std::uint64_t resets = st.resets;
    std::uint64_t bits = 0;
    for (std::size_t j = 0; j < n; ++j) {
        double s = partial + c1 * e1 - a1 * s1;
        double v = x[j] + s;
        if (!(std::fabs(v) <= modulator_instability_limit)) [[unlikely]] {
            ++resets;
            e1 = e2 = e3 = e4 = e5 = e6 = e7 = e8 = 0.0;
            s1 = s2 = s3 = s4 = s5 = s6 = s7 = s8 = 0.0;
            s = 0.0;
            v = x[j];
        }
        const bool up = v >= 0.0;
        const double e = (up ? 1.0 : -1.0) - v;
        bits |= static_cast<std::uint64_t>(up) << j;
        e8 = e7, e7 = e6, e6 = e5, e5 = e4, e4 = e3, e3 = e2, e2 = e1, e1 = e;
        s8 = s7, s7 = s6, s6 = s5, s5 = s4, s4 = s3, s3 = s2, s2 = s1, s1 = s;
        partial = c8 * e8 - a8 * s8;
        partial += c7 * e7 - a7 * s7;
        partial += c6 * e6 - a6 * s6;
        partial += c5 * e5 - a5 * s5;
        partial += c4 * e4 - a4 * s4;
        partial += c3 * e3 - a3 * s3;
        partial += c2 * e2 - a2 * s2;
    }
    st.e = {e1, e2, e3, e4, e5, e6, e7, e8};
    st.s = {s1, s2, s3, s4, s5, s6, s7, s8};
    st.partial = partial;
    st.last = s1;
    st.resets = resets;
    return bits;
}

}  // namespace

std::uint64_t modulate_run(ModulatorState& state, const double* x, std::size_t count) {
    check(count <= 64, "modulate_run takes at most 64 samples");
    return run<0>(state, x, count);
}

std::uint64_t modulate_block64(ModulatorState& state, const double* x) { return run<64>(state, x, 64); }

}  // namespace quillmere
