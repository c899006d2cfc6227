#include "common/stop.h"
#include "core/reconstruct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/address_space.h"
#include "support/signals.h"

namespace quillmere {
namespace {

using testing::noise;

struct NamedShape {
    const char* name;
    FilterShape shape;
};

const NamedShape all_shapes[] = {
    {"Nyquist", FilterShape::nyquist()},
    {"Steep", FilterShape::steep()},
    {"Gentle", FilterShape::gentle()},
    {"Brickwall", FilterShape::brickwall()},
    // Reaches far into the image band, so many bins above the old Nyquist frequency are built.
    {"wide taper", FilterShape{ShapeKind::Taper, 0.8, 1.25}},
};

// --- the slow, obvious reference -----------------------------------------------------------------

using Ld = long double;
constexpr Ld two_pi = 2 * std::numbers::pi_v<Ld>;

Ld ref_weight(const FilterShape& s, Ld v) {
    if (s.kind == ShapeKind::Taper) {
        if (v <= s.pass_edge) return 1;
        if (v >= s.stop_edge) return 0;
        return (std::cos(std::numbers::pi_v<Ld> * (v - s.pass_edge) / (s.stop_edge - s.pass_edge)) + 1) / 2;
    }
    return v < 1 ? 1 : v == 1 ? 0.5L : 0;
}

// e^(sign·2πi·(a·b mod m)/m), reduced exactly before the angle is formed.
std::complex<Ld> unit(std::uint64_t a, std::uint64_t b, std::uint64_t m, int sign) {
    const Ld angle = two_pi * static_cast<Ld>((a * b) % m) / static_cast<Ld>(m);
    return {std::cos(angle), sign * std::sin(angle)};
}

// The output straight from its definition: a plain DFT of the padded track, the weights applied
// bin by bin (the image band from the mirrored bins), and the inverse real DFT of the period
// evaluated sample by sample.
std::vector<double> reference(const std::vector<double>& x, const ReconstructParams& p) {
    const auto z = reconstruct_sizes(x.size(), p);
    const std::uint64_t n = z.n, q = z.q;
    std::vector<Ld> padded(n, 0);
    for (std::size_t i = 0; i < x.size(); ++i) padded[p.padding + i] = x[i];
    std::vector<std::complex<Ld>> spectrum(q + 1);
    for (std::uint64_t k = 0; k <= q; ++k)
        for (std::uint64_t t = 0; t < n; ++t) spectrum[k] += padded[t] * unit(k, t, n, -1);

    std::uint64_t b_max = q;
    if (p.shape.kind == ShapeKind::Taper && p.up > p.down && p.shape.stop_edge > 1.0)
        b_max = std::min<std::uint64_t>(n - 1, static_cast<std::uint64_t>(p.shape.stop_edge * static_cast<double>(q)));
    std::vector<std::complex<Ld>> y(b_max + 1);
    for (std::uint64_t k = 0; k <= b_max; ++k) {
        const Ld w = ref_weight(p.shape, static_cast<Ld>(static_cast<double>(k) / static_cast<double>(q))) / n;
        y[k] = w * (k <= q ? spectrum[k] : std::conj(spectrum[n - k]));
    }

    std::vector<double> out(z.out_len);
    for (std::uint64_t i = 0; i < z.out_len; ++i) {
        Ld sum = y[0].real();
        if (p.up == p.down) {
            const std::uint64_t m = i + p.padding;
            for (std::uint64_t k = 1; k < q; ++k) sum += 2 * (y[k] * unit(k, m, n, 1)).real();
            sum += y[q].real() * (m % 2 == 0 ? 1 : -1);
        } else {
            for (std::uint64_t l = 1; l <= b_max; ++l) sum += 2 * (y[l] * unit(l, i + z.z, z.u, 1)).real();
        }
        out[i] = static_cast<double>(sum);
    }
    return out;
}

// --- parameters and sizes ------------------------------------------------------------------------

TEST(ReconstructParams, ReducesTheRatioAndPadsTwoSeconds) {
    struct Case {
        std::uint32_t source, target;
        std::uint64_t up, down, padding;
    };
    const Case cases[] = {
        {44100, 352800, 8, 1, 88200},
        {44100, 48000, 160, 147, 88200},  // 600·147
        {48000, 48000, 1, 1, 96000},
        {44100, 96000, 320, 147, 88200},
        {7, 10, 10, 7, 14},
        {11025, 44101, 44101, 11025, 22050},  // coprime rates: two seconds are exactly two periods of down
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.source) + " -> " + std::to_string(c.target));
        auto p = ReconstructParams::make(c.source, c.target, FilterShape::gentle());
        EXPECT_EQ(p.up, c.up);
        EXPECT_EQ(p.down, c.down);
        EXPECT_EQ(p.padding, c.padding);
        EXPECT_EQ(p.padding % p.down, 0u);
        EXPECT_EQ(p.shape.pass_edge, 0.9);
    }
}

