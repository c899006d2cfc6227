// quillmere-convert as a user runs it: the real binary, its exit status and both output streams.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "common/version.h"
#include "core/spilled.h"
#include "tests/engine/pipeline_fixtures.h"
#include "tests/support/sources.h"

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
    const fs::path copy = dir / "Song.dsf.part";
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
         "Error: FLAC geht nur bis 655350 Hz; für 705600 Hz WAV wählen\n"},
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

// quillmere-convert started in the background with its standard output on a pipe, read line by
// line, so a test can act at a known point of the run without any timing.
class Background {
public:
    explicit Background(const std::vector<std::string>& options) {
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
        std::vector<std::string> args = {convert_binary.string()};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(pipe_fds[1]);
        out_ = fdopen(pipe_fds[0], "r");
        if (spawned != 0) throw std::runtime_error("cannot start quillmere-convert");
    }
    ~Background() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_) std::fclose(out_);
    }

    // Reads until a line that starts with `prefix`; false when the output ends first.
    bool read_until(const std::string& prefix) {
        char line[1024];
        while (std::fgets(line, sizeof line, out_))
            if (starts_with(line, prefix)) return true;
        return false;
    }

    void signal(int number) { kill(pid_, number); }

    // The rest of standard output and the exit status (-1 when ended by a signal).
    std::pair<std::string, int> finish() {
        std::string rest;
        char line[1024];
        while (std::fgets(line, sizeof line, out_)) rest += line;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = 0;
        return {rest, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
    }

private:
    pid_t pid_ = 0;
    FILE* out_ = nullptr;
};

// Ctrl-C while the modulator runs: the program stops at the modulator's next checkpoint, removes
// its ".part" file and exits 130. The signal is sent once the modulator's setup line has been
// read, while several seconds of DSD256 are still ahead of it.
TEST(Convert, InterruptCancelsAndCleansUp) {
    TempDir dir;
    const fs::path input = make_source(dir.path(), SourceRecipe("long.flac").seconds(4).signal({"sine", "300"}));
    const fs::path output = dir / "long.dsf";
    Background run({"--dsd", "256", "--lang", "en", input.string(), output.string()});
    EXPECT_TRUE(run.read_until("Stage 2: "));
    run.signal(SIGINT);
    const auto [rest, status] = run.finish();
    EXPECT_EQ(status, 130);
    EXPECT_EQ(rest.find("Done"), std::string::npos) << rest;
    EXPECT_FALSE(fs::exists(output));
    EXPECT_FALSE(fs::exists(part_path(output)));
}

// Two conversions at once. The first is held still (SIGSTOP) after its first log line, when its
// ".part" file exists and is locked, so the others run into it deterministically: the same
// source to another format writes beside it, the same output is refused, and the first finishes
// undisturbed.
TEST(Convert, ConversionsAtOnceNeverShareAFile) {
    TempDir dir;
    const fs::path flac = dir / "a.flac";
    Background first({"--lang", "en", sources().flac.string(), flac.string()});
    ASSERT_TRUE(first.read_until("Source: "));
    first.signal(SIGSTOP);
    EXPECT_TRUE(fs::exists(dir / "a.flac.part"));

    const ProcessResult wav = run_convert({"--lang", "en", sources().flac.string(), (dir / "a.wav").string()});
    EXPECT_EQ(wav.exit_code, 0) << wav.err;
    const ProcessResult same = run_convert({"--lang", "en", sources().flac.string(), flac.string()});
    EXPECT_EQ(same.exit_code, 1);
    EXPECT_EQ(same.err, "Error: " + flac.string() + " is being written by another conversion\n");

    first.signal(SIGCONT);
    const auto [rest, status] = first.finish();
    EXPECT_EQ(status, 0) << rest;
    tool("/usr/bin/flac", {"-t", "-s", flac.string()});
    EXPECT_EQ(tool("/usr/bin/soxi", {"-t", (dir / "a.wav").string()}), "wav\n");
    EXPECT_EQ(tool("/usr/bin/soxi", {"-r", (dir / "a.wav").string()}), "352800\n");
    EXPECT_FALSE(fs::exists(dir / "a.flac.part"));
    EXPECT_FALSE(fs::exists(dir / "a.wav.part"));
}

