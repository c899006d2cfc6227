#include "common/stop.h"
#include "core/dsd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <random>
#include <string>

#include "tests/core/dsd_reference.h"
#include "tests/support/band_power.h"

namespace quillmere {
namespace {

using testing::reference_modulate;

constexpr std::uint32_t stage1_rate_44k1 = 705600;

DsdSetup setup_for(std::uint64_t factor, std::uint64_t order, double hinf = 1.5, double gain = 1.0,
                   std::uint64_t taps = 16) {
    const auto rate = static_cast<std::uint32_t>(16 * factor * 44100);
    return DsdSetup{Ntf::design(order, 20000.0 / rate, hinf), Interpolator(factor, taps, 16.0), factor, gain, rate};
}

// Full-band noise at most 0.9 with a stretch far out of range in the middle, so the loop resets
// there and has to recover.
std::vector<double> random_input(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> uniform(-0.9, 0.9);
    std::vector<double> x(count);
    for (double& v : x) v = uniform(random);
    for (std::size_t i = count / 2; i < count / 2 + 40 && i < count; ++i) x[i] = 70.0;
    return x;
}

bool same_state(const ModulatorState& a, const ModulatorState& b) {
    return std::memcmp(a.c.data(), b.c.data(), sizeof a.c) == 0 && std::memcmp(a.a.data(), b.a.data(), sizeof a.a) == 0 &&
           std::memcmp(a.e.data(), b.e.data(), sizeof a.e) == 0 && std::memcmp(a.s.data(), b.s.data(), sizeof a.s) == 0 &&
           std::memcmp(&a.partial, &b.partial, sizeof a.partial) == 0 &&
           std::memcmp(&a.last, &b.last, sizeof a.last) == 0 && a.resets == b.resets;
}

bool bit(const std::vector<std::uint8_t>& bits, std::uint64_t n) { return (bits[n / 8] >> (n % 8)) & 1; }

TEST(Interpolator, FactorFourSixteenTaps) {
    const Interpolator interpolator(4, 16, 16.0);
    ASSERT_EQ(interpolator.phases.size(), 4u);
    EXPECT_EQ(interpolator.factor, 4u);
    EXPECT_EQ(interpolator.taps_per_phase(), 16u);
    EXPECT_EQ(interpolator.delay(), 31u);
    for (std::size_t p = 0; p < 4; ++p) {
        SCOPED_TRACE("phase " + std::to_string(p));
        ASSERT_EQ(interpolator.phases[p].size(), 16u);
        double sum = 0.0;
        for (double t : interpolator.phases[p]) sum += t;
        EXPECT_NEAR(sum, 1.0, 1e-15);
        // The prototype is symmetric about tap 31.5: tap p + 4k mirrors tap (3 - p) + 4(15 - k).
        for (std::size_t k = 0; k < 16; ++k)
            EXPECT_NEAR(interpolator.phases[p][k], interpolator.phases[3 - p][15 - k], 1e-15) << "k " << k;
    }
    // The taps nearest the centre carry the most weight: tap 31 (phase 3) and tap 32 (phase 0).
    auto largest = [&](std::size_t p) {
        const auto& taps = interpolator.phases[p];
        return std::max_element(taps.begin(), taps.end()) - taps.begin();
    };
    EXPECT_EQ(largest(3), 7);
    EXPECT_EQ(largest(0), 8);
}

// Every implementation the build carries against the plain sum over k in order, for every factor
// the modulator uses, a tap count the vector loops do not serve, and a scale that is not 1; the
// window holds signed zeros, tiny and huge values so that any change of rounding shows.
TEST(Interpolator, EveryKernelEqualsThePlainSum) {
    struct Case {
        std::uint64_t factor;
        std::uint64_t taps;
    };
    const Case cases[] = {{2, 16}, {4, 16}, {8, 16}, {16, 16}, {32, 16}, {64, 16}, {8, 5}, {3, 16}};
    constexpr std::size_t steps = 37;
    constexpr double scale = 0.8125;
    for (const Case c : cases) {
        const Interpolator interpolator(c.factor, c.taps, 16.0);
        std::vector<double> window = random_input(steps + c.taps - 1, c.factor);
        window[0] = -0.0;
        window[1] = 1e-300;
        window[2] = -1e300;
        std::vector<double> expected(steps * c.factor);
        for (std::size_t s = 0; s < steps; ++s)
            for (std::size_t p = 0; p < c.factor; ++p) {
                double acc = 0.0;
                for (std::size_t k = 0; k < c.taps; ++k) acc += interpolator.phases[p][k] * window[s + c.taps - 1 - k];
                expected[s * c.factor + p] = acc * scale;
            }
        for (const InterpolatorKernel kernel : interpolator_kernels()) {
            SCOPED_TRACE("factor " + std::to_string(c.factor) + ", " + std::to_string(c.taps) + " taps, kernel " +
                         std::to_string(static_cast<int>(kernel)));
            std::vector<double> out(expected.size(), 7.0);
            interpolator.run(window.data(), steps, scale, out.data(), kernel);
            for (std::size_t i = 0; i < out.size(); ++i)
                ASSERT_EQ(std::bit_cast<std::uint64_t>(out[i]), std::bit_cast<std::uint64_t>(expected[i])) << "at " << i;
        }
    }
}

TEST(DsdSetup, RatesAndGain) {
    struct Case {
        const char* name;
        std::uint32_t multiple;
        std::uint32_t stage1_rate;
        DsdLevel level;
        double peak;
        std::uint64_t factor;
        std::uint32_t rate;
        double gain;
    };
    const Case cases[] = {
        {"DSD64, no gain", 64, 705600, {DsdLevel::Kind::None, 0.0}, 1.8, 4, 2822400, 1.0},
        {"DSD128, auto lowers a loud peak", 128, 705600, {DsdLevel::Kind::Auto, 0.0}, 1.8, 8, 5644800, 0.5},
        {"DSD256, auto never amplifies", 256, 705600, {DsdLevel::Kind::Auto, 0.0}, 0.5, 16, 11289600, 1.0},
        {"DSD512, auto on silence", 512, 768000, {DsdLevel::Kind::Auto, 0.0}, 0.0, 32, 24576000, 1.0},
        {"DSD128, fixed -3 dB", 128, 768000, {DsdLevel::Kind::Db, -3.0}, 0.1, 8, 6144000, std::pow(10.0, -3.0 / 20.0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DsdSetup setup = make_dsd_setup(c.multiple, c.stage1_rate, 7, 1.45, c.level, c.peak);
        EXPECT_EQ(setup.factor, c.factor);
        EXPECT_EQ(setup.interpolator.factor, c.factor);
        EXPECT_EQ(setup.interpolator.taps_per_phase(), 16u);
        EXPECT_EQ(setup.rate, c.rate);
        EXPECT_DOUBLE_EQ(setup.gain, c.gain);
        EXPECT_EQ(setup.ntf.order(), 7u);
    }
}

// Every implementation of the loop this processor runs, on random runs of every length with
// resets inside, against the plain step.
TEST(Modulator, EveryKernelEqualsThePlainStep) {
    const Ntf ntf = Ntf::design(8, 20000.0 / 5644800.0, 1.5);
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> uniform(-0.5, 0.5);
    std::vector<double> x(64 * 40);
    for (double& v : x) v = uniform(random);
    for (std::size_t i = 700; i < 720; ++i) x[i] = 36.0;  // forces resets
    for (ModulatorKernel kernel : modulator_kernels()) {
        SCOPED_TRACE("kernel " + std::to_string(static_cast<int>(kernel)));
        ModulatorState fast = ModulatorState::from_ntf(ntf);
        ModulatorState plain = fast;
        std::size_t n = 0;
        for (std::size_t run = 0; n < x.size(); ++run) {
            const std::size_t count = std::min<std::size_t>(run % 3 ? 64 : run % 65, x.size() - n);
            std::vector<std::uint8_t> expected_bits(8, 0);
            for (std::size_t j = 0; j < count; ++j) testing::reference_step(plain, x[n + j], j, expected_bits);
            std::uint64_t expected = 0;
            for (std::size_t b = 0; b < 8; ++b) expected |= std::uint64_t{expected_bits[b]} << (8 * b);
            ASSERT_EQ(modulate_run(fast, x.data() + n, count, kernel), expected) << "at " << n;
            ASSERT_TRUE(same_state(fast, plain)) << "at " << n;
            n += count;
        }
        EXPECT_GT(plain.resets, 0u);
    }
}

TEST(Modulator, ConstantFortyResetsOnEverySample) {
    for (std::uint64_t order : {1u, 7u, 8u}) {
        SCOPED_TRACE("order " + std::to_string(order));
        ModulatorState state = ModulatorState::from_ntf(Ntf::design(order, 20000.0 / 2822400.0, 1.5));
        const std::vector<double> x(64, 40.0);
        EXPECT_EQ(modulate_block64(state, x.data()), ~std::uint64_t{0});
        EXPECT_EQ(state.resets, 64u);
        EXPECT_EQ(modulate_run(state, x.data(), 10), (std::uint64_t{1} << 10) - 1);
        EXPECT_EQ(state.resets, 74u);
    }
}

TEST(ModulateChannel, LengthAndSilence) {
    struct Case {
        std::uint64_t factor;
        std::size_t count;
    };
    const Case cases[] = {{4, 0}, {4, 1}, {8, 3}, {2, 33}, {64, 5}, {4, 1000}, {32, 777}};
    for (const Case& c : cases) {
        SCOPED_TRACE("L " + std::to_string(c.factor) + ", count " + std::to_string(c.count));
        const DsdSetup setup = setup_for(c.factor, 1);
        const std::vector<double> silence(c.count, 0.0);
        const ChannelBits out = modulate_channel({.setup = setup, .own = c.count}, ChannelIo::of(silence));
        const std::uint64_t total = c.count * c.factor;
        ASSERT_EQ(out.bits.size(), (total + 7) / 8);
        EXPECT_EQ(out.resets, 0u);
        EXPECT_FALSE(out.saved);
        // An order-1 loop at rest keeps its output balanced: +1 and -1 take turns, so no run of
        // the stream holds more than one surplus of either (where exactly a tie between the two
        // falls depends on the last bit of the loop filter's design, which differs between
        // standard libraries). Nothing beyond the last sample is set.
        long long sum = 0;
        for (std::uint64_t n = 0; n < out.bits.size() * 8; ++n) {
            if (n >= total) {
                ASSERT_FALSE(bit(out.bits, n)) << "bit " << n;
                continue;
            }
            sum += bit(out.bits, n) ? 1 : -1;
            ASSERT_LE(std::llabs(sum), 2) << "bit " << n;
        }
    }
}

struct EqualityCase {
    const char* name;
    std::uint64_t factor;
    std::uint64_t order;
    std::size_t count;
    std::uint64_t taps = 16;
    enum class Album { None, Save, RestoreAndSave } album = Album::None;
    std::uint64_t lead_in = 0;
    std::uint64_t own = 0;
};

void PrintTo(const EqualityCase& c, std::ostream* os) { *os << c.name; }

class FastPathsEqualThePlainLoop : public ::testing::TestWithParam<EqualityCase> {};

TEST_P(FastPathsEqualThePlainLoop, BitsResetsAndStates) {
    const EqualityCase& c = GetParam();
    const DsdSetup setup = setup_for(c.factor, c.order, 1.5, 1.0, c.taps);
    const std::vector<double> input = random_input(c.count, 0x5EED + c.factor);

    // States to restore come from a real earlier run, so they are ones the loop can be in.
    std::vector<ModulatorState> states;
    AlbumHooks hooks;
    if (c.album != EqualityCase::Album::None) {
        if (c.album == EqualityCase::Album::RestoreAndSave) {
            const AlbumHooks save_only{{}, true};
            const std::vector<double> earlier = random_input(3000, 7);
            for (std::size_t ch = 0; ch < 2; ++ch) {
                const ModulationJob save{.setup = setup, .channel = ch, .own = 1000 + 37 * ch, .album = &save_only};
                states.push_back(*modulate_channel(save, ChannelIo::of(earlier)).saved);
            }
            hooks.saved = states;
        }
        hooks.save = true;
    }
    const AlbumHooks* album = c.album == EqualityCase::Album::None ? nullptr : &hooks;
    const std::size_t channel = 1;

    const ChannelBits expected = reference_modulate(setup, input, channel, c.own, c.lead_in, album);
    const ModulationJob job{.setup = setup, .channel = channel, .own = c.own, .lead_in = c.lead_in, .album = album};
    const ChannelBits fast = modulate_channel(job, ChannelIo::of(input));
    ASSERT_EQ(fast.bits.size(), expected.bits.size());
    for (std::size_t i = 0; i < fast.bits.size(); ++i) ASSERT_EQ(fast.bits[i], expected.bits[i]) << "byte " << i;
    EXPECT_EQ(fast.resets, expected.resets);
    ASSERT_EQ(fast.saved.has_value(), expected.saved.has_value());
    if (expected.saved) {
        EXPECT_TRUE(same_state(*fast.saved, *expected.saved));
    }
    // The stretch beyond full scale must have made the loop reset, or this case proves less.
    if (c.lead_in < c.count / 2) {
        EXPECT_GT(expected.resets, 0u);
    }

    if (c.album == EqualityCase::Album::RestoreAndSave) {
        const std::uint64_t start = c.factor * c.lead_in;
        for (std::uint64_t n = 0; n < start && n < c.count * c.factor; ++n) ASSERT_FALSE(bit(fast.bits, n)) << n;
        if (c.own == 0 && start <= c.count * c.factor) {
            EXPECT_TRUE(same_state(*fast.saved, states[channel]));
        }
    }

    // Reading the channel piece by piece gives the same result as handing it over whole.
    std::size_t position = 0;
    const SampleReader read = [&](std::span<double> out) {
        ASSERT_LE(position + out.size(), input.size());
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(position), out.size(), out.begin());
        position += out.size();
    };
    const ChannelBits streamed = modulate_channel(job, {input.size(), read, {}});
    EXPECT_EQ(streamed.bits, fast.bits);
    EXPECT_EQ(streamed.resets, fast.resets);

    // Handed to a sink, the bits come in pieces of at most one DSF block and none is kept.
    position = 0;
    std::vector<std::uint8_t> pieces;
    std::size_t largest = 0;
    const BitSink sink = [&](std::span<const std::uint8_t> piece) {
        largest = std::max(largest, piece.size());
        pieces.insert(pieces.end(), piece.begin(), piece.end());
    };
    const ChannelBits sunk = modulate_channel(job, {input.size(), read, sink});
    EXPECT_TRUE(sunk.bits.empty());
    EXPECT_EQ(pieces, fast.bits);
    EXPECT_LE(largest, 4096u);  // a DSF block of one channel
    EXPECT_EQ(sunk.resets, fast.resets);
    ASSERT_EQ(sunk.saved.has_value(), fast.saved.has_value());
    if (fast.saved) {
        EXPECT_TRUE(same_state(*sunk.saved, *fast.saved));
    }

    // Modulated as a pair beside channel 0, whose loop goes unstable at other samples, each
    // channel comes out as it does alone, kept in memory or handed to sinks.
    std::vector<double> other = random_input(c.count, 0xBEEF + c.factor);
    std::rotate(other.begin(), other.begin() + static_cast<std::ptrdiff_t>(c.count / 3), other.end());
    const std::array<ChannelBits, 2> alone{reference_modulate(setup, other, 0, c.own, c.lead_in, album), expected};
    const ModulationJob pair_job{.setup = setup, .channel = 0, .own = c.own, .lead_in = c.lead_in, .album = album};
    const std::array<ChannelBits, 2> pair =
        modulate_channel_pair(pair_job, {ChannelIo::of(other), ChannelIo::of(input)});
    std::array<std::size_t, 2> at{};
    const std::array<std::span<const double>, 2> inputs{other, input};
    std::array<std::vector<std::uint8_t>, 2> pair_pieces;
    auto reader = [&](std::size_t ch) {
        return SampleReader([&, ch](std::span<double> out) {
            std::copy_n(inputs[ch].begin() + static_cast<std::ptrdiff_t>(at[ch]), out.size(), out.begin());
            at[ch] += out.size();
        });
    };
    auto collector = [&](std::size_t ch) {
        return BitSink([&, ch](std::span<const std::uint8_t> piece) {
            pair_pieces[ch].insert(pair_pieces[ch].end(), piece.begin(), piece.end());
        });
    };
    const std::array<ChannelBits, 2> pair_sunk =
        modulate_channel_pair(pair_job, {ChannelIo{c.count, reader(0), collector(0)},
                                         ChannelIo{c.count, reader(1), collector(1)}});
    for (std::size_t ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE("channel " + std::to_string(ch) + " of the pair");
        EXPECT_EQ(pair[ch].bits, alone[ch].bits);
        EXPECT_EQ(pair[ch].resets, alone[ch].resets);
        EXPECT_TRUE(pair_sunk[ch].bits.empty());
        EXPECT_EQ(pair_pieces[ch], alone[ch].bits);
        EXPECT_EQ(pair_sunk[ch].resets, alone[ch].resets);
        ASSERT_EQ(pair[ch].saved.has_value(), alone[ch].saved.has_value());
        ASSERT_EQ(pair_sunk[ch].saved.has_value(), alone[ch].saved.has_value());
        if (alone[ch].saved) {
            EXPECT_TRUE(same_state(*pair[ch].saved, *alone[ch].saved));
            EXPECT_TRUE(same_state(*pair_sunk[ch].saved, *alone[ch].saved));
        }
    }
}

using Album = EqualityCase::Album;
INSTANTIATE_TEST_SUITE_P(
    DsdModulation, FastPathsEqualThePlainLoop,
    ::testing::Values(
        EqualityCase{"L2_order8", 2, 8, 3001}, EqualityCase{"L4_order8", 4, 8, 3001},
        EqualityCase{"L8_order7", 8, 7, 3001}, EqualityCase{"L16_order5", 16, 5, 1501},
        EqualityCase{"L32_order1", 32, 1, 777}, EqualityCase{"L64_order8", 64, 8, 501},
        EqualityCase{"L8_several_stretches", 8, 7, 30001},
        EqualityCase{"L4_twelve_taps", 4, 7, 2001, 12},
        EqualityCase{"L4_save_inside_a_block", 4, 8, 3001, 16, Album::Save, 7, 1999},
        EqualityCase{"L8_restore_and_save_inside_blocks", 8, 7, 3001, 16, Album::RestoreAndSave, 333, 1000},
        EqualityCase{"L4_restore_after_whole_skipped_chunks", 4, 8, 5001, 16, Album::RestoreAndSave, 2001, 1500},
        EqualityCase{"L8_restore_on_a_block_edge_saves_at_once", 8, 6, 2000, 16, Album::RestoreAndSave, 800, 0},
        EqualityCase{"L4_save_after_the_last_sample", 4, 8, 3001, 16, Album::RestoreAndSave, 100, 2901},
        EqualityCase{"L4_restore_and_save_at_the_very_end", 4, 7, 500, 16, Album::RestoreAndSave, 500, 0},
        EqualityCase{"L8_empty_track_passes_the_state_on", 8, 7, 0, 16, Album::RestoreAndSave, 0, 0},
        EqualityCase{"L16_restore_beyond_the_end", 16, 7, 500, 16, Album::RestoreAndSave, 600, 0}),
    [](const ::testing::TestParamInfo<EqualityCase>& info) { return std::string(info.param.name); });

// The hold at each step (where the engine waits while the job is paused) and a stop requested
// while held, driven from the hook so the test needs neither threads nor clocks.
TEST(ModulateChannel, HoldIsCalledAtTheNextStepAndAStopThereReleases) {
    const DsdSetup setup = setup_for(4, 7);
    const std::vector<double> input = random_input(300000, 3);  // 1.2 million output samples
    const ChannelBits undisturbed = modulate_channel({.setup = setup, .own = input.size()}, ChannelIo::of(input));

    struct Case {
        const char* name;
        bool stop_while_held;
    };
    for (const Case c : {Case{"held, then released", false}, Case{"held, then stopped", true}}) {
        SCOPED_TRACE(c.name);
        std::atomic<std::uint64_t> done{0};
        StopSource stop;
        const StopToken token = stop.get_token();
        int holds = 0;
        ModulatorControl control{&done, token, [&] {
                                     // Held exactly at the first 2^20 point.
                                     EXPECT_EQ(done.load(), modulator_progress_step);
                                     ++holds;
                                     if (c.stop_while_held) stop.request_stop();
                                 }};
        const ModulationJob job{.setup = setup, .own = input.size(), .control = control};
        if (c.stop_while_held) {
            EXPECT_THROW(modulate_channel(job, ChannelIo::of(input)), Cancelled);
        } else {
            const ChannelBits out = modulate_channel(job, ChannelIo::of(input));
            EXPECT_EQ(out.bits, undisturbed.bits);
        }
        EXPECT_EQ(holds, 1);
        EXPECT_EQ(done.load(), modulator_progress_step);
    }
}

TEST(ModulateChannel, ProgressCountsWholeStepsAndCancelStopsAtTheFirst) {
    const DsdSetup setup = setup_for(8, 7);
    const std::vector<double> input(3 * modulator_progress_step / 8 + 100, 0.1);
    std::atomic<std::uint64_t> done{0};
    StopSource stop;
    const StopToken token = stop.get_token();
    const ModulationJob job{.setup = setup, .own = input.size(), .control = {&done, token, {}}};
    modulate_channel(job, ChannelIo::of(input));
    EXPECT_EQ(done.load(), 3 * modulator_progress_step);

    done = 0;
    stop.request_stop();
    EXPECT_THROW(modulate_channel(job, ChannelIo::of(input)), Cancelled);
    EXPECT_EQ(done.load(), modulator_progress_step);
}

TEST(ModulateChannelDeathTest, UnsupportedOrderAndFactorStop) {
    const std::vector<double> input(10, 0.0);
    DsdSetup ninth = setup_for(4, 7);
    ninth.ntf = Ntf::design(9, 0.001, 1.5);
    EXPECT_DEATH(modulate_channel({.setup = ninth, .own = 10}, ChannelIo::of(input)),
                 "modulator order 9 outside 1\\.\\.=8");
    const DsdSetup three = setup_for(3, 7);
    EXPECT_DEATH(modulate_channel({.setup = three, .own = 10}, ChannelIo::of(input)),
                 "interpolation factor 3 not supported");
    EXPECT_DEATH(make_dsd_setup(48, 705600, 7, 1.45, {}, 1.0), "interpolation factor 3 not supported");
}

// Decodes DSD bits to 88.2 kHz through a long Kaiser-windowed low-pass (about -190 dB beyond
// 49 kHz, so the shaped noise up in the megahertz does not fold into the audio band).
std::vector<double> decode(const std::vector<std::uint8_t>& bits, std::size_t first, std::size_t count,
                           std::size_t decimation, double cutoff) {
    constexpr int taps = 4095;
    constexpr double beta = 20.0;
    std::vector<double> h(taps);
    const double centre = (taps - 1) / 2.0;
    const std::vector<double> window = testing::kaiser(taps, beta);
    for (int j = 0; j < taps; ++j) {
        const double o = j - centre;
        const double sinc = o == 0 ? 2 * cutoff : std::sin(2 * std::numbers::pi * cutoff * o) / (std::numbers::pi * o);
        h[j] = sinc * window[j];
    }
    std::vector<double> out(count);
    for (std::size_t m = 0; m < count; ++m) {
        const std::size_t middle = (first + m) * decimation;
        double acc = 0.0;
        for (int j = 0; j < taps; ++j) {
            const std::size_t n = middle + j - taps / 2;
            acc += h[j] * (((bits[n / 8] >> (n % 8)) & 1) ? 1.0 : -1.0);
        }
        out[m] = acc;
    }
    return out;
}

TEST(ModulateChannel, SineAtDsd128KeepsTheAudioBandClean) {
    // 1 kHz at -6 dBFS, already at the Stage 1 rate, to DSD128 with order 7 and H-infinity 1.45.
    const DsdSetup setup = make_dsd_setup(128, stage1_rate_44k1, 7, 1.45, {DsdLevel::Kind::None, 0.0}, 0.5);
    std::vector<double> input(150000);
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] = 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * i / stage1_rate_44k1);
    const ChannelBits out = modulate_channel({.setup = setup, .own = input.size()}, ChannelIo::of(input));
    EXPECT_EQ(out.resets, 0u);

    constexpr std::size_t decimation = 64;  // to 88 200 Hz
    constexpr std::size_t n = 16384;
    constexpr double rate = 5644800.0 / decimation;
    const std::size_t settle = 1800;  // skip the first 20 ms while the loop and the sine start up
    const std::vector<double> audio = decode(out.bits, settle, n, decimation, 40000.0 / 5644800.0);

    // Kaiser side lobes (beta 30) far below any noise floor a modulator reaches.
    const std::vector<double> power = testing::power_spectrum(audio, testing::kaiser(n, 30.0));
    const double tone_half_width_hz = 30 * rate / n;  // the window's main lobe is about 10 bins wide
    const double snr_db = testing::audio_band_power(power, rate, 1000.0, tone_half_width_hz).snr_db();
    RecordProperty("snr_20hz_20khz_db", std::to_string(snr_db));
    // Measured 177.4 dB on this fixed input (order 5 gives 145 dB, order 3 105 dB); the floor sits
    // a little below, so a loop that loses even a few dB of shaping fails.
    EXPECT_GT(snr_db, 170.0) << snr_db;
}

}  // namespace
}  // namespace quillmere