TEST(ReconstructSizes, ThreeMinutesAt44k1) {
    struct Case {
        const char* name;
        std::uint32_t target;
        ReconstructSizes expected;
        std::uint64_t bytes;
    };
    const Case cases[] = {
        {"to 352800", 352800, {8128512, 4064256, 65028096, 705600, 63504000, 64, 1016064}, 703116288},
        {"to 48000", 48000, {8128512, 4064256, 8847360, 96000, 8640000, 64, 138240}, 151842816},
    };
    const std::uint64_t len = 7938000;  // 180 s at 44 100 Hz
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = ReconstructParams::make(44100, c.target, FilterShape::nyquist());
        auto z = reconstruct_sizes(len, p);
        EXPECT_EQ(z.n, c.expected.n);
        EXPECT_EQ(z.q, c.expected.q);
        EXPECT_EQ(z.u, c.expected.u);
        EXPECT_EQ(z.z, c.expected.z);
        EXPECT_EQ(z.out_len, c.expected.out_len);
        EXPECT_EQ(z.d, c.expected.d);
        EXPECT_EQ(z.v, c.expected.v);
        EXPECT_EQ(estimate_bytes(len, p), c.bytes);
    }
}

TEST(ReconstructSizes, TransformLengthIsEvenAndSevenSmooth) {
    // 11 is not 7-smooth, 13·2 neither; an odd down forces an even u.
    struct Case {
        std::uint64_t len, up, down, padding, n;
    };
    const Case cases[] = {
        {11, 2, 1, 0, 12}, {25, 2, 1, 0, 28}, {0, 2, 1, 0, 2}, {1, 2, 1, 0, 2}, {3, 160, 147, 0, 294},
        {295, 160, 147, 0, 588},  // u = 3 would give an odd length
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("len " + std::to_string(c.len) + " down " + std::to_string(c.down));
        ReconstructParams p{FilterShape::nyquist(), c.up, c.down, c.padding};
        EXPECT_EQ(reconstruct_sizes(c.len, p).n, c.n);
    }
}

// 100 samples with 8 of padding on each side need a period of at least 116; the first even,
// 7-smooth one is 120, at 40 bytes a sample.
TEST(EstimateBytes, SameRateCountsFortyBytesPerPeriodSample) {
    ReconstructParams p{FilterShape::nyquist(), 1, 1, 8};
    EXPECT_EQ(estimate_bytes(100, p), 4800u);
}

// Whatever the rates, the estimate holds at least the transform of the source and the collected
// output, one double each per sample, and a longer track never needs less.
TEST(EstimateBytes, CoversTheTransformAndTheOutputAndGrowsWithTheLength) {
    for (std::uint32_t target : {88200u, 96000u, 352800u, 705600u}) {
        SCOPED_TRACE(target);
        const auto p = ReconstructParams::make(44100, target, FilterShape::nyquist());
        std::uint64_t previous = 0;
        for (std::uint64_t len : {1000u, 44100u, 441000u, 441001u}) {
            const auto z = reconstruct_sizes(len, p);
            const std::uint64_t bytes = estimate_bytes(len, p);
            EXPECT_GE(bytes, sizeof(double) * (z.n + z.out_len)) << len;
            EXPECT_GE(bytes, previous) << len;
            previous = bytes;
        }
    }
}

