// Judging audio in the frequency domain: a Kaiser window, the power spectrum of one long
// transform, and the power in the audio band (20 Hz to 20 kHz) split into a tone and the rest.
// One transform over the whole signal is an ideal low-pass as long as the signal.
#pragma once

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quillmere::testing {

// Modified Bessel function I0 by its power series.
inline double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 500 && term > 1e-17 * sum; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

// A Kaiser window of `n` points; beta 20 puts its side lobes some 190 dB down, beta 30 further.
inline std::vector<double> kaiser(std::size_t n, double beta) {
    std::vector<double> w(n);
    const double i0_beta = bessel_i0(beta);
    for (std::size_t i = 0; i < n; ++i) {
        const double r = 2.0 * static_cast<double>(i) / static_cast<double>(n - 1) - 1.0;
        w[i] = bessel_i0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0_beta;
    }
    return w;
}

// |X_k|² for k = 0 .. n/2 of the samples times the window (both of length n).
inline std::vector<double> power_spectrum(const std::vector<double>& samples, const std::vector<double>& window) {
    const std::size_t n = window.size();
    double* x = fftw_alloc_real(n);
    fftw_complex* spectrum = fftw_alloc_complex(n / 2 + 1);
    for (std::size_t i = 0; i < n; ++i) x[i] = samples[i] * window[i];
    fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(n), x, spectrum, FFTW_ESTIMATE);
    fftw_execute(plan);
    std::vector<double> power(n / 2 + 1);
    for (std::size_t k = 0; k < power.size(); ++k) power[k] = spectrum[k][0] * spectrum[k][0] + spectrum[k][1] * spectrum[k][1];
    fftw_destroy_plan(plan);
    fftw_free(spectrum);
    fftw_free(x);
    return power;
}

struct BandPower {
    double tone = 0.0;  // within the tone's half width
    double rest = 0.0;  // everything else in the band: noise and distortion

    double snr_db() const { return 10.0 * std::log10(tone / rest); }
};

constexpr double audio_band_low_hz = 20.0;
constexpr double audio_band_high_hz = 20000.0;

// The power of the bins from 20 Hz to 20 kHz of a spectrum of `n` = 2·(size − 1) points at
// `rate`; the bins within `tone_half_width_hz` of `tone_hz` count as the tone.
inline BandPower audio_band_power(const std::vector<double>& power, double rate, std::optional<double> tone_hz = {},
                                  double tone_half_width_hz = 0.0) {
    const double bin_hz = rate / static_cast<double>(2 * (power.size() - 1));
    BandPower band;
    for (std::size_t k = 1; k < power.size(); ++k) {
        const double f = static_cast<double>(k) * bin_hz;
        if (f < audio_band_low_hz || f > audio_band_high_hz) continue;
        (tone_hz && std::fabs(f - *tone_hz) <= tone_half_width_hz ? band.tone : band.rest) += power[k];
    }
    return band;
}

// The bits of a packed 1-bit stream (least significant bit first) as ±1.
inline std::vector<double> bipolar(const std::vector<std::uint8_t>& bits, std::size_t count) {
    std::vector<double> x(count);
    for (std::size_t i = 0; i < count; ++i) x[i] = (bits[i / 8] >> (i % 8) & 1) ? 1.0 : -1.0;
    return x;
}

}  // namespace quillmere::testing