// With one source the output's extension names the format; a --format that says otherwise, or
// an extension that is no output format, is refused before anything is written.
TEST(Convert, FormatComesFromTheOutputsExtension) {
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* output;
        const char* codec;  // what ffprobe finds, or nullptr when refused
        std::string err;
    };
    const Case cases[] = {
        {"FLAC by its name", {}, "a.flac", "flac", ""},
        {"WAV by its name", {}, "b.wav", "pcm_s24le", ""},
        {"any case", {"--dsd", "64"}, "c.DSF", "dsd_lsbf_planar", ""},
        {"agreeing format", {"--format", "wav"}, "d.wav", "pcm_s24le", ""},
        {"contradicting format", {"--format", "dsf"}, "e.flac", nullptr, "Error: --format dsf contradicts the extension of "},
        {"no output format", {}, "f.mp3", nullptr, "Error: "},
        {"no extension", {"--format", "wav"}, "g", nullptr, "Error: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.options;
        const fs::path output = dir / c.output;
        for (const std::string& a : {std::string("--lang"), std::string("en"), sources().flac.string(), output.string()})
            args.push_back(a);
        const ProcessResult r = run_convert(args);
        if (c.codec) {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(tool("/usr/bin/ffprobe", {"-v", "error", "-select_streams", "a", "-show_entries",
                                                "stream=codec_name", "-of", "csv=p=0", output.string()}),
                      std::string(c.codec) + "\n");
        } else {
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_TRUE(starts_with(r.err, c.err + output.string())) << r.err;
            EXPECT_FALSE(fs::exists(output));
        }
    }
}

// An album of three tracks with a cover, for the folder runs.
fs::path make_album(const TempDir& dir) {
    const fs::path album = dir / "Artist" / "Album";
    fs::create_directories(album);
    for (const char* name : {"01 One.flac", "02 Two.flac", "03 Three.flac"})
        fs::copy_file(sources().flac, album / name);
    tool("/usr/bin/ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "color=c=blue:s=8x8", "-frames:v", "1",
                             (album / "cover.jpg").string()});
    return album;
}