// The phase workspaces: 128 bytes per phase sample up to 512 MiB, then 512 MiB until the 32 bytes
// per sample of one pair and its folded spectrum are more, then those; never falling.
TEST(EstimateBytes, PhaseWorkspacesStopGrowingFastForLongTracks) {
    constexpr std::uint64_t mib = std::uint64_t{1} << 20;
    struct Case {
        std::uint64_t v, bytes;
    };
    const Case cases[] = {
        {1'016'064, 128 * 1'016'064},  // three minutes at 8fS
        {4 * mib, 512 * mib},          // the widest groups just fit
        {4 * mib + 1, 512 * mib},
        {16 * mib, 512 * mib},         // one pair per group, two at once, fills it
        {39'690'000, 32 * 39'690'000},  // an hour at 16fS
    };
    std::uint64_t previous = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(phase_workspace_budget(c.v), c.bytes);
        EXPECT_GE(phase_workspace_budget(c.v), previous);
        previous = phase_workspace_budget(c.v);
    }
}

// --- agreement with the definition ---------------------------------------------------------------

struct ReferenceCase {
    const char* name;
    std::uint64_t up, down, padding, len, d;
};

const ReferenceCase reference_cases[] = {
    {"44100 -> 352800", 8, 1, 20, 720, 64},
    {"44100 -> 48000", 160, 147, 147, 300, 64},
    {"d = 63, last iteration single-phase", 7, 1, 14, 600, 63},
    {"d = 1, one phase of the whole period", 127, 100, 0, 100, 1},
    {"same rate", 1, 1, 8, 100, 1},
    {"two-point transform, phases of one sample", 3, 1, 0, 2, 6},
};

TEST(ReconstructStream, AgreesWithTheDirectDefinition) {
    unsigned seed = 1;
    for (const auto& c : reference_cases) {
        for (const auto& s : all_shapes) {
            SCOPED_TRACE(std::string(c.name) + ", " + s.name);
            ReconstructParams p{s.shape, c.up, c.down, c.padding};
            auto z = reconstruct_sizes(c.len, p);
            ASSERT_EQ(z.d, c.d);
            auto x = noise(c.len, seed++);
            auto expected = reference(x, p);

            std::vector<double> got(z.out_len, 0.0);
            std::vector<int> deliveries(z.out_len, 0);
            std::uint64_t outside = 0;
            auto collect = [&](std::uint64_t n, double v) {
                if (n >= z.out_len) {
                    ++outside;
                    return;
                }
                ++deliveries[n];
                got[n] = v;
            };
            reconstruct_stream(x, p, sink_to(collect));

            EXPECT_EQ(outside, 0u);
            std::uint64_t not_once = 0;
            double worst = 0.0;
            for (std::uint64_t n = 0; n < z.out_len; ++n) {
                not_once += deliveries[n] != 1;
                worst = std::max(worst, std::fabs(got[n] - expected[n]));
            }
            EXPECT_EQ(not_once, 0u);
            EXPECT_LE(worst, 1e-12);
        }
    }
}

