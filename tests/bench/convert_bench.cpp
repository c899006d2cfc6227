// Whole conversions of a three-minute stereo track with quillmere-convert, each PCM case beside
// sox doing the same job in the same run: wall time, the ratio of the two, and the peak resident
// memory of each process. DSD has no sox counterpart; it is reported as a multiple of real time.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/process.h"

extern char** environ;

namespace quillmere {
namespace {

namespace fs = std::filesystem;

constexpr double track_seconds = 180.0;
const fs::path convert_binary = QUILLMERE_CONVERT_BINARY;

// A folder with the 16-bit 44.1 kHz stereo FLAC source, made once by sox (pink noise at
// −10 dBFS: broadband, like music, and compressible for FLAC); removed when the benchmarks end.
struct Workspace {
    fs::path folder = fs::temp_directory_path() / "quillmere-convert-bench";
    fs::path source = folder / "source.flac";
    Workspace() {
        fs::create_directories(folder);
        const ProcessResult r = run_process("/usr/bin/sox", {"-R", "-n", "-r", "44100", "-b", "16", "-c", "2",
                                                             source.string(), "synth", std::to_string(track_seconds),
                                                             "pinknoise", "vol", "0.3"});
        if (!r.success()) throw std::runtime_error("sox could not make the source: " + r.err);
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

struct Measured {
    double seconds = 0.0;
    double cpu_seconds = 0.0;  // user and system time of all its threads
    double peak_mb = 0.0;
};

// Runs the program with its output streams on /dev/null and measures its wall time and its peak
// resident set as the kernel accounts it.
Measured measure(const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto began = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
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

std::vector<std::string> ours(const std::vector<std::string>& options, const fs::path& output) {
    // Every iteration writes the same output again.
    std::vector<std::string> args{convert_binary.string(), "--overwrite"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(workspace().source.string());
    args.push_back(output.string());
    return args;
}

// Both jobs in every iteration, so that they see the same load; the benchmark's time is ours.
void against_sox(benchmark::State& state, const std::vector<std::string>& options, const std::string& extension) {
    const Workspace& w = workspace();
    const fs::path output = w.folder / ("ours." + extension);
    const fs::path sox_output = w.folder / ("sox." + extension);
    Measured mine, theirs;
    for (auto _ : state) {
        try {
            mine = measure(ours(options, output));
            theirs = measure({"/usr/bin/sox", w.source.string(), "-b", "24", sox_output.string(), "rate", "-v", "352800"});
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
        state.SetIterationTime(mine.seconds);
    }
    state.counters["ours_s"] = mine.seconds;
    state.counters["sox_s"] = theirs.seconds;
    state.counters["ratio"] = mine.seconds / theirs.seconds;
    // On a busy machine the processor time compares more fairly than the wall time.
    state.counters["ours_cpu_s"] = mine.cpu_seconds;
    state.counters["sox_cpu_s"] = theirs.cpu_seconds;
    state.counters["ours_peak_MB"] = mine.peak_mb;
    state.counters["sox_peak_MB"] = theirs.peak_mb;
}

void BM_Convert8fsWav24VersusSox(benchmark::State& state) {
    against_sox(state, {"--format", "wav", "--target", "8fs", "--bits", "24"}, "wav");
}
BENCHMARK(BM_Convert8fsWav24VersusSox)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

void BM_Convert8fsFlacVersusSox(benchmark::State& state) {
    against_sox(state, {"--format", "flac", "--target", "8fs"}, "flac");
}
BENCHMARK(BM_Convert8fsFlacVersusSox)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

void BM_ConvertDsd(benchmark::State& state) {
    const fs::path output = workspace().folder / "ours.dsf";
    Measured mine;
    for (auto _ : state) {
        try {
            mine = measure(ours({"--format", "dsf", "--dsd", std::to_string(state.range(0))}, output));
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
BENCHMARK(BM_ConvertDsd)->ArgName("dsd")->Arg(128)->Arg(256)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace
}  // namespace quillmere