// A setting that is wrong for every file is one error before anything is planned or written, not
// one failure per file after the album's folder and cover were made.
TEST(Convert, SettingsAreCheckedOnceBeforeAnythingIsWritten) {
    TempDir dir;
    const fs::path album = make_album(dir);
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string err;
    };
    const Case cases[] = {
        {"target that is no rate", {"--format", "wav", "--target", "9fs"},
         "Error: target rate: 2fs, 4fs, 8fs/dxd, 16fs, 32fs or a rate in Hz\n\nCaused by:\n    invalid digit found in string\n"},
        {"FLAC above its rates", {"--format", "flac", "--target", "16fs"},
         "Error: FLAC only goes up to 655350 Hz; choose WAV for 705600 Hz\n"},
        {"DSD rate", {"--dsd", "100"}, "Error: DSD rate must be 64, 128, 256 or 512\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.options;
        for (const std::string& a : {std::string("--lang"), std::string("en"), album.string(), (dir / "out").string()})
            args.push_back(a);
        const ProcessResult r = run_convert(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

// Every existing output is left alone, with one source and in a folder run alike, unless
// --overwrite is given; "already there" is no failure.
TEST(Convert, ExistingOutputsAreLeftAloneUnlessOverwritten) {
    TempDir dir;
    const fs::path album = make_album(dir);
    const fs::path single = dir.write("single.wav", "old");
    const fs::path in_album = dir.write("out/Album/02 Two.dsf", "old");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> lines;  // beginnings of lines that must appear
        bool replaced;
    };
    const Case cases[] = {
        {"one source", {sources().flac.string(), single.string()}, {"already exists: " + single.string()}, false},
        {"folder",
         {"--dsd", "64", album.string(), (dir / "out").string()},
         {"  already exists: " + in_album.string(), "In total: 2 converted, 1 already there, 0 failed"},
         false},
        {"one source, overwritten", {"--overwrite", sources().flac.string(), single.string()}, {"Done: "}, true},
        {"folder, overwritten",
         {"--overwrite", "--dsd", "64", album.string(), (dir / "out").string()},
         {"In total: 3 converted, 0 already there, 0 failed"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--lang", "en"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult r = run_convert(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const std::vector<std::string> lines = lines_of(r.out);
        for (const std::string& l : c.lines) EXPECT_TRUE(has_line_starting(lines, l)) << l << " in\n" << r.out;
        const fs::path& output = c.args.back() == single.string() ? single : in_album;
        EXPECT_EQ(read_file(output) != "old", c.replaced);
    }
}

// On a terminal, a folder run's status line names the track and, once the first track has set the
// pace, the time left for the whole run. Standard error goes to a pseudo-terminal that the test
// reads until that text appears (the status is redrawn twice a second while the long second track
// runs), then the run is interrupted.
TEST(Convert, FolderRunShowsOverallProgressOnATerminal) {
    TempDir dir;
    const fs::path album = dir / "Album";
    make_source(album, SourceRecipe("01.flac").seconds(0.3).signal({"sine", "500"}));
    make_source(album, SourceRecipe("02.flac").seconds(20).signal({"sine", "500"}));

    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    const int side = open(ptsname(terminal), O_RDWR | O_NOCTTY);
    ASSERT_GE(side, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, side, STDERR_FILENO);
    std::vector<std::string> args = {convert_binary.string(), "--lang", "en", "--dsd", "512", album.string(),
                                     (dir / "out").string()};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(side);

    std::string shown;
    char buffer[4096];
    bool found = false;
    while (!found) {
        const ssize_t n = read(terminal, buffer, sizeof buffer);
        if (n <= 0) break;  // the program ended without showing it
        shown.append(buffer, static_cast<std::size_t>(n));
        const std::size_t at = shown.find("Track 2 of 2, run: ");
        found = at != std::string::npos && shown.find(" left", at) != std::string::npos;
    }
    kill(pid, SIGINT);
    waitpid(pid, nullptr, 0);
    close(terminal);
    EXPECT_TRUE(found) << shown;
}

// A folder with nothing to convert, a named pipe as the source, the version.
TEST(Convert, SmallerCases) {
    TempDir dir;
    const fs::path pictures = dir / "Pictures";
    fs::create_directories(pictures);
    fs::copy_file(make_album(dir) / "cover.jpg", pictures / "cover.jpg");
    const fs::path pipe = dir / "pipe.flac";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit_code;
        std::string out, err;
    };
    const Case cases[] = {
        {"folder without music", {pictures.string(), (dir / "out").string()}, 1, "no music files: " + pictures.string() + "\n",
         "Error: no music files (FLAC, WAV, AIFF, M4A) found; nothing to do\n"},
        // Refused at once: a pipe without a writer would hold the program before Ctrl-C could.
        {"named pipe", {pipe.string(), (dir / "out.dsf").string()}, 1, "",
         "Error: cannot open " + pipe.string() + "\n\nCaused by:\n    not a regular file\n"},
        {"version", {"--version"}, 0, std::string("quillmere-convert ") + quillmere_version + "\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--lang", "en"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult r = run_convert(args);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_FALSE(fs::exists(dir / "out.dsf"));
    EXPECT_FALSE(fs::exists(dir / "out.dsf.part"));
}

// The cover is copied under a temporary name first; a link planted under that name is replaced,
// never written through.
TEST(Convert, SideFileCopyNeverWritesThroughALink) {
    TempDir dir;
    const fs::path album = make_album(dir);
    const fs::path target = dir.write("elsewhere.txt", "precious");
    fs::create_directories(dir / "out" / "Album");
    fs::create_symlink(target, dir / "out" / "Album" / ".cover.jpg.kopie");
    const ProcessResult r = run_convert({"--dsd", "64", album.string(), (dir / "out").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(target), "precious");
    EXPECT_EQ(read_file(dir / "out" / "Album" / "cover.jpg"), read_file(album / "cover.jpg"));
    EXPECT_FALSE(fs::exists(dir / "out" / "Album" / ".cover.jpg.kopie"));
}

TEST(Convert, DryRunPrintsThePlanAndWritesNothing) {
    TempDir dir;
    const fs::path album = make_album(dir);
    const fs::path out = dir / "out";
    dir.write("out/Album/02 Two.dsf", "old");
    // A folder without music among the sources: its pictures get no album folder of their own.
    const fs::path scans = dir / "Scans";
    fs::create_directories(scans);
    fs::copy_file(album / "cover.jpg", scans / "back.jpg");
    const ProcessResult r = run_convert({"--dry-run", "--lang", "en", album.string(), scans.string(), out.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "no music files: " + scans.string() + "\n" + "▶ " + (album / "01 One.flac").string() + " → " + (out / "Album" / "01 One.dsf").string() + "\n" +
                         "▶ " + (album / "02 Two.flac").string() + " → " + (out / "Album" / "02 Two.dsf").string() +
                         " (already exists)\n" + "▶ " + (album / "03 Three.flac").string() + " → " +
                         (out / "Album" / "03 Three.dsf").string() + "\n" + "  + " + (album / "cover.jpg").string() +
                         " → " + (out / "Album" / "cover.jpg").string() + "\n" +
                         "Dry run: 2 to convert, 1 already there, 1 side files to copy; nothing written\n");
    std::size_t entries = 0;
    for (auto it = fs::recursive_directory_iterator(out); it != fs::recursive_directory_iterator(); ++it) ++entries;
    EXPECT_EQ(entries, 2u);  // the folder and the file that was there
}

// Spill folders left by killed runs are swept when the program starts; those of a process that
// is still running (here: this test) are left alone.
TEST(Convert, SweepsLeftoverSpillsButSparesLivingProcesses) {
    TempDir dir, temp;
    ScopedEnv tmpdir("TMPDIR", temp.path().string());
    const pid_t ended = fork();
    if (ended == 0) _exit(0);
    waitpid(ended, nullptr, 0);
    const std::string prefix(spill_folder_prefix);
    const fs::path left = temp.write(prefix + std::to_string(ended) + "-0/0", "x").parent_path();
    const fs::path living = temp.write(prefix + std::to_string(getpid()) + "-0/0", "x").parent_path();
    const ProcessResult r = run_convert({"--dsd", "64", sources().flac.string(), (dir / "a.dsf").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(living));
}

}  // namespace
}  // namespace quillmere