// Seconds of a track hold a few hundred thousand bins per phase, so the synthesis re-seeds its
// twiddles hundreds of times and folds the spectrum over several wraps; the plain DFT of the
// short cases cannot reach that far. A few impulses have a spectrum of closed form, and output
// samples spread over every phase are evaluated one by one from the weighted spectrum in long
// double (a phasor advanced per bin, re-seeded exactly every 1024 bins).
TEST(UpsampleRange, AgreesWithTheDirectDefinitionOnALongTrack) {
    struct Impulse {
        std::uint64_t at;
        double value;
    };
    const Impulse impulses[] = {{0, 0.9}, {1, -0.7}, {4410, 0.5}, {100000, -0.8}, {220499, 0.6}, {352799, -0.3}};
    const std::uint64_t len = 352800;  // 8 s at 44 100 Hz
    std::vector<double> x(len, 0.0);
    for (const auto& i : impulses) x[i.at] = i.value;

    for (std::uint32_t target : {352800u, 48000u}) {
        for (const auto& s : {all_shapes[0], all_shapes[4]}) {
            SCOPED_TRACE(std::string(s.name) + " to " + std::to_string(target));
            const auto p = ReconstructParams::make(44100, target, s.shape);
            const auto z = reconstruct_sizes(len, p);
            std::uint64_t b_max = z.q;
            if (s.shape.kind == ShapeKind::Taper && s.shape.stop_edge > 1.0)
                b_max = std::min<std::uint64_t>(
                    z.n - 1, static_cast<std::uint64_t>(s.shape.stop_edge * static_cast<double>(z.q)));
            std::vector<std::complex<Ld>> y(b_max + 1);
            for (std::uint64_t l = 0; l <= b_max; ++l) {
                const std::uint64_t k = l <= z.q ? l : z.n - l;
                std::complex<Ld> bin = 0;
                for (const auto& i : impulses) bin += static_cast<Ld>(i.value) * unit(k, p.padding + i.at, z.n, -1);
                const Ld v = static_cast<double>(l) / static_cast<double>(z.q);
                const Ld w = ref_weight(s.shape, v) / z.n;
                y[l] = w * (l <= z.q ? bin : std::conj(bin));
            }

            const auto got = upsample_range(x, p, 0, z.out_len);
            ASSERT_EQ(got.size(), z.out_len);
            double worst = 0.0;
            for (std::uint64_t k = 0; k < 200; ++k) {
                const std::uint64_t i = k == 0 ? z.out_len - 1 : (k * 104729) % z.out_len;
                const std::uint64_t m = i + z.z;
                const auto step = unit(1, m, z.u, 1);
                std::complex<Ld> phasor = 1;
                Ld sum = y[0].real();
                for (std::uint64_t l = 1; l <= b_max; ++l) {
                    phasor = l % 1024 == 0 ? unit(l, m, z.u, 1) : phasor * step;
                    sum += 2 * (y[l] * phasor).real();
                }
                worst = std::max(worst, std::fabs(got[i] - static_cast<double>(sum)));
            }
            EXPECT_LE(worst, 1e-12);
        }
    }
}

TEST(ReconstructStream, IntegerRatiosReproduceSourceSamplesOnlyWithComplementaryShapes) {
    struct Case {
        const char* name;
        FilterShape shape;
        bool reproduces;
    };
    const Case cases[] = {
        {"Nyquist", FilterShape::nyquist(), true},
        {"Brickwall", FilterShape::brickwall(), true},
        {"Steep", FilterShape::steep(), false},
        {"Gentle", FilterShape::gentle(), false},
    };
    // Ten seconds: about 200 000 bins per phase, so hundreds of phasor re-seeds lie between them.
    const auto x = noise(441000, 7);
    for (std::uint32_t target : {88200u, 352800u}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " to " + std::to_string(target));
            auto p = ReconstructParams::make(44100, target, c.shape);
            double worst = 0.0;
            auto compare = [&](std::uint64_t n, double v) {
                if (n % p.up == 0) worst = std::max(worst, std::fabs(v - x[n / p.up]));
            };
            reconstruct_stream(x, p, sink_to(compare));
            if (c.reproduces)
                EXPECT_LE(worst, 1e-12);
            else
                EXPECT_GT(worst, 1e-3);
        }
    }
}

TEST(ReconstructStream, EmptyTrackDeliversNothing) {
    std::uint64_t calls = 0;
    auto count = [&](std::uint64_t, double) { ++calls; };
    for (auto p : {ReconstructParams::make(44100, 352800, FilterShape::nyquist()),
                   ReconstructParams::make(44100, 44100, FilterShape::nyquist())})
        reconstruct_stream({}, p, sink_to(count));
    EXPECT_EQ(calls, 0u);
    EXPECT_TRUE(upsample_range({}, ReconstructParams::make(44100, 48000, FilterShape::nyquist()), 0, 0).empty());
}

