// How long a look at a source takes (the library listing probes every track it shows) and how
// fast a whole source decodes.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/process.h"
#include "io/read.h"
#include "tests/support/sources.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tools.h"

namespace quillmere {
namespace {

constexpr int kTrackSeconds = 60;

using testing::tool;

// One minute of 16-bit stereo pink noise as FLAC with tags and a 1000x1000 JPEG front cover, made
// once for all benchmarks.
struct TypicalFlac {
    testing::TempDir dir;
    std::filesystem::path file = dir / "01 Track.flac";

    TypicalFlac() {
        auto wav = testing::make_source(
            dir.path(), testing::SourceRecipe("track.wav").seconds(kTrackSeconds).signal({"pinknoise"}).volume(0.3));
        auto cover = dir / "cover.jpg";
        tool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc2=s=1000x1000", "-frames:v", "1", "-q:v", "2",
                            "-y", cover.string()});
        tool("flac", {"-s", "-f", "-o", file.string(), "-T", "TITLE=Track", "-T", "ARTIST=Anna Berg", "-T",
                          "ALBUM=Night Songs", "-T", "TRACKNUMBER=1", "-T", "DATE=2004", "--picture",
                          "3||||" + cover.string(), wav.string()});
    }
};

const TypicalFlac& typical_flac() {
    static TypicalFlac flac;
    return flac;
}

void BM_ProbeFlacWithCover(benchmark::State& state) {
    const auto& file = typical_flac().file;
    for (auto _ : state) benchmark::DoNotOptimize(probe(file));
}
BENCHMARK(BM_ProbeFlacWithCover)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(15)->ReportAggregatesOnly(true);

void BM_ReadAudioFlac(benchmark::State& state) {
    const auto& file = typical_flac().file;
    std::size_t frames = 0;
    for (auto _ : state) {
        Decoded decoded = read_audio(file);
        frames = decoded.channels.at(0).size();
        benchmark::DoNotOptimize(decoded.channels.data());
    }
    state.counters["frames_per_second"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReadAudioFlac)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace quillmere
