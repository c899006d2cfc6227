// Throughput of the DSD channel modulation (interpolator, level and 1-bit loop) in output samples
// per second on one core, beside the plain one-sample-at-a-time loop it must match.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>

#include "core/dsd.h"
#include "tests/core/dsd_reference.h"

namespace quillmere {
namespace {

constexpr std::uint32_t stage1_rate = 705600;

// A quarter of a second of music-like Stage 1 signal: two tones and some noise near -6 dBFS.
const std::vector<double>& stage1_input() {
    static const std::vector<double> input = [] {
        std::mt19937_64 random(0x5EED);
        std::normal_distribution<double> noise(0.0, 0.02);
        std::vector<double> x(stage1_rate / 4);
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double t = static_cast<double>(i) / stage1_rate;
            x[i] = 0.3 * std::sin(2 * std::numbers::pi * 440.0 * t) + 0.15 * std::sin(2 * std::numbers::pi * 5123.0 * t) +
                   noise(random);
        }
        return x;
    }();
    return input;
}

DsdSetup setup_for(const benchmark::State& state) {
    const auto multiple = static_cast<std::uint32_t>(state.range(0));
    return make_dsd_setup(multiple, stage1_rate, static_cast<std::uint64_t>(state.range(1)), 1.45,
                          {DsdLevel::Kind::None, 0.0}, 1.0);
}

void modulate_channel_fast(benchmark::State& state) {
    const DsdSetup setup = setup_for(state);
    const std::vector<double>& input = stage1_input();
    for (auto _ : state) {
        ChannelBits bits = modulate_channel({.setup = setup, .own = input.size()}, ChannelIo::of(input));
        benchmark::DoNotOptimize(bits.bits.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(input.size() * setup.factor));
}

// Two channels side by side, the interpolation running ahead on another thread where one is free;
// items are samples of both channels.
void modulate_channel_pair_fast(benchmark::State& state) {
    const DsdSetup setup = setup_for(state);
    const std::vector<double>& input = stage1_input();
    std::vector<double> other(input.rbegin(), input.rend());
    for (auto _ : state) {
        std::array<ChannelBits, 2> bits =
            modulate_channel_pair({.setup = setup, .own = input.size()}, {ChannelIo::of(input), ChannelIo::of(other)});
        benchmark::DoNotOptimize(bits[0].bits.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(2 * input.size() * setup.factor));
}

void modulate_channel_plain_loop(benchmark::State& state) {
    const DsdSetup setup = setup_for(state);
    const std::vector<double>& input = stage1_input();
    for (auto _ : state) {
        ChannelBits bits = testing::reference_modulate(setup, input, 0, input.size(), 0, nullptr);
        benchmark::DoNotOptimize(bits.bits.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(input.size() * setup.factor));
}

// Arguments: DSD multiple, modulator order.
BENCHMARK(modulate_channel_fast)
    ->ArgNames({"dsd", "order"})
    ->Args({128, 5})
    ->Args({128, 7})
    ->Args({128, 8})
    ->Args({512, 7})
    ->Args({512, 8})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(modulate_channel_pair_fast)
    ->ArgNames({"dsd", "order"})
    ->Args({128, 7})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(modulate_channel_plain_loop)
    ->ArgNames({"dsd", "order"})
    ->Args({128, 5})
    ->Args({128, 7})
    ->Args({128, 8})
    ->Args({512, 7})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmere

namespace quillmere {
namespace {

// The two halves on their own, to show where the time goes. The modulator is run with each
// implementation this processor has (argument: index in modulator_kernels()).
void modulator_blocks_only(benchmark::State& state) {
    const DsdSetup setup = setup_for(state);
    const std::vector<ModulatorKernel> kernels = modulator_kernels();
    if (static_cast<std::size_t>(state.range(2)) >= kernels.size()) {
        state.SkipWithError("no such modulator kernel here");
        return;
    }
    const ModulatorKernel kernel = kernels[static_cast<std::size_t>(state.range(2))];
    const std::vector<double>& input = stage1_input();
    // The modulator's real input: the whole signal interpolated to the DSD rate, at the loop's
    // level (long enough that the branch predictor cannot learn it by heart).
    const std::size_t steps = (input.size() - 16) / 8 * 8;
    std::vector<double> scaled(steps * setup.factor);
    setup.interpolator.run(input.data(), steps, setup.gain * 0.5, scaled.data());
    for (auto _ : state) {
        ModulatorState modulator = ModulatorState::from_ntf(setup.ntf);
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < scaled.size(); i += 64) sum += modulate_run(modulator, scaled.data() + i, 64, kernel);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(scaled.size()));
}

// Two channels in one loop, one in each vector lane; items are samples of both channels.
void modulator_pair_blocks_only(benchmark::State& state) {
    const DsdSetup setup = setup_for(state);
    const std::vector<double>& input = stage1_input();
    const std::size_t steps = (input.size() - 16) / 8 * 8;
    std::vector<double> scaled(steps * setup.factor), other(scaled.size());
    setup.interpolator.run(input.data(), steps, setup.gain * 0.5, scaled.data());
    setup.interpolator.run(input.data(), steps, setup.gain * 0.45, other.data());
    for (auto _ : state) {
        ModulatorState first = ModulatorState::from_ntf(setup.ntf), second = first;
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < scaled.size(); i += 64) {
            std::uint64_t a = 0, b = 0;
            if (modulate_pair_block64(first, second, scaled.data() + i, other.data() + i, a, b) != 64)
                state.SkipWithError("the loop went unstable");
            sum += a ^ b;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(2 * scaled.size()));
}

void interpolator_only(benchmark::State& state) {
    const DsdSetup setup = setup_for(state);
    const std::vector<double>& input = stage1_input();
    const std::size_t steps = 4096 / setup.factor;
    std::vector<double> out(steps * setup.factor);
    for (auto _ : state) {
        for (std::size_t i = 0; i + steps + 16 < input.size(); i += steps)
            setup.interpolator.run(input.data() + i, steps, 0.5, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>((input.size() - 16) / steps * steps * setup.factor));
}

BENCHMARK(modulator_blocks_only)
    ->ArgNames({"dsd", "order", "kernel"})
    ->Args({128, 7, 0})
    ->Args({128, 7, 1})
    ->Args({128, 7, 2})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(modulator_pair_blocks_only)->ArgNames({"dsd", "order"})->Args({128, 7})->Unit(benchmark::kMillisecond);
BENCHMARK(interpolator_only)->ArgNames({"dsd", "order"})->Args({128, 7})->Args({512, 7})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmere
