#include "core/quantize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "core/detail/quantize_kernels.h"

#include "tests/support/band_power.h"

namespace quillmere {
namespace {

constexpr double lsb24 = 1.0 / 8388608.0;  // one step of 24-bit output, in full scale

const Ntf& pcm_ntf() {
    // The noise shaper the PCM path uses at 705.6 kHz.
    static const Ntf ntf = Ntf::design(7, 24000.0 / 705600.0, 10.0);
    return ntf;
}

struct Call {
    std::vector<double> input;
    std::uint32_t bits = 24;
    bool dither = false;
    bool shaped = false;
    std::uint64_t seed = 0x5EED;
    double gain = 1.0;

    Quantized operator()() const { return quantize(input, bits, dither, shaped ? &pcm_ntf() : nullptr, seed, gain); }
};

std::string fmt_case(detail::QuantizeKernel kernel, std::size_t order, bool dither, std::uint32_t bits, double level) {
    const std::string name = kernel == detail::QuantizeKernel::Portable ? "portable" : "avx2";
    return name + " kernel, order " + std::to_string(order) + (dither ? ", dither, " : ", no dither, ") +
           std::to_string(bits) + " bit, level " + std::to_string(level);
}

std::vector<double> constant(std::size_t n, double value) { return std::vector<double>(n, value); }

std::vector<double> concat(std::vector<double> a, const std::vector<double>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Quantize, Cases) {
    struct Case {
        const char* name;
        Call call;
        std::function<void(const Call&, const Quantized&)> expect;
    };
    auto exactly = [](std::vector<std::int32_t> samples, std::uint64_t clipped) {
        return [=](const Call&, const Quantized& q) {
            EXPECT_EQ(q.samples, samples);
            EXPECT_EQ(q.clipped, clipped);
        };
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"halves round away from zero", {{0.5 * lsb24, -0.5 * lsb24, 1.5 * lsb24, -1.5 * lsb24, 0.49 * lsb24}},
         exactly({1, -1, 2, -2, 0}, 0)},
        {"just below a half rounds down, just above up",
         {{0x1.fffffffffffffp-2 * lsb24, -0x1.fffffffffffffp-2 * lsb24, 0x1.0000000000001p-1 * lsb24,
           0x1.3ffffffffffffp+1 * lsb24, 0x1.fffffffffffffp-1 * lsb24}},
         exactly({0, 0, 1, 2, 1}, 0)},
        {"full scale clips at the top only", {{1.0, -1.0, 2.0, -2.0}},
         exactly({8388607, -8388608, 8388607, -8388608}, 3)},
        {"32 bit range", {{1.0, -1.0, 0.5}, 32}, exactly({2147483647, -2147483647 - 1, 1073741824}, 1)},
        {"8 bit with gain", {{0.5, -0.25}, 8, false, false, 0x5EED, 0.5}, exactly({32, -16}, 0)},
        {"empty input", {{}, 24, true, true}, exactly({}, 0)},
        {"not a number becomes silence and counts", {{nan, 0.5 * lsb24}}, exactly({0, 1}, 1)},
        {"silence with dither stays within one step", {constant(20000, 0.0), 24, true},
         [](const Call&, const Quantized& q) {
             ASSERT_EQ(q.samples.size(), 20000u);
             EXPECT_EQ(q.clipped, 0u);
             int histogram[3] = {0, 0, 0};
             for (std::int32_t v : q.samples) {
                 ASSERT_GE(v, -1);
                 ASSERT_LE(v, 1);
                 ++histogram[v + 1];
             }
             // TPDF of +-1 LSB peak: P(-1) = P(+1) = 1/8, P(0) = 3/4.
             EXPECT_NEAR(histogram[0] / 20000.0, 0.125, 0.015);
             EXPECT_NEAR(histogram[1] / 20000.0, 0.75, 0.015);
             EXPECT_NEAR(histogram[2] / 20000.0, 0.125, 0.015);
         }},
        {"same seed repeats, next channel's seed differs", {constant(4096, 0.0), 24, true, true},
         [](const Call& call, const Quantized& q) {
             EXPECT_EQ(call().samples, q.samples);
             Call next = call;
             next.seed = 0x5EEE;
             EXPECT_NE(next().samples, q.samples);
         }},
        {"far overload with noise shaping clips every sample and keeps the error at 2",
         {concat(constant(1000, 10.0), constant(1000, 0.0)), 24, false, true},
         [](const Call& call, const Quantized& q) {
             EXPECT_EQ(q.clipped, 1000u);
             for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(q.samples[i], 8388607) << i;
             // The loop sees at most +-2 LSB of error during the overload however far beyond full
             // scale the input goes, so what follows does not depend on the size of the overload,
             // and it stays small.
             Call farther = call;
             farther.input = concat(constant(1000, 1e12), constant(1000, 0.0));
             EXPECT_EQ(farther().samples, q.samples);
             for (std::size_t i = 1000; i < 2000; ++i) ASSERT_LE(std::abs(q.samples[i]), 64) << i;
         }},
        {"not a number does not poison the noise shaper", {concat({nan}, constant(100, 0.0)), 24, false, true},
         exactly(std::vector<std::int32_t>(101, 0), 1)},
        {"infinities clip to the ends and count", {{inf, -inf, 0.0}}, exactly({8388607, -8388608, 0}, 2)},
        {"infinities with dither and noise shaping leave what follows alone",
         {concat({inf, -inf}, constant(100, 0.0)), 24, true, true},
         [](const Call&, const Quantized& q) {
             EXPECT_EQ(q.clipped, 2u);
             EXPECT_EQ(q.samples[0], 8388607);
             EXPECT_EQ(q.samples[1], -8388608);
             // The fed-back error is held at 2 LSB, so the shaper settles like after any overload.
             for (std::size_t i = 2; i < q.samples.size(); ++i) ASSERT_LE(std::abs(q.samples[i]), 64) << i;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.expect(c.call, c.call());
    }
}

TEST(QuantizeDeathTest, ContractViolationsStop) {
    const std::vector<double> input{0.0};
    EXPECT_DEATH(quantize(input, 7, false, nullptr, 0, 1.0), "assertion failed: \\(8\\.\\.=32\\)\\.contains\\(&bits\\)");
    EXPECT_DEATH(quantize(input, 33, false, nullptr, 0, 1.0), "assertion failed: \\(8\\.\\.=32\\)\\.contains\\(&bits\\)");
    const Ntf ninth = Ntf::design(9, 0.01, 1.5);
    EXPECT_DEATH(quantize(input, 24, false, &ninth, 0, 1.0), "modulator order 9 outside 1\\.\\.=8");
}

// The quantiser written the plain way, as the yardstick every kernel must match bit for bit:
// histories in arrays, the feedback summed oldest term first as quantize.h states, the C
// library's round, the limits spelt out.
struct Reference {
    Quantized out;
    std::vector<double> feedback;  // s per sample
};

Reference reference_quantize(std::span<const double> x, std::uint32_t bits, bool dither, const Ntf* ntf,
                             std::uint64_t seed, double gain) {
    const std::size_t order = ntf ? ntf->order() : 0;
    const FeedbackTaps taps = ntf ? FeedbackTaps::from_ntf(*ntf) : FeedbackTaps{};
    const double full_scale = std::ldexp(1.0, static_cast<int>(bits) - 1);
    detail::Xoshiro256pp random(seed);
    // Slot i + 8 holds sample i; the 8 slots before sample 0 are the zero start.
    constexpr std::size_t h = noise_shaper_max_order;
    std::vector<double> e(x.size() + h, 0.0), s(x.size() + h, 0.0);
    Reference r;
    r.out.samples.resize(x.size());
    r.feedback.resize(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const std::size_t at = i + h;
        double sum = 0.0;
        for (std::size_t k = order; k >= 1; --k) {
            sum -= taps.a[k - 1] * s[at - k];
            sum += taps.c[k - 1] * e[at - k];
        }
        const double target = (gain * x[i]) * full_scale;
        const double v = target + sum;
        double w = v;
        if (dither) {
            const double u1 = random.uniform();
            const double u2 = random.uniform();
            w = sum + (target + (u1 - u2));
        }
        const double rounded = std::round(w);
        double y = std::isnan(rounded) ? 0.0 : std::clamp(rounded, -full_scale, full_scale - 1.0);
        if (y != rounded) ++r.out.clipped;
        r.out.samples[i] = static_cast<std::int32_t>(y);
        const double error = y - v;
        const double limit = detail::quantize_feedback_limit_lsb;
        e[at] = std::isnan(error) ? 0.0 : std::clamp(error, -limit, limit);
        s[at] = sum;
        r.feedback[i] = sum;
    }
    return r;
}

// Fixed-seed noise around `level` of full scale, with stretches beyond full scale (clipping, and
// the limited error in the loop), a stretch of exact half steps of 16 bit (the rounding ties),
// values far beyond what an integer holds, and a NaN and both infinities.
std::vector<double> awkward_input(std::size_t n, double level) {
    std::mt19937_64 bits(0xC0FFEE);
    auto uniform = [&] { return static_cast<double>(bits() >> 11) * 0x1.0p-53 * 2.0 - 1.0; };
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = level * uniform();
    for (std::size_t i = n / 4; i < n / 4 + 300; ++i) x[i] = 1.25 + 0.5 * uniform();
    for (std::size_t i = n / 2; i < n / 2 + 300; ++i) x[i] = -1.25 - 0.5 * uniform();
    for (std::size_t i = 3 * n / 4; i < 3 * n / 4 + 500; ++i)
        x[i] = std::ldexp(std::floor(uniform() * 200.0) + 0.5, -15);
    x[n / 8] = std::numeric_limits<double>::quiet_NaN();
    x[n / 8 + 1] = std::numeric_limits<double>::infinity();
    x[3 * n / 8] = -std::numeric_limits<double>::infinity();
    x[5 * n / 8] = 1e300;
    x[5 * n / 8 + 7] = -3e12;
    return x;
}

// Every kernel, every order 0 (none) to 8, with and without dither, at 16 and 24 bit, gives the
// plain loop's samples, clip count and feedback to the bit. The feedback is compared as well
// because a sum taken in another order moves its last bits, which the rounded samples would show
// only by rare chance.
TEST(Quantize, EveryKernelMatchesThePlainLoopToTheBit) {
    constexpr std::size_t n = 20000;
    constexpr double band = 24000.0 / 352800.0;  // the engine's protected band at 352.8 kHz
    constexpr double hinf = 10.0;
    for (const double level : {0.97, 1e-4}) {
        const std::vector<double> x = awkward_input(n, level);
        for (std::size_t order = 0; order <= noise_shaper_max_order; ++order) {
            const std::optional<Ntf> ntf = order ? std::optional<Ntf>(Ntf::design(order, band, hinf)) : std::nullopt;
            for (const bool dither : {false, true}) {
                for (const std::uint32_t bits : {16u, 24u}) {
                    const double gain = bits == 16 ? 1.0 : 0.75;
                    const Reference expected = reference_quantize(x, bits, dither, ntf ? &*ntf : nullptr, 0x5EED, gain);
                    for (const detail::QuantizeKernel kernel : detail::quantize_kernels()) {
                        SCOPED_TRACE(fmt_case(kernel, order, dither, bits, level));
                        std::vector<double> feedback(n);
                        const Quantized q =
                            detail::quantize(x, bits, dither, ntf ? &*ntf : nullptr, 0x5EED, gain, kernel, feedback);
                        EXPECT_EQ(q.clipped, expected.out.clipped);
                        const auto diff = std::mismatch(q.samples.begin(), q.samples.end(), expected.out.samples.begin());
                        EXPECT_EQ(diff.first, q.samples.end()) << "first differing sample " << (diff.first - q.samples.begin());
                        std::size_t first_bad = n;
                        for (std::size_t i = 0; i < n && first_bad == n; ++i)
                            if (std::bit_cast<std::uint64_t>(feedback[i]) != std::bit_cast<std::uint64_t>(expected.feedback[i]))
                                first_bad = i;
                        EXPECT_EQ(first_bad, n) << "first differing feedback at sample " << first_bad;
                    }
                }
            }
        }
    }
}

// The public entry point is the best kernel, not a loop of its own.
TEST(Quantize, PublicEntryIsTheBestKernel) {
    const std::vector<double> x = awkward_input(4096, 0.5);
    const Quantized q = quantize(x, 24, true, &pcm_ntf(), 0x5EED, 1.0);
    const Quantized best = detail::quantize(x, 24, true, &pcm_ntf(), 0x5EED, 1.0, detail::quantize_kernels().back());
    EXPECT_EQ(q.samples, best.samples);
    EXPECT_EQ(q.clipped, best.clipped);
}

// A writer on another thread follows quantize_into by the counts it is told: what it copies
// below a count is already final, the counts step by 65 536 and end at the length, and the result
// is the one quantize gives.
TEST(QuantizeInto, AReaderFollowingTheCountsSeesOnlyFinalSamples) {
    const std::vector<double> x = awkward_input(300'000, 0.5);
    const std::size_t n = x.size();
    std::vector<std::int32_t> out(n);
    std::mutex mutex;
    std::condition_variable told;
    std::uint64_t ready = 0;
    std::vector<std::int32_t> copied(n, 0x7FFFFFFF);
    std::vector<std::uint64_t> counts;
    std::thread reader([&] {
        for (std::uint64_t have = 0; have < n;) {
            std::unique_lock lock(mutex);
            told.wait(lock, [&] { return ready > have; });
            const std::uint64_t now = ready;
            lock.unlock();
            std::copy(out.begin() + static_cast<std::ptrdiff_t>(have), out.begin() + static_cast<std::ptrdiff_t>(now),
                      copied.begin() + static_cast<std::ptrdiff_t>(have));
            have = now;
        }
    });
    const QuantizeProgress tell = [&](std::uint64_t samples) {
        {
            const std::lock_guard lock(mutex);
            counts.push_back(samples);
            ready = samples;
        }
        told.notify_all();
    };
    const std::uint64_t clipped = quantize_into(x, out, 24, true, &pcm_ntf(), 0x5EED, 1.0, tell);
    reader.join();
    const Quantized whole = quantize(x, 24, true, &pcm_ntf(), 0x5EED, 1.0);
    EXPECT_EQ(clipped, whole.clipped);
    EXPECT_EQ(out, whole.samples);
    EXPECT_EQ(copied, whole.samples);
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.back(), n);
    for (std::size_t i = 0; i + 1 < counts.size(); ++i) {
        EXPECT_EQ(counts[i], 65536 * (i + 1));
    }
}

// What noise shaping is for: a dithered 16-bit quantisation at 705.6 kHz keeps far less of its
// error in 20 Hz to 20 kHz than the same without shaping, the rest being moved above the band. A
// feedback of the wrong sign or with the wrong taps raises the in-band noise instead.
TEST(Quantize, NoiseShapingLowersTheNoiseIn20HzTo20kHz) {
    constexpr double rate = 705600.0;
    constexpr std::size_t n = std::size_t{1} << 17;
    constexpr std::uint32_t bits = 16;
    std::vector<double> sine(n);
    for (std::size_t i = 0; i < n; ++i) sine[i] = 0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * i / rate);
    const std::vector<double> window = testing::kaiser(n, 20.0);
    auto in_band_error = [&](bool shaped) {
        const Quantized q = Call{sine, bits, true, shaped}();
        const double full_scale = std::ldexp(1.0, bits - 1);
        std::vector<double> error(n);
        for (std::size_t i = 0; i < n; ++i) error[i] = q.samples[i] / full_scale - sine[i];
        return testing::audio_band_power(testing::power_spectrum(error, window), rate).rest;
    };
    const double reduction_db = 10.0 * std::log10(in_band_error(false) / in_band_error(true));
    RecordProperty("in_band_noise_reduction_db", std::to_string(reduction_db));
    // Measured 119 dB on this fixed input; the floor sits far enough below for any machine, and
    // far above what a loop with a wrong tap would still reach.
    EXPECT_GT(reduction_db, 100.0) << reduction_db;
}

}  // namespace
}  // namespace quillmere
