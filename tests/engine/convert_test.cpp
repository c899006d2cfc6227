// quillmere-convert as a user runs it: the real binary, its exit status and both output streams.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "tests/engine/pipeline_fixtures.h"

extern char** environ;

namespace quillmere {
namespace {

using namespace quillmere::testing;

const fs::path convert_binary = QUILLMERE_CONVERT_BINARY;

ProcessResult run_convert(std::vector<std::string> args) { return run_process(convert_binary, args); }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return lines;
}

bool has_line_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return starts_with(l, prefix); });
}

TEST(Convert, OptionsReachTheSettings) {
    TempDir out;
    const std::string flac = sources().flac.string();
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* output;
        std::vector<std::string> lines;  // beginnings of lines that must appear
    };
    const Case cases[] = {
        {"FLAC at 8fs, English",
         {"--format", "flac", "--lang", "en"},
         "a.flac",
         {"Source: 44100 Hz, 16 bit, 2 channels, 1.0 s → target 352800 Hz (×8)",
          "Quantisation: 24 bit, TPDF dither, noise shaping of order 7", "Done: 352800 Hz, 1.0 s of music in "}},
        {"WAV options, German by default",
         {"--format", "wav", "--target", "2fs", "--family", "48k", "--bits", "32", "--no-dither", "--no-noise-shaping",
          "--gain", "-3", "--filter", "brickwall"},
         "b.wav",
         {"Quelle: 44100 Hz, 16 Bit, 2 Kanäle, 1.0 s → Ziel 96000 Hz (×320/147)",
          "Spitzenpegel nach Rekonstruktion ", "Quantisierung: 32 Bit, ohne Dither, ohne Noise Shaping",
          "Fertig: 96000 Hz, "}},
        {"DSD options",
         {"--dsd", "64", "--dsd-order", "5", "--dsd-hinf", "1.5", "--gain", "none", "--lang", "en"},
         "c.dsf",
         {"Stage 2: ×4 to 2822400 Hz (DSD64), modulator of order 5, H∞ 1.50, gain +0.00 dB", "Done: 2822400 Hz, "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.options;
        args.push_back(flac);
        args.push_back((out / c.output).string());
        const ProcessResult r = run_convert(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");  // no status line when standard error is not a terminal
        const std::vector<std::string> lines = lines_of(r.out);
        for (const std::string& l : c.lines) EXPECT_TRUE(has_line_starting(lines, l)) << l << " in\n" << r.out;
        EXPECT_TRUE(fs::exists(out / c.output));
    }
    EXPECT_EQ(tool("/usr/bin/soxi", {"-r", (out / "b.wav").string()}), "96000\n");
}

TEST(Convert, FailuresExitWithTheErrorAndItsCauses) {
    TempDir dir;
    const fs::path copy = dir / "Song.part";
    fs::copy_file(sources().flac, copy);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit_code;
        std::string err;  // whole standard error, or its beginning when it ends in "…"
    };
    const Case cases[] = {
        {"missing source",
         {(dir / "missing.flac").string(), (dir / "o.dsf").string()},
         1,
         "Error: cannot open " + (dir / "missing.flac").string() + "\n\nCaused by:\n    No such file or directory\n"},
        {"FLAC beyond its rates",
         {"--format", "flac", "--target", "16fs", sources().flac.string(), (dir / "o.flac").string()},
         1,
         "Error: FLAC geht nur bis 384 kHz; für 705600 Hz WAV wählen\n"},
        {"level that is no number, English",
         {"--gain", "loud", "--lang", "en", sources().flac.string(), (dir / "o.dsf").string()},
         1,
         "Error: level: auto, none or a number in dB\n\nCaused by:\n…"},
        {"the part file would overwrite the source",
         {copy.string(), (dir / "Song.dsf").string()},
         1,
         "Error: Quelle und Ziel sind dieselbe Datei: " + copy.string() + "\n"},
        {"unknown format", {"--format", "mp3", "a", "b"}, 105, "--format: mp3 not in {flac,wav,dsf}\n…"},
        {"missing output", {"a"}, 106, "OUTPUT is required\n…"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult r = run_convert(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code);
        if (c.err.ends_with("…"))
            EXPECT_TRUE(starts_with(r.err, c.err.substr(0, c.err.size() - std::strlen("…")))) << r.err;
        else
            EXPECT_EQ(r.err, c.err);
    }
    // The refused source is untouched and nothing was written.
    EXPECT_EQ(read_file(copy), read_file(sources().flac));
    EXPECT_FALSE(fs::exists(dir / "Song.dsf"));
}

// Ctrl-C while the modulator runs: the program stops at the modulator's next checkpoint, removes
// its ".part" file and exits 130. The signal is sent once the modulator's setup line has been
// read, while several seconds of DSD256 are still ahead of it.
TEST(Convert, InterruptCancelsAndCleansUp) {
    TempDir dir;
    const fs::path input = dir / "long.flac";
    tool("/usr/bin/sox", {"-n", "-r", "44100", "-b", "16", "-c", "2", input.string(), "synth", "4", "sine", "300"});
    const fs::path output = dir / "long.dsf";

    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    const std::vector<std::string> args = {convert_binary.string(), "--dsd", "256", "--lang", "en", input.string(),
                                           output.string()};
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);

    FILE* out = fdopen(pipe_fds[0], "r");
    char line[1024];
    bool modulating = false;
    while (!modulating && std::fgets(line, sizeof line, out)) modulating = starts_with(line, "Stage 2: ");
    EXPECT_TRUE(modulating);
    kill(pid, SIGINT);
    std::string rest;
    while (std::fgets(line, sizeof line, out)) rest += line;
    std::fclose(out);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    EXPECT_EQ(rest.find("Done"), std::string::npos) << rest;
    EXPECT_FALSE(fs::exists(output));
    EXPECT_FALSE(fs::exists(part_path(output)));
}

}  // namespace
}  // namespace quillmere
