// Stage 1: rebuilds one channel at a higher rate with one FFT over the whole track. The spectrum
// is weighted by a zero-phase filter shape (continued into the first image band where the shape
// reaches past the old Nyquist frequency) and synthesised at the new rate phase by phase, so the
// filter can be arbitrarily sharp and the output period is never held in memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/stop.h"
#include "common/unset_allocator.h"

namespace quillmere {

enum class ShapeKind : std::uint64_t { Ideal = 0, Taper = 1 };

// Spectral weighting. The edges are frequencies in units of the source Nyquist frequency
// (1.0 = half the source rate); the ideal cut ignores them.
struct FilterShape {
    ShapeKind kind = ShapeKind::Taper;
    double pass_edge = 0.997;
    double stop_edge = 1.003;

    // Cosine transition centred on the old Nyquist frequency: weight 0.5 exactly there, so the
    // source samples are reproduced at integer ratios.
    static constexpr FilterShape nyquist() { return {ShapeKind::Taper, 0.997, 1.003}; }
    // Closes exactly at the old Nyquist frequency.
    static constexpr FilterShape steep() { return {ShapeKind::Taper, 0.995, 1.0}; }
    // Soft transition from 90 % of the old Nyquist frequency.
    static constexpr FilterShape gentle() { return {ShapeKind::Taper, 0.9, 1.0}; }
    // Hard cut; the Nyquist bin itself is halved.
    static constexpr FilterShape brickwall() { return {ShapeKind::Ideal, 0.0, 0.0}; }
};

struct ReconstructParams {
    FilterShape shape;
    std::uint64_t up = 1;       // target rate / gcd(source rate, target rate)
    std::uint64_t down = 1;     // source rate / gcd(source rate, target rate)
    std::uint64_t padding = 0;  // silence before and after the track, in source samples; a multiple of down

    // Reduces the rate ratio and pads with at least two seconds of silence. The target rate must
    // not be below the source rate, and the source rate must not be zero.
    static ReconstructParams make(std::uint32_t source_rate, std::uint32_t target_rate, FilterShape shape);
};

// The sizes a reconstruction of `len` source samples works with.
struct ReconstructSizes {
    std::uint64_t n = 0;        // transform length: down · u, u 7-smooth, n even
    std::uint64_t q = 0;        // n / 2, the bin of the source Nyquist frequency
    std::uint64_t u = 0;        // output period at the target rate: up · (n / down)
    std::uint64_t z = 0;        // output samples that belong to the leading silence
    std::uint64_t out_len = 0;  // output samples delivered: ⌊len · up / down⌋
    std::uint64_t d = 1;        // output phases: largest divisor of u in 2..64, else 1 (1 at the same rate)
    std::uint64_t v = 0;        // length of one phase: u / d
};

ReconstructSizes reconstruct_sizes(std::uint64_t len, const ReconstructParams& params);

// Receives (output index, value). A plain function pointer with a context keeps the per-sample
// call cheap and lets callers bind any state.
struct SampleSink {
    void* context = nullptr;
    void (*deliver)(void* context, std::uint64_t index, double value) = nullptr;

    void operator()(std::uint64_t index, double value) const { deliver(context, index, value); }
};

// A sink calling `f(index, value)`; `f` must outlive the sink.
template <typename F>
SampleSink sink_to(F& f) {
    return {&f, [](void* context, std::uint64_t index, double value) { (*static_cast<F*>(context))(index, value); }};
}

// Delivers every output index 0..out_len−1 exactly once, phase by phase (p, p+d, p+2d, …, then
// p+1, …), not in time order. At the same rate the indices come in time order. When `cancel`
// asks to stop before a pair of phases the call returns early and silently; the caller decides what the
// partial delivery means. Empty input delivers nothing.
void reconstruct_stream(std::span<const double> input, const ReconstructParams& params, SampleSink sink,
                        StopView cancel = {});

// A stretch of output: indices first, first + step, … (count of them), value i at
// values[i · stride]. The values live only during the call that hands the run over.
struct PhaseRun {
    std::uint64_t first = 0;
    std::uint64_t step = 1;
    std::uint64_t count = 0;
    const double* values = nullptr;
    std::size_t stride = 1;
};
using PhaseRunSink = std::function<void(const PhaseRun&)>;

// Delivers every output index 0..out_len−1 exactly once, each output phase as one run (at the
// same rate one run in time order). Groups of phases are synthesised two at a time where the
// calling thread's task arena has a thread to spare, so `sink` may be called from two threads at
// once, though never twice for the same phase. Cancel as for reconstruct_stream, looked at
// before each group.
void reconstruct_runs(std::span<const double> input, const ReconstructParams& params, const PhaseRunSink& sink,
                      StopView cancel = {});

// Output samples start..start+count−1 in time order; never cancelled. Groups of phases are
// synthesised two at a time where the calling thread's task arena has a thread to spare. With
// `peak`, their largest magnitude by the rule of peak_of goes there, taken while they are stored.
// The result's storage is not zeroed before the samples are stored into it.
UnsetSamples upsample_range(std::span<const double> input, const ReconstructParams& params, std::uint64_t start,
                            std::uint64_t count, double* peak = nullptr);

// A sink keeping the largest magnitude seen in `peak` (which should start at 0.0); NaN values are
// ignored.
SampleSink peak_sink(double& peak);

// The largest magnitude in `samples`, 0.0 for none, by the same rule.
double peak_of(std::span<const double> samples);

// Copies values first .. first + n − 1 of `run` to `to` and returns their largest magnitude by the
// rule of peak_of, in one pass.
double copy_run(const PhaseRun& run, std::uint64_t first, std::uint64_t n, double* to);

// What estimate_bytes counts. At the same rate the spectrum, the synthesis and the collected
// output come to 40 bytes per sample of the output period U. Otherwise the output phases are
// synthesised in groups of up to four pairs, each pair a complex buffer folded and transformed in
// place, up to two groups at once where threads are free: at most 2 × 4 × 16 bytes per sample of
// a phase (V = U / D samples). For long tracks the groups get narrower, so that their workspaces
// stay within 512 MiB, or within the 2 × 16 bytes per phase sample of one pair and its folded
// spectrum where that is more. The real transform of N points and the collected output take one
// double each.
constexpr std::uint64_t same_rate_bytes_per_period_sample = 40;
constexpr std::uint64_t phase_bytes_per_sample = 128;
constexpr std::uint64_t min_phase_bytes_per_sample = 32;
constexpr std::uint64_t phase_workspace_floor_bytes = std::uint64_t{512} << 20;
constexpr std::uint64_t bytes_per_double = 8;

// The most the phase workspaces take for phases of `v` samples:
// min(128 · v, max(512 MiB, 32 · v)), which never falls as v grows.
std::uint64_t phase_workspace_budget(std::uint64_t v);

// Bytes an upsample_range call works with, its collected output included, and an upper bound for
// a reconstruct_stream or reconstruct_runs call: U · 40 at the same rate, else
// phase_workspace_budget(U / D) + 8 · (N + out_len).
std::uint64_t estimate_bytes(std::uint64_t len, const ReconstructParams& params);

}  // namespace quillmere
