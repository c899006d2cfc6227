// Noise transfer functions for the two noise shapers: the error-feedback quantiser of the PCM
// path and the 1-bit modulator of the DSD path. A design puts n zeros on the unit circle inside
// the protected band (Gauss-Legendre nodes of the band) and n Butterworth poles whose cutoff is
// pushed as high as the out-of-band gain limit allows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillmere {

struct Ntf {
    // Angles of the zeros e^(j*angle), radians per sample, in the order of the Legendre roots
    // (largest first).
    std::vector<double> zero_angles;
    // H(z) = (sum numerator[k] z^-k) / (sum denominator[k] z^-k), k = 0..order; both lists
    // have order + 1 entries and start with 1, so H(infinity) = 1 as a noise-shaping loop needs.
    std::vector<double> numerator;
    std::vector<double> denominator;

    // order: 1..31 (a contract; the noise shapers themselves accept at most 8).
    // band: edge of the protected band in cycles per sample (0 < band < 0.5).
    // hinf: the largest magnitude H may reach on the unit circle.
    // The result is deterministic to the bit for the same arguments.
    static Ntf design(std::uint64_t order, double band, double hinf);

    std::size_t order() const { return numerator.empty() ? 0 : numerator.size() - 1; }
};

// The highest order either noise shaper runs. The DSD modulator always runs its loop at this
// order, with the taps beyond the design's order zero; the PCM quantiser has a loop per order.
constexpr std::size_t noise_shaper_max_order = 8;

// The taps of the error-feedback filter H - 1 = (p - q)/q that both noise shapers apply to their
// quantisation error.
struct FeedbackTaps {
    std::array<double, noise_shaper_max_order> c{};  // numerator[k] - denominator[k], k = 1..8
    std::array<double, noise_shaper_max_order> a{};  // denominator[k], k = 1..8

    // The order of `ntf` must be 1..8 (a contract).
    static FeedbackTaps from_ntf(const Ntf& ntf);
};

}  // namespace quillmere