TEST(ReconstructStream, OneSampleYieldsTheWholeRatioRoundedDown) {
    struct Case {
        std::uint32_t source, target;
        std::uint64_t out;
    };
    const Case cases[] = {{44100, 48000, 1}, {44100, 352800, 8}, {44100, 96000, 2}, {48000, 48000, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.source) + " -> " + std::to_string(c.target));
        auto p = ReconstructParams::make(c.source, c.target, FilterShape::nyquist());
        std::vector<std::uint64_t> seen;
        auto collect = [&](std::uint64_t n, double) { seen.push_back(n); };
        const double one[] = {0.5};
        reconstruct_stream(one, p, sink_to(collect));
        EXPECT_EQ(seen.size(), c.out);
    }
}

TEST(ReconstructStream, CancelStopsBeforeTheNextPairOfPhases) {
    auto p = ReconstructParams::make(44100, 352800, FilterShape::nyquist());
    const auto x = noise(1000, 3);
    const auto z = reconstruct_sizes(x.size(), p);

    StopSource stopped;
    stopped.request_stop();
    const StopToken stopped_token = stopped.get_token();
    std::uint64_t calls = 0;
    auto count = [&](std::uint64_t, double) { ++calls; };
    reconstruct_stream(x, p, sink_to(count), stopped_token);
    EXPECT_EQ(calls, 0u) << "a stop requested beforehand stops before the first pair";

    // Requested while the first pair is delivered: that pair completes, nothing after it.
    StopSource stop_on_first;
    const StopToken token = stop_on_first.get_token();
    std::vector<std::uint64_t> seen;
    auto cancel_on_first = [&](std::uint64_t n, double) {
        stop_on_first.request_stop();
        seen.push_back(n);
    };
    reconstruct_stream(x, p, sink_to(cancel_on_first), token);
    std::uint64_t expected = 0;
    for (std::uint64_t n = 0; n < z.out_len; ++n) expected += (n + z.z) % z.d < 2;
    EXPECT_EQ(seen.size(), expected);
    for (auto n : seen) EXPECT_LT((n + z.z) % z.d, 2u) << n;

    // The same-rate case has no cancel check.
    auto same = ReconstructParams::make(44100, 44100, FilterShape::nyquist());
    calls = 0;
    reconstruct_stream(x, same, sink_to(count), stopped_token);
    EXPECT_EQ(calls, x.size());
}

struct ParamsCase {
    const char* name;
    ReconstructParams params;
    std::size_t len;
};

const ParamsCase all_shapes_of_synthesis[] = {
    {"44100 -> 48000", ReconstructParams::make(44100, 48000, FilterShape::nyquist()), 3000},
    {"d = 63, last iteration single-phase", ReconstructParams{FilterShape::nyquist(), 7, 1, 14}, 600},
    // Phases are collected in groups of eight neighbours, two groups at a time taken from
    // both halves of the period: a short last group, and an odd number of groups.
    {"d = 60, a short last group", ReconstructParams{FilterShape::gentle(), 3, 1, 0}, 40},
    {"d = 40, five groups", ReconstructParams{FilterShape::nyquist(), 5, 1, 0}, 32},
    {"same rate", ReconstructParams::make(44100, 44100, FilterShape::gentle()), 300},
};

