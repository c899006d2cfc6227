// The DSD channel modulation written the plain way, one output sample at a time with arrays and
// no blocks, as the yardstick the fast paths of core/dsd.cpp must match bit for bit.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "core/dsd.h"

namespace quillmere::testing {

// One step exactly as core/modulator.h describes it, histories shifted in arrays.
inline void reference_step(ModulatorState& m, double x, std::uint64_t n, std::vector<std::uint8_t>& bits) {
    double t = m.a[7] * m.x[7];
    for (int i = 6; i >= 0; --i) t = std::fma(m.a[i], m.x[i], t);
    double v = t + x;
    for (int i = 7; i >= 0; --i) {
        v = std::fma(-(m.c[i] + m.a[i]), m.v[i], v);
        v = std::fma(m.y[i], m.c[i], v);
    }
    if (!std::isfinite(v) || std::abs(v) > 32.0) {
        ++m.resets;
        m.v.fill(0.0);
        m.y.fill(0.0);
        m.x.fill(0.0);
        v = x;
    }
    const double y = std::signbit(v) ? -1.0 : 1.0;
    for (int i = 7; i > 0; --i) {
        m.v[i] = m.v[i - 1];
        m.y[i] = m.y[i - 1];
        m.x[i] = m.x[i - 1];
    }
    m.v[0] = v;
    m.y[0] = y;
    m.x[0] = x;
    m.last = v - x;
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
        const std::uint64_t produced = n + delay;
        const std::uint64_t step = produced / factor;
        const std::uint64_t phase = produced % factor;
        double y = 0.0;
        for (std::uint64_t k = 0; k < taps; ++k) {
            const double x = k <= step && step - k < input.size() ? input[step - k] : 0.0;
            y += interpolator.phases[phase][k] * x;
        }
        const double x = y * (setup.gain * 0.5);
        if (n < start_at) continue;
        if (restoring && n == start_at) {
            state = album->saved[channel];
            resets_before = state.resets;
        }
        if (saving && n == save_at) result.saved = state;
        reference_step(state, x, n, result.bits);
    }
    if (restoring && start_at == total) {
        state = album->saved[channel];
        resets_before = state.resets;
    }
    if (saving && save_at == total) result.saved = state;
    result.resets = state.resets - resets_before;
    return result;
}

}  // namespace quillmere::testing
