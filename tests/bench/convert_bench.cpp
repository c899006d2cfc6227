// Whole conversions of a three-minute stereo track with quillmere-convert, each PCM case beside
// its peers doing the same job in the same run (sox's very-high-quality rate effect, and ffmpeg
// with the soxr resampler at its highest precision): wall time, the ratios, and the peak resident
// memory of each process beside what the memory plan expects. DSD has no such counterpart; it is
// reported as a multiple of real time, and a long track with Stage 1 and the bits forced to disk
// beside the same rate in memory.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/process.h"
#include "core/dsd.h"
#include "core/reconstruct.h"
#include "engine/detail/mem.h"
#include "engine/detail/memory_plan.h"
#include "tests/support/sources.h"

extern char** environ;

namespace quillmere {
namespace {

namespace fs = std::filesystem;

constexpr double track_seconds = 180.0;
constexpr std::uint32_t source_rate = 44100;
const fs::path convert_binary = QUILLMERE_CONVERT_BINARY;

// A 16-bit 44.1 kHz stereo FLAC made by sox: pink noise at −10 dBFS, broadband like music and
// compressible for FLAC.
void make_source(const fs::path& path, double seconds) {
    testing::make_source(path.parent_path(), testing::SourceRecipe(path.filename())
                                                 .rate(source_rate)
                                                 .seconds(seconds)
                                                 .signal({"pinknoise"})
                                                 .volume(0.3));
}

// The folder of the sources and outputs; removed when the benchmarks end.
struct Workspace {
    fs::path folder = fs::temp_directory_path() / "quillmere-convert-bench";
    fs::path source = folder / "source.flac";
    Workspace() {
        fs::create_directories(folder);
        make_source(source, track_seconds);
    }
    ~Workspace() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

const Workspace& workspace() {
    static const Workspace w;
    return w;
}

// What the memory plan expects a conversion of the three-minute source to hold, in MB.
double planned_mb(std::uint32_t stage1_rate, bool dsf, std::uint32_t dsd, double seconds, bool spill) {
    const ReconstructParams params = ReconstructParams::make(source_rate, stage1_rate, FilterShape::nyquist());
    MemoryInputs in;
    in.frames = static_cast<std::uint64_t>(seconds * source_rate);
    in.channels = 2;
    in.stage1_samples = in.frames * params.up / params.down;
    in.estimate = estimate_bytes(in.frames, params);
    in.dsf = dsf;
    in.dsd_factor = dsf ? dsd_interpolation_factor(dsd) : 0;
    in.available = memory().available;
    in.force_spill = spill;
    return static_cast<double>(plan_memory(in).needed) / 1e6;
}

struct Measured {
    double seconds = 0.0;
    double cpu_seconds = 0.0;  // user and system time of all its threads
    double peak_mb = 0.0;
};

// Runs the program with its output streams on /dev/null and measures its wall time and its peak
// resident set as the kernel accounts it; `extra` adds "NAME=value" entries to its environment.
Measured measure(const std::vector<std::string>& args, const std::vector<std::string>& extra = {}) {
    // The files the runs before wrote (up to a gigabyte) are still being written back by the
    // kernel, on the same two cores: each run starts once that is done, so none pays for another.
    ::sync();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    for (const std::string& e : extra) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const auto began = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + args[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return {took.count(), secs(usage.ru_utime) + secs(usage.ru_stime),
            static_cast<double>(usage.ru_maxrss) / 1024.0};  // ru_maxrss is in KiB
}

std::vector<std::string> ours(const std::vector<std::string>& options, const fs::path& output,
                              const fs::path& source = workspace().source) {
    // Every iteration writes the same output again.
    std::vector<std::string> args{convert_binary.string(), "--overwrite"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(source.string());
    args.push_back(output.string());
    return args;
}

struct Peer {
    std::string name;
    std::vector<std::string> args;
};

Peer sox(const std::string& output) {
    return {"sox", {"/usr/bin/sox", workspace().source.string(), "-b", "24", output, "rate", "-v", "352800"}};
}

Peer ffmpeg_soxr(const std::string& output) {
    return {"ffmpeg_soxr",
            {"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", workspace().source.string(), "-af",
             "aresample=resampler=soxr:precision=33:osr=352800", "-c:a", "pcm_s24le", output}};
}

// All jobs in every iteration, so that they see the same load; the benchmark's time is ours.
void against_peers(benchmark::State& state, const std::vector<std::string>& options, const std::string& extension,
                   const std::vector<Peer>& peers) {
    const Workspace& w = workspace();
    const fs::path output = w.folder / ("ours." + extension);
    Measured mine;
    std::vector<Measured> theirs(peers.size());
    for (auto _ : state) {
        try {
            mine = measure(ours(options, output));
            for (std::size_t i = 0; i < peers.size(); ++i) theirs[i] = measure(peers[i].args);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
        state.SetIterationTime(mine.seconds);
    }
    state.counters["ours_s"] = mine.seconds;
    // On a busy machine the processor time compares more fairly than the wall time.
    state.counters["ours_cpu_s"] = mine.cpu_seconds;
    state.counters["ours_peak_MB"] = mine.peak_mb;
    state.counters["plan_MB"] = planned_mb(352800, false, 0, track_seconds, false);
    state.counters["peak_vs_plan"] = mine.peak_mb / state.counters["plan_MB"];
    for (std::size_t i = 0; i < peers.size(); ++i) {
        const std::string& name = peers[i].name;
        state.counters[name + "_s"] = theirs[i].seconds;
        state.counters["ratio_" + name] = mine.seconds / theirs[i].seconds;
        state.counters[name + "_cpu_s"] = theirs[i].cpu_seconds;
        state.counters[name + "_peak_MB"] = theirs[i].peak_mb;
    }
}

void BM_Convert8fsWav24VersusPeers(benchmark::State& state) {
    const std::string folder = workspace().folder.string();
    against_peers(state, {"--format", "wav", "--target", "8fs", "--bits", "24"}, "wav",
                  {sox(folder + "/sox.wav"), ffmpeg_soxr(folder + "/ffmpeg.wav")});
}
BENCHMARK(BM_Convert8fsWav24VersusPeers)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

void BM_Convert8fsFlacVersusSox(benchmark::State& state) {
    against_peers(state, {"--format", "flac", "--target", "8fs"}, "flac", {sox(workspace().folder.string() + "/sox.flac")});
}
BENCHMARK(BM_Convert8fsFlacVersusSox)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

Measured convert_dsd(std::uint32_t dsd, const fs::path& source, const std::vector<std::string>& extra = {}) {
    return measure(ours({"--format", "dsf", "--dsd", std::to_string(dsd)}, workspace().folder / "ours.dsf", source),
                   extra);
}

void BM_ConvertDsd(benchmark::State& state) {
    const auto dsd = static_cast<std::uint32_t>(state.range(0));
    Measured mine;
    for (auto _ : state) {
        try {
            mine = convert_dsd(dsd, workspace().source);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
        state.SetIterationTime(mine.seconds);
    }
    state.counters["x_real_time"] = track_seconds / mine.seconds;
    state.counters["ours_cpu_s"] = mine.cpu_seconds;
    state.counters["ours_peak_MB"] = mine.peak_mb;
}
BENCHMARK(BM_ConvertDsd)->ArgName("dsd")->Arg(64)->Arg(128)->Arg(256)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

// A long track at DSD256 with Stage 1 and the bits forced to disk, beside the three-minute track
// at the same rate in memory: the pace of each as a multiple of real time, their ratio, and the
// long one's peak memory beside the plan's estimate. QUILLMERE_BENCH_LONG_MINUTES sets the length
// (60); the spill needs about 9 GB of room in the temporary folder per ten minutes.
void BM_ConvertLongDsd256Spilled(benchmark::State& state) {
    const char* minutes_text = std::getenv("QUILLMERE_BENCH_LONG_MINUTES");
    const double seconds = 60.0 * (minutes_text ? std::atof(minutes_text) : 60.0);
    const fs::path long_source = workspace().folder / "long.flac";
    Measured spilled, in_memory;
    for (auto _ : state) {
        try {
            // The three-minute track first: after the long one the system is still busy for a
            // while with its tens of gigabytes of deleted spill files, which slowed the short run.
            in_memory = convert_dsd(256, workspace().source);
            if (!fs::exists(long_source)) make_source(long_source, seconds);
            spilled = convert_dsd(256, long_source, {"QUILLMERE_AUSLAGERN=1"});
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
        state.SetIterationTime(spilled.seconds);
    }
    std::error_code ec;
    fs::remove(long_source, ec);
    state.counters["minutes"] = seconds / 60.0;
    state.counters["x_real_time"] = seconds / spilled.seconds;
    state.counters["in_memory_x_real_time"] = track_seconds / in_memory.seconds;
    state.counters["time_vs_in_memory"] = (spilled.seconds / seconds) / (in_memory.seconds / track_seconds);
    state.counters["ours_cpu_s"] = spilled.cpu_seconds;
    state.counters["ours_peak_MB"] = spilled.peak_mb;
    state.counters["plan_MB"] = planned_mb(705600, true, 256, seconds, true);
    state.counters["peak_vs_plan"] = spilled.peak_mb / state.counters["plan_MB"];
}
BENCHMARK(BM_ConvertLongDsd256Spilled)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace
}  // namespace quillmere
