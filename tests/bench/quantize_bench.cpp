// Quantising one channel to 24 bit: plain rounding, with dither, and with dither and the
// order-7 noise shaping the engine uses from 352 800 Hz on.
#include <benchmark/benchmark.h>

#include "core/ntf.h"
#include "core/quantize.h"
#include "tests/support/signals.h"

namespace quillmere {
namespace {

constexpr std::size_t channel_samples = 1 << 22;

void BM_Quantize(benchmark::State& state) {
    const bool dither = state.range(0) != 0;
    const bool shaped = state.range(1) != 0;
    const auto samples = testing::noise(channel_samples, 7);
    const Ntf ntf = Ntf::design(7, 24000.0 / 352800.0, 10.0);
    for (auto _ : state) {
        auto q = quantize(samples, 24, dither, shaped ? &ntf : nullptr, 0x5EED, 0.5);
        benchmark::DoNotOptimize(q.samples.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * channel_samples));
}
BENCHMARK(BM_Quantize)->ArgNames({"dither", "shaped"})->Args({0, 0})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmere
