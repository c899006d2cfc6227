// Stage 1 on one channel of a three-minute track, against sox's best resampler on the same
// signal. Memory is the peak of heap bytes in use during the call, compared with estimate_bytes.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "common/process.h"
#include "core/reconstruct.h"

namespace quillmere {
namespace {

constexpr std::uint32_t source_rate = 44100;
constexpr std::size_t track_samples = 180 * source_rate;

const std::vector<double>& track() {
    static const std::vector<double> x = [] {
        std::mt19937_64 rng(180);
        std::uniform_real_distribution<double> half_scale(-0.5, 0.5);
        std::vector<double> v(track_samples);
        for (auto& s : v) s = half_scale(rng);
        return v;
    }();
    return x;
}

// Heap bytes in use, or 0 where the C library cannot tell.
std::uint64_t heap_in_use() {
#if defined(__GLIBC__)
    auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
#else
    return 0;
#endif
}

// User and system time of the finished child processes.
double children_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Peak heap bytes in use while one channel is rebuilt and collected, above what was in use before.
// The output is collected as upsample_range collects it, by a sink that also looks at the heap
// now and then; the largest buffers all exist by the time the first samples arrive.
std::uint64_t peak_working_bytes(const std::vector<double>& x, const ReconstructParams& params) {
    const auto sizes = reconstruct_sizes(x.size(), params);
    const std::uint64_t before = heap_in_use();
    std::uint64_t peak = 0, calls = 0;
    std::vector<double> out;
    auto collect = [&](std::uint64_t n, double v) {
        if (out.empty()) out.assign(sizes.out_len, 0.0);
        out[n] = v;
        if ((++calls & 0xFFFFF) == 0) peak = std::max(peak, heap_in_use() - before);
    };
    reconstruct_stream(x, params, sink_to(collect));
    return peak;
}

// upsample_range over the whole channel, as the in-memory pipeline calls it.
void BM_ReconstructChannel(benchmark::State& state) {
    const auto target = static_cast<std::uint32_t>(state.range(0));
    const auto& x = track();
    const auto params = ReconstructParams::make(source_rate, target, FilterShape::nyquist());
    const auto sizes = reconstruct_sizes(x.size(), params);
    for (auto _ : state) {
        auto out = upsample_range(x, params, 0, sizes.out_len);
        benchmark::DoNotOptimize(out.data());
    }
    const double estimate = static_cast<double>(estimate_bytes(x.size(), params));
    const auto peak = static_cast<double>(peak_working_bytes(x, params));  // untimed, after the runs
    state.counters["estimate_MB"] = estimate / 1e6;
    state.counters["peak_MB"] = peak / 1e6;
    state.counters["peak/estimate"] = peak / estimate;
    state.counters["phases"] = static_cast<double>(sizes.d);
}
// The three rates every benchmark here is run at: 8fS and 16fS, and the awkward 48 kHz ratio.
void at_stage1_rates(benchmark::internal::Benchmark* b) {
    b->ArgName("rate")->Arg(352800)->Arg(705600)->Arg(48000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
}
BENCHMARK(BM_ReconstructChannel)->Apply(at_stage1_rates);

// Streamed into the peak sink, as the peak search does: nothing kept, like sox into /dev/null.
void BM_ReconstructChannelPeak(benchmark::State& state) {
    const auto& x = track();
    const auto params =
        ReconstructParams::make(source_rate, static_cast<std::uint32_t>(state.range(0)), FilterShape::nyquist());
    for (auto _ : state) {
        double peak = 0.0;
        reconstruct_stream(x, params, peak_sink(peak));
        benchmark::DoNotOptimize(peak);
    }
}
BENCHMARK(BM_ReconstructChannelPeak)->Apply(at_stage1_rates);

// The same channel through "sox … rate -v" into /dev/null, 64-bit float in and out.
void BM_SoxRateVeryHigh(benchmark::State& state) {
    // The track as raw doubles for sox, removed when the benchmarks end.
    struct RawTrack {
        std::filesystem::path path = std::filesystem::temp_directory_path() / "quillmere-bench-track.f64";
        RawTrack() {
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(track().data()),
                       static_cast<std::streamsize>(track().size() * sizeof(double)));
        }
        ~RawTrack() {
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
    };
    static const RawTrack raw_track;
    const auto& raw = raw_track.path;
    const std::string target = std::to_string(state.range(0));
    const std::vector<std::string> args = {"-t", "raw", "-e", "floating-point", "-b", "64", "-r", "44100", "-c", "1",
                                           raw.string(), "-t", "raw", "-e", "floating-point", "-b", "64",
                                           "/dev/null", "rate", "-v", target};
    // sox runs in a child process, so its processor time is counted apart: on a busy machine that
    // figure compares better with the CPU column of the runs above than wall time does.
    const double child_before = children_cpu_seconds();
    for (auto _ : state) {
        ProcessResult result;
        try {
            result = run_process("/usr/bin/sox", args);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
        if (!result.success()) {
            state.SkipWithError(result.err.c_str());
            break;
        }
    }
    state.counters["sox_cpu_ms"] =
        (children_cpu_seconds() - child_before) * 1e3 / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}
BENCHMARK(BM_SoxRateVeryHigh)->Apply(at_stage1_rates);

}  // namespace
}  // namespace quillmere
