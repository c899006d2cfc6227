// The DSD channel modulation written the plain way, one output sample at a time with arrays and
// no blocks, as the yardstick the fast paths of core/dsd.cpp must match bit for bit.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "core/dsd.h"

namespace quillmere::testing {

inline void reference_step(ModulatorState& m, double x, std::uint64_t n, std::vector<std::uint8_t>& bits) {
    const double known = m.partial - m.a[0] * m.s[0];
    double s = known + m.c[0] * m.e[0];
    // Formed as (x + known) + c[0]*e[0] rather than x + s, so the rounding order the fast paths
    // must match is fixed.
    double v = (x + known) + m.c[0] * m.e[0];
    // A runaway loop clears every history and is fed the bare input; with the 70.0 stretch, v
    // exceeds 32 and each such sample counts one reset.
    if (!std::isfinite(v) || std::abs(v) > 32.0) {
        ++m.resets;
        m.e.fill(0.0);
        m.s.fill(0.0);
        m.partial = 0.0;
        s = 0.0;
        v = x;
    }
    // signbit sends -0.0 to -1, so the sign alone picks the output and e is the quantisation
    // error.
    const double y = std::signbit(v) ? -1.0 : 1.0;
    const double e = y - v;
    // Histories shift one place, dropping index 7.
    for (int k = 7; k > 0; --k) {
        m.e[k] = m.e[k - 1];
        m.s[k] = m.s[k - 1];
    }
    m.e[0] = e;
    m.s[0] = s;
    m.last = s;
    // The partial sum for the next sample, oldest term first.
    m.partial = m.c[7] * m.e[7] - m.a[7] * m.s[7];
    for (int k = 6; k >= 1; --k) m.partial += m.c[k] * m.e[k] - m.a[k] * m.s[k];
    // Bits go least significant first within each byte, e.g. n = 10 sets bit 2 of byte 1; bits
    // must be zeroed and large enough, since only ones are written.
    if (y > 0.0) bits[n / 8] |= static_cast<std::uint8_t>(1u << (n % 8));
}

inline ChannelBits reference_modulate(const DsdSetup& setup, std::span<const double> input, std::size_t channel,
                                      std::uint64_t own, std::uint64_t lead_in, const AlbumHooks* album) {
    const Interpolator& interpolator = setup.interpolator;
    const std::uint64_t factor = setup.factor;
    const std::uint64_t taps = interpolator.taps_per_phase();
    const std::uint64_t delay = interpolator.delay();
    const std::uint64_t total = input.size() * factor;
    const bool restoring = album && !album->saved.empty();
    const bool saving = album && album->save;
    const std::uint64_t start_at = restoring ? factor * lead_in : 0;
    const std::uint64_t save_at = factor * (own + lead_in);

    ModulatorState state = ModulatorState::from_ntf(setup.ntf);
    std::uint64_t resets_before = 0;
    ChannelBits result;
    result.bits.assign((total + 7) / 8, 0);
    for (std::uint64_t n = 0; n < total; ++n) {
        // Output n is the filter's output delay samples later, e.g. factor 4 with delay 31 gives n
        // = 0 step 7, phase 3; input outside the span reads as zero.
        const std::uint64_t produced = n + delay;
        const std::uint64_t step = produced / factor;
        const std::uint64_t phase = produced % factor;
        double y = 0.0;
        for (std::uint64_t k = 0; k < taps; ++k) {
            const double x = k <= step && step - k < input.size() ? input[step - k] : 0.0;
            y += interpolator.phases[phase][k] * x;
        }
        const double x = y * (setup.gain * 0.5);
        // Before the restore point the loop is not stepped, so those bits stay zero.
        if (n < start_at) continue;
        if (restoring && n == start_at) {
            state = album->saved[channel];
            // Resets carried in the restored state are subtracted at the end, so only this run's
            // resets count.
            resets_before = state.resets;
        }
        // The save is taken before stepping sample save_at, i.e. after factor * (own + lead_in)
        // samples.
        if (saving && n == save_at) result.saved = state;
        reference_step(state, x, n, result.bits);
    }
    // A restore point equal to total is never reached in the loop, so it is applied here; one past
    // total is never applied.
    if (restoring && start_at == total) {
        state = album->saved[channel];
        resets_before = state.resets;
    }
    if (saving && save_at == total) result.saved = state;
    result.resets = state.resets - resets_before;
    return result;
}

}  // namespace quillmere::testing
