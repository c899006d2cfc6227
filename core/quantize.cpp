#include "core/quantize.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "common/check.h"

namespace quillmere {

namespace {

constexpr std::size_t max_order = noise_shaper_max_order;
// The fed-back error is limited to +-2 LSB so that a clipped stretch cannot wind the loop up.
constexpr double feedback_limit_lsb = 2.0;

std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// xoshiro256++ seeded through SplitMix64, as the reference generator of Blackman and Vigna.
class Xoshiro256pp {
public:
    explicit Xoshiro256pp(std::uint64_t seed) {
        seed_from(seed);
        if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) seed_from(0);
    }

    std::uint64_t next() {
        const std::uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
        const std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }

    // Uniform in [0, 1) from the top 53 bits.
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

private:
    void seed_from(std::uint64_t seed) {
        for (std::uint64_t i = 1; i <= 4; ++i) {
            std::uint64_t z = seed + i * 0x9E3779B97F4A7C15ULL;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
            s_[i - 1] = z ^ (z >> 31);
        }
    }

    std::array<std::uint64_t, 4> s_{};
};

// Error-feedback filter H - 1 = (p - q)/q applied to the error, always run at order 8 with the
// taps beyond the design's order zero, so one unrolled loop serves every order.
struct Feedback {
    FeedbackTaps taps;
    std::array<double, max_order> e{};  // e[i-1] .. e[i-8]
    std::array<double, max_order> s{};  // s[i-1] .. s[i-8]

    double output() const {
        double sum = 0.0;
        for (std::size_t k = 0; k < max_order; ++k) sum += taps.c[k] * e[k] - taps.a[k] * s[k];
        return sum;
    }

    void push(double error, double feedback) {
        for (std::size_t k = max_order - 1; k > 0; --k) {
            e[k] = e[k - 1];
            s[k] = s[k - 1];
        }
        e[0] = error;
        s[0] = feedback;
    }
};

double limited(double error) {
    if (std::fabs(error) <= feedback_limit_lsb) return error;
    if (error > 0.0) return feedback_limit_lsb;
    if (error < 0.0) return -feedback_limit_lsb;
    return 0.0;  // not a number
}

}  // namespace

Quantized quantize(std::span<const double> samples, std::uint32_t bits, bool dither, const Ntf* ntf,
                   std::uint64_t seed, double gain) {
    check(bits >= 8 && bits <= 32, "assertion failed: (8..=32).contains(&bits)");
    Feedback feedback;
    if (ntf) feedback.taps = FeedbackTaps::from_ntf(*ntf);

    const double full_scale = std::ldexp(1.0, static_cast<int>(bits) - 1);
    Quantized result;
    result.samples.resize(samples.size());
    // One loop per combination of switches, so the per-sample path carries no tests of them.
    auto run = [&]<bool shaping, bool dithering>() {
        const double lowest = -full_scale;
        const double highest = full_scale - 1.0;
        Xoshiro256pp random(seed);
        std::uint64_t clipped = 0;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const double target = (gain * samples[i]) * full_scale;
            const double shaped = shaping ? feedback.output() : 0.0;
            const double v = target + shaped;
            double w = v;
            if constexpr (dithering) {
                const double u1 = random.uniform();
                const double u2 = random.uniform();
                w = v + (u1 - u2);
            }
            const double rounded = std::round(w);  // halves away from zero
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
            result.samples[i] = static_cast<std::int32_t>(y);
            if constexpr (shaping) feedback.push(limited(y - v), shaped);
        }
        result.clipped = clipped;
    };
    if (ntf && dither)
        run.template operator()<true, true>();
    else if (ntf)
        run.template operator()<true, false>();
    else if (dither)
        run.template operator()<false, true>();
    else
        run.template operator()<false, false>();
    return result;
}

}  // namespace quillmere
