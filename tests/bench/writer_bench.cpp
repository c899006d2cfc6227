// FLAC encoding throughput: write_flac's parallel segments against one encoder over the whole
// track, and against the reference command-line encoder at its strongest level with our block
// size. Input: 60 s of stereo 352.8 kHz noise, low-passed to a music-like spectrum and
// quantised to 24 bit with TPDF dither, so the encoder has real work and a real size to reach.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <vector>

#include "common/process.h"
#include "io/flac.h"
#include "io/wav.h"
#include "tests/support/temp_dir.h"

namespace quillmere {
namespace {

constexpr std::uint32_t kRate = 352'800;
constexpr std::uint32_t kBits = 24;
constexpr double kSeconds = 60;
constexpr double kLevel = 0.1;             // rms of the noise, -20 dB below full scale
constexpr double kLowPassPole = 0.98;      // one-pole low-pass, corner near 1.1 kHz at 352.8 kHz
constexpr std::uint64_t kSerialSegment = std::numeric_limits<std::uint64_t>::max();  // one segment for all

using Channels = std::vector<UnsetPcm>;

const Channels& signal() {
    static const Channels channels = [] {
        const auto frames = static_cast<std::size_t>(kSeconds * kRate);
        const double full_scale = std::ldexp(1.0, kBits - 1) - 1;
        Channels out(2, UnsetPcm(frames, 0));
        for (std::size_t ch = 0; ch < out.size(); ++ch) {
            std::mt19937_64 rng(0x5EED + ch);
            std::normal_distribution<double> white(0, 1);
            std::uniform_real_distribution<double> dither(-0.5, 0.5);
            // Gain that brings the low-passed noise to kLevel rms.
            const double gain = kLevel * std::sqrt(1 - kLowPassPole * kLowPassPole) / (1 - kLowPassPole);
            double state = 0;
            for (auto& v : out[ch]) {
                state = kLowPassPole * state + (1 - kLowPassPole) * white(rng);
                const double x = gain * state * full_scale + dither(rng) + dither(rng);
                v = static_cast<std::int32_t>(std::clamp(std::round(x), -full_scale - 1, full_scale));
            }
        }
        return out;
    }();
    return channels;
}

double pcm_bytes() { return static_cast<double>(signal()[0].size() * signal().size() * kBits / 8); }

void report(benchmark::State& state, std::size_t compressed) {
    state.SetBytesProcessed(static_cast<std::int64_t>(pcm_bytes() * static_cast<double>(state.iterations())));
    state.counters["compressed_bytes"] = static_cast<double>(compressed);
    state.counters["ratio"] = static_cast<double>(compressed) / pcm_bytes();
}

void encode(benchmark::State& state, std::uint64_t segment_blocks) {
    signal();
    std::size_t size = 0;
    for (auto _ : state) {
        auto bytes = encode_flac(kRate, kBits, signal(), {}, {}, segment_blocks);
        size = bytes.size();
        benchmark::DoNotOptimize(bytes.data());
    }
    report(state, size);
}

void BM_FlacSerial(benchmark::State& state) { encode(state, kSerialSegment); }
void BM_FlacParallelSegments(benchmark::State& state) { encode(state, kFlacSegmentBlocks); }

void BM_FlacCommandLine8(benchmark::State& state) {
    testing::TempDir dir;
    const auto wav = dir / "in.wav";
    const auto flac = dir / "out.flac";
    write_wav(wav, kRate, kBits, signal());
    for (auto _ : state) {
        auto r = run_process("/usr/bin/flac", {"-8", "-b", "4096", "-s", "-f", "-o", flac.string(), wav.string()});
        if (!r.success()) state.SkipWithError(r.err.c_str());
    }
    report(state, std::filesystem::file_size(flac));
}

// Wall time is what the user waits for; the command-line encoder's CPU time is a child's and
// not counted. The fastest of three runs is the least disturbed by other load on the machine.
double fastest(const std::vector<double>& times) { return *std::min_element(times.begin(), times.end()); }

BENCHMARK(BM_FlacSerial)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ComputeStatistics("min", fastest);
BENCHMARK(BM_FlacParallelSegments)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ComputeStatistics("min", fastest);
BENCHMARK(BM_FlacCommandLine8)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ComputeStatistics("min", fastest);

}  // namespace
}  // namespace quillmere