TEST(UpsampleRange, ReturnsTheStreamedSamplesInTimeOrderWithTheirPeak) {
    for (const auto& a : all_shapes_of_synthesis) {
        const auto& p = a.params;
        const auto x = noise(a.len, 11);
        const auto z = reconstruct_sizes(x.size(), p);
        std::vector<double> streamed(z.out_len);
        auto collect = [&](std::uint64_t n, double v) { streamed[n] = v; };
        reconstruct_stream(x, p, sink_to(collect));

        struct Case {
            std::uint64_t start, count;
        };
        const Case cases[] = {{0, z.out_len}, {5, 100}, {z.out_len - 1, 1}, {17, 0}, {z.out_len, 0}};
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(a.name) + ": start " + std::to_string(c.start) + " count " +
                         std::to_string(c.count));
            double peak = -1.0;
            auto got = upsample_range(x, p, c.start, c.count, &peak);
            ASSERT_EQ(got.size(), c.count);
            for (std::uint64_t i = 0; i < c.count; ++i) ASSERT_EQ(got[i], streamed[c.start + i]) << i;
            // The peak taken on the way is that of the range, not of the whole output.
            EXPECT_EQ(peak, peak_of(got));
        }
    }
}

// Runs, which may come from two threads at once, cover every output index exactly once, each
// phase in one run, with the values the stream gives.
TEST(ReconstructRuns, CoverEveryIndexOnceWithTheStreamedValues) {
    for (const auto& a : all_shapes_of_synthesis) {
        SCOPED_TRACE(a.name);
        const auto x = noise(a.len, 11);
        const auto z = reconstruct_sizes(x.size(), a.params);
        std::vector<double> streamed(z.out_len);
        auto collect = [&](std::uint64_t n, double v) { streamed[n] = v; };
        reconstruct_stream(x, a.params, sink_to(collect));

        std::mutex lock;
        std::vector<double> got(z.out_len);
        std::vector<int> times(z.out_len, 0);
        std::set<std::uint64_t> phases;
        reconstruct_runs(x, a.params, [&](const PhaseRun& run) {
            const std::lock_guard guard(lock);
            EXPECT_TRUE(phases.insert(run.first % z.d).second) << "phase " << run.first % z.d << " twice";
            EXPECT_EQ(run.step, z.d);
            for (std::uint64_t i = 0; i < run.count; ++i) {
                const std::uint64_t n = run.first + i * run.step;
                ASSERT_LT(n, z.out_len);
                ++times[n];
                got[n] = run.values[i * run.stride];
            }
        });
        EXPECT_EQ(std::count(times.begin(), times.end(), 1), static_cast<std::ptrdiff_t>(z.out_len));
        EXPECT_TRUE(got == streamed);
    }
}

TEST(PeakSink, KeepsTheLargestMagnitudeAndIgnoresNan) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    double peak = 0.0;
    auto sink = peak_sink(peak);
    for (double v : {0.25, -0.75, nan, 0.5}) sink(0, v);
    EXPECT_EQ(peak, 0.75);

    peak = nan;  // a NaN already held is replaced, not kept
    sink(0, -0.125);
    EXPECT_EQ(peak, 0.125);

    // peak_of by the same rule, wherever the largest value or a NaN sits in its run of eight.
    for (std::size_t length : {2u, 7u, 8u, 9u, 64u, 67u}) {
        for (std::size_t at = 0; at < length; ++at) {
            std::vector<double> x(length, 0.5);
            x[at] = -0.875;
            x[(at + 1) % length] = nan;
            EXPECT_EQ(peak_of(x), 0.875) << "length " << length << ", largest at " << at;
        }
    }
    EXPECT_EQ(peak_of(std::vector<double>(9, nan)), 0.0);
    EXPECT_EQ(peak_of({}), 0.0);

    // copy_run copies a run's values from any first one on and gives their peak by the same rule,
    // for every stride it has a loop of its own for and one it has not.
    for (std::size_t stride : {1u, 2u, 3u}) {
        for (std::size_t length : {3u, 4u, 5u, 11u}) {
            for (std::size_t at = 1; at < length; ++at) {
                SCOPED_TRACE("stride " + std::to_string(stride) + ", length " + std::to_string(length) +
                             ", largest at " + std::to_string(at));
                std::vector<double> values(length * stride, 9.0);  // 9 between the run's values
                for (std::size_t i = 0; i < length; ++i) values[i * stride] = 0.25 * static_cast<double>(i % 3);
                values[at * stride] = -0.875;
                values[((at + 1) % length) * stride] = nan;
                values[0] = 2.0;  // before the first value copied
                const PhaseRun run{0, 1, length, values.data(), stride};
                std::vector<double> copied(length - 1, -1.0);
                EXPECT_EQ(copy_run(run, 1, length - 1, copied.data()), 0.875);
                for (std::size_t i = 1; i < length; ++i) {
                    const double want = values[i * stride];
                    if (std::isnan(want))
                        EXPECT_TRUE(std::isnan(copied[i - 1])) << i;
                    else
                        EXPECT_EQ(copied[i - 1], want) << i;
                }
            }
        }
    }

    // Through a reconstruction: a full-scale square wave overshoots (Gibbs).
    std::vector<double> square(4410);
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 50) % 2 ? 1.0 : -1.0;
    peak = 0.0;
    reconstruct_stream(square, ReconstructParams::make(44100, 176400, FilterShape::nyquist()), peak_sink(peak));
    EXPECT_GT(peak, 1.05);
    EXPECT_LT(peak, 1.3);
}

using ReconstructDeathTest = ::testing::Test;

TEST(ReconstructDeathTest, ContractViolationsStopWithTheirText) {
    const double x[] = {0.1, 0.2, 0.3};
    auto nothing = [](std::uint64_t, double) {};
    EXPECT_DEATH(ReconstructParams::make(48000, 44100, FilterShape::nyquist()), "only upsampling is supported");
    EXPECT_DEATH(reconstruct_stream(x, ReconstructParams{FilterShape::nyquist(), 1, 2, 0}, sink_to(nothing)),
                 "only upsampling is supported");
    EXPECT_DEATH(reconstruct_stream(x, ReconstructParams{FilterShape::nyquist(), 160, 147, 100}, sink_to(nothing)),
                 "padding must be a multiple of down");
    auto p = ReconstructParams::make(44100, 352800, FilterShape::nyquist());
    EXPECT_DEATH(upsample_range(x, p, 20, 5), "range outside the output");
    EXPECT_DEATH(upsample_range(x, p, 1, std::numeric_limits<std::uint64_t>::max()), "range outside the output");
}

// When the system refuses memory at any point of a reconstruction (here an address space that
// ends a little further on each time), the call fails with std::bad_alloc and the caller goes on;
// the transform library's own allocations must never be the ones refused, since it ends the
// process then.
TEST(ReconstructDeathTest, RefusedMemoryEndsTheCallNotTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Ten seconds at 44.1 kHz to 16 times the rate: a 5 MB spectrum, 56 MB of result.
    const auto x = noise(441000, 3);
    const auto p = ReconstructParams::make(44100, 705600, FilterShape::gentle());
    const std::uint64_t out_len = reconstruct_sizes(x.size(), p).out_len;
    struct Call {
        const char* name;
        std::function<void()> run;
    };
    const Call calls[] = {
        {"whole range", [&] { upsample_range(x, p, 0, out_len); }},
        {"short range", [&] { upsample_range(x, p, out_len / 2, 1000); }},
        {"runs", [&] { reconstruct_runs(x, p, [](const PhaseRun&) {}); }},
    };
    for (const Call& call : calls) {
        for (std::uint64_t headroom_mb : {1, 4, 6, 8, 12, 16, 24, 32, 48, 64, 96}) {
            SCOPED_TRACE(std::string(call.name) + ", " + std::to_string(headroom_mb) + " MB");
            auto limited = [&] {
                // Threads, their stacks and the planner's lock exist before the limit, as in a
                // service that has converted before.
                upsample_range(std::span(x).first(4410), p, 0, 100);
                testing::limit_address_space_to_room_of(headroom_mb << 20);
                try {
                    call.run();
                } catch (const std::bad_alloc&) {
                }
                return 0;
            };
            EXPECT_EXIT(std::_Exit(limited()), ::testing::ExitedWithCode(0), "");
        }
    }
}

}  // namespace
}  // namespace quillmere
