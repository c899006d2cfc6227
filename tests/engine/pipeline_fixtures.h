// Source files for the conversion tests, made once per test program by sox, flac tools and
// ffmpeg, and a way to run process_file that collects its log lines.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/stop.h"
#include "common/lang.h"
#include "common/process.h"
#include "engine/job.h"
#include "engine/pipeline.h"
#include "tests/support/environment.h"
#include "tests/support/errors.h"
#include "tests/support/sources.h"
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
        flac = make_source(dir / "album", SourceRecipe("01 Opening.flac")
                                              .signal({"sine", "1000", "sine", "441"})
                                              .volume(0.5)
                                              .tags({"TITLE=Opening", "ARTIST=The Testers", "ALBUM=Fixtures",
                                                     "DATE=2024", "TRACKNUMBER=1"})
                                              .front_cover(cover));
        wav96 = make_source(dir / "hires",
                            SourceRecipe("Take.wav").rate(96000).bits(24).seconds(0.5).signal({"sine", "3000"}).volume(0.5));
        aiff = make_source(dir / "mono", SourceRecipe("Voice.aiff").channels(1).signal({"sine", "500"}).volume(0.5));
        fs::copy_file(cover, aiff.parent_path() / "cover.jpg");
        noise16 = make_source(dir / "noise", SourceRecipe("Noise.wav").seconds(0.5).signal({"whitenoise"}).volume(0.5));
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
    StopSource stop;
    Progress progress;
    AlbumSession* album = nullptr;

    ConversionJob context(LogSink log) { return {stop.get_token(), nullptr, progress, std::move(log), album, {}}; }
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
