// Source files for the conversion tests, made once per test program by sox, flac tools and
// ffmpeg, and a way to run process_file that collects its log lines.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stop_token>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/lang.h"
#include "common/process.h"
#include "engine/job.h"
#include "engine/pipeline.h"
#include "tests/support/environment.h"
#include "tests/support/errors.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tools.h"

namespace quillmere::testing {

namespace fs = std::filesystem;

struct Sources {
    TempDir dir;
    fs::path flac;     // stereo, 16 bit, 44.1 kHz, 1 s, tagged, with an embedded cover
    fs::path wav96;    // stereo, 24 bit, 96 kHz, 0.5 s
    fs::path aiff;     // mono, 16 bit, 44.1 kHz, 1 s, untagged, a cover.jpg beside it
    fs::path noise16;  // stereo, 16 bit, 44.1 kHz, 0.5 s of white noise, WAV

    Sources() {
        const fs::path cover = dir / "cover.jpg";
        tool("/usr/bin/ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "color=c=blue:s=32x24", "-frames:v", "1",
                                 cover.string()});
        flac = dir / "album" / "01 Opening.flac";
        fs::create_directories(flac.parent_path());
        tool("/usr/bin/sox", {"-n", "-r", "44100", "-b", "16", "-c", "2", flac.string(), "synth", "1", "sine", "1000",
                              "sine", "441", "vol", "0.5"});
        tool("/usr/bin/metaflac", {"--set-tag=TITLE=Opening", "--set-tag=ARTIST=The Testers", "--set-tag=ALBUM=Fixtures",
                                   "--set-tag=DATE=2024", "--set-tag=TRACKNUMBER=1",
                                   "--import-picture-from=" + cover.string(), flac.string()});
        wav96 = dir / "hires" / "Take.wav";
        fs::create_directories(wav96.parent_path());
        tool("/usr/bin/sox", {"-n", "-r", "96000", "-b", "24", "-c", "2", wav96.string(), "synth", "0.5", "sine", "3000",
                              "vol", "0.5"});
        aiff = dir / "mono" / "Voice.aiff";
        fs::create_directories(aiff.parent_path());
        tool("/usr/bin/sox", {"-n", "-r", "44100", "-b", "16", "-c", "1", aiff.string(), "synth", "1", "sine", "500",
                              "vol", "0.5"});
        fs::copy_file(cover, aiff.parent_path() / "cover.jpg");
        noise16 = dir / "noise" / "Noise.wav";
        fs::create_directories(noise16.parent_path());
        tool("/usr/bin/sox", {"-R", "-n", "-r", "44100", "-b", "16", "-c", "2", noise16.string(), "synth", "0.5",
                              "whitenoise", "vol", "0.5"});
    }
};

// Made on first use and kept for the whole test program.
inline const Sources& sources() {
    static const Sources s;
    return s;
}

struct Converted {
    Outcome outcome;
    std::vector<std::string> lines;
};

// What a test owns of one conversion's job: its stop source, its progress, and the album session
// it belongs to (none: every call stands alone).
struct TestJob {
    std::stop_source stop;
    Progress progress;
    AlbumSession* album = nullptr;

    ConversionJob context(LogSink log) { return {stop.get_token(), nullptr, progress, std::move(log), album}; }
};

// process_file with the log collected; `on_line` sees each line as it arrives (tests use it to
// stop the job at a known point).
inline Converted convert(const fs::path& input, const fs::path& output, const Settings& settings, TestJob& job,
                         const std::function<void(const std::string&)>& on_line = {}) {
    Converted run;
    run.outcome = process_file(input, output, settings, job.context([&](std::string line) {
        if (on_line) on_line(line);
        run.lines.push_back(std::move(line));
    }));
    return run;
}

// The album session of the whole test program, as the worker keeps one for all its jobs: gapless
// tracks converted one after another hand their modulator states on through it.
inline AlbumSession& test_albums() {
    static AlbumSession session;
    return session;
}

inline Converted convert(const fs::path& input, const fs::path& output, const Settings& settings) {
    TestJob job;
    job.album = &test_albums();
    return convert(input, output, settings, job);
}

inline bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace quillmere::testing
