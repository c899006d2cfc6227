// Gapless albums through the whole conversion: the joined tracks of an album against the same
// music converted in one piece, for PCM sample by sample and for DSD by its in-band noise, and
// quillmere-convert working through a folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "common/process.h"
#include "engine/detail/gapless.h"
#include "engine/plan.h"
#include "io/read.h"
#include "tests/engine/pipeline_fixtures.h"
#include "tests/support/dsf_reader.h"
#include "tests/support/band_power.h"
#include "tests/support/sanitizer.h"
#include "tests/support/sources.h"

namespace quillmere {
namespace {

using namespace quillmere::testing;

// Cuts `whole` into tracks at the given frames, exactly (sox copies samples unchanged when the
// format stays the same).
std::vector<fs::path> cut(const fs::path& whole, const fs::path& folder, const std::vector<std::uint64_t>& at) {
    fs::create_directories(folder);
    std::vector<fs::path> tracks;
    for (std::size_t i = 0; i <= at.size(); ++i) {
        const fs::path track = folder / fmt::format("{:02} Part.wav", i + 1);
        const std::uint64_t from = i == 0 ? 0 : at[i - 1];
        std::vector<std::string> args{whole.string(), track.string(), "trim", std::to_string(from) + "s"};
        if (i < at.size()) args.push_back(std::to_string(at[i] - from) + "s");
        tool("/usr/bin/sox", args);
        tracks.push_back(track);
    }
    return tracks;
}

// Converts each track into `out` under the same name with `extension`; returns the outputs.
std::vector<fs::path> convert_all(const std::vector<fs::path>& tracks, const fs::path& out, const Settings& settings,
                                  std::vector<std::vector<std::string>>* lines = nullptr) {
    std::vector<fs::path> outputs;
    for (const fs::path& track : tracks) {
        fs::path output = out / track.filename();
        output.replace_extension(settings.format == Format::Dsf ? "dsf" : settings.format == Format::Wav ? "wav" : "flac");
        Converted run = convert(track, output, settings);
        if (lines) lines->push_back(std::move(run.lines));
        outputs.push_back(output);
    }
    return outputs;
}

bool has_line(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

double db(double value) { return 20.0 * std::log10(value); }

// A continuous signal cut into four tracks at odd frames: the tracks converted as an album give
// back the uncut conversion, sample for sample within -120 dBFS; converted one by one they do not.
TEST(GaplessPcm, JoinedTracksAreTheUncutSignal) {
    QUILLMERE_SKIP_UNDER_TSAN("a whole album of DSP outlasts the run instrumented; the service's gapless album test runs there");
    ScopedLanguage english(Language::En);
    TempDir dir;
    const fs::path whole = dir / "whole" / "Whole.wav";
    // Broadband and tonal at once: noise shows every misplaced sample, the tones a filter edge.
    make_source(whole.parent_path(),
                SourceRecipe(whole.filename()).bits(24).seconds(20).signal({"pinknoise", "sine", "1000"}).volume(0.4));
    const std::vector<std::uint64_t> seams{190001, 397117, 655363};
    const std::vector<fs::path> tracks = cut(whole, dir / "Album", seams);

    Settings settings;
    settings.format = Format::Wav;
    settings.target = "8fs";
    settings.gain = "none";
    settings.dither = false;
    settings.noise_shaping = false;
    settings.bits = 24;
    convert(whole, dir / "out" / "Whole.wav", settings);
    const Decoded uncut = read_audio(dir / "out" / "Whole.wav");
    const std::uint64_t uncut_frames = uncut.channels[0].size();
    ASSERT_EQ(uncut_frames, 882000u * 8);

    struct Run {
        const char* name;
        bool gapless;
    };
    for (const Run run : {Run{"gapless", true}, Run{"one by one", false}}) {
        SCOPED_TRACE(run.name);
        settings.gapless = run.gapless;
        const fs::path out = dir / run.name;
        std::vector<std::vector<std::string>> lines;
        const std::vector<fs::path> outputs = convert_all(tracks, out, settings, &lines);
        if (run.gapless) {
            // Measured by the first track, reused by the others.
            std::size_t measured = 0;
            for (const auto& track_lines : lines)
                measured += std::count_if(track_lines.begin(), track_lines.end(), [](const std::string& l) {
                    return l.find("Gapless album: 4 tracks measured in ") == 0;
                });
            EXPECT_EQ(measured, 1u);
            EXPECT_TRUE(has_line(lines[3], "Gapless album: track 4 of 4, edges computed with the neighbouring tracks"));
        }
        // The largest difference anywhere, and the largest within 1000 Stage 1 samples of a seam.
        double worst = 0.0;
        double worst_at_seams = 0.0;
        std::uint64_t at = 0;  // where the track starts in the uncut output
        for (const fs::path& output : outputs) {
            const Decoded track = read_audio(output);
            const std::uint64_t frames = track.channels[0].size();
            ASSERT_LE(at + frames, uncut_frames);
            for (std::size_t c = 0; c < 2; ++c)
                for (std::uint64_t i = 0; i < frames; ++i) {
                    const double d = std::fabs(track.channels[c][i] - uncut.channels[c][at + i]);
                    worst = std::max(worst, d);
                    if (i < 1000 || frames - i <= 1000) worst_at_seams = std::max(worst_at_seams, d);
                }
            at += frames;
        }
        EXPECT_EQ(at, uncut_frames) << "joined length";
        if (run.gapless) {
            EXPECT_LE(db(worst), -120.0) << db(worst) << " dBFS";
        } else {
            EXPECT_GT(db(worst_at_seams), -60.0) << db(worst_at_seams) << " dBFS";
        }
        RecordProperty(std::string("worst_dbfs_") + (run.gapless ? "gapless" : "single"), std::to_string(db(worst)));
    }
}

// The tracks' bit streams one after the other.
DsfBits join(const std::vector<fs::path>& outputs) {
    DsfBits joined;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const DsfBits track = read_dsf_bits(outputs[i]);
        if (i + 1 < outputs.size()) {
            EXPECT_EQ(track.samples % 8, 0u) << "a seam inside a byte cannot be joined bytewise";
        }
        joined.samples += track.samples;
        joined.channels.resize(track.channels.size());
        for (std::size_t c = 0; c < track.channels.size(); ++c)
            joined.channels[c].insert(joined.channels[c].end(), track.channels[c].begin(), track.channels[c].end());
    }
    return joined;
}

// Signal-to-noise ratio of a `tone` in 20 Hz to 20 kHz: the whole stream through one transform is
// an ideal, as-long-as-the-music low-pass. The window keeps the tone's leakage far below the
// noise, so what remains in the band besides the tone is the modulator's noise and any
// disturbance at a seam (the seams lie near the middle, where the window is near 1).
double in_band_snr(const std::vector<std::uint8_t>& bits, const std::vector<double>& window, double rate, double tone) {
    const double tone_halfwidth_hz = 4.0;  // the window's main lobe spans about 6.5 bins each side
    return audio_band_power(power_spectrum(bipolar(bits, window.size()), window), rate, tone, tone_halfwidth_hz).snr_db();
}

// A 1 kHz sine album of three tracks to DSD64: the joined streams are as clean in the audio band
// as the same sine converted in one piece, and the modulator states go from track to track.
TEST(GaplessDsf, JoinedStreamsAreAsCleanAsOnePiece) {
    QUILLMERE_SKIP_UNDER_TSAN("a whole album of DSP outlasts the run instrumented; the service's gapless album test runs there");
    ScopedLanguage english(Language::En);
    TempDir dir;
    const fs::path whole = dir / "whole" / "Sine.wav";
    constexpr std::uint64_t frames = 132300;  // 3 s
    make_source(whole.parent_path(),
                SourceRecipe(whole.filename()).bits(24).frames(frames).signal({"sine", "1000"}).volume(0.5));
    const std::vector<fs::path> tracks = cut(whole, dir / "Album", {55001, 76003});

    Settings settings;
    settings.format = Format::Dsf;
    settings.dsd = 64;
    convert(whole, dir / "one" / "Sine.dsf", settings);
    const DsfBits one = read_dsf_bits(dir / "one" / "Sine.dsf");
    ASSERT_EQ(one.samples, frames * 64);
    const double rate = 2822400.0;

    settings.gapless = true;
    const std::string key = state_key(dir / "Album", settings);
    std::vector<fs::path> outputs;
    std::vector<std::vector<std::string>> lines;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        SCOPED_TRACE(i);
        outputs.push_back(dir / "album" / tracks[i].filename().replace_extension("dsf"));
        lines.push_back(convert(tracks[i], outputs.back(), settings).lines);
        // Each track leaves its end states for the next, which takes them.
        EXPECT_EQ(test_albums().tables().states.contains(key, i), i + 1 < tracks.size());
        if (i > 0) {
            EXPECT_FALSE(test_albums().tables().states.contains(key, i - 1));
        }
        // Every track but the last fills its last DSF block.
        if (i + 1 < tracks.size()) {
            EXPECT_EQ(read_dsf_bits(outputs.back()).samples % 32768, 0u);
        }
        EXPECT_FALSE(has_line(lines.back(), "Gapless album: the previous track was not computed right before this one, "
                                            "the transition is only approximated"));
    }
    EXPECT_TRUE(has_line(lines[0], "Gapless album: track 1 of 3, edges computed with the neighbouring tracks, ends "
                                   "6.7 ms later (whole DSF block)"));
    {
        // With Stage 1 and the bits on disk each track keeps the same part and hands on the same
        // states: the files are the same, byte for byte.
        ScopedEnv spilled("QUILLMERE_AUSLAGERN", "");
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            SCOPED_TRACE(i);
            const fs::path output = dir / "spilled" / outputs[i].filename();
            const std::vector<std::string> spilled_lines = convert(tracks[i], output, settings).lines;
            EXPECT_TRUE(std::any_of(spilled_lines.begin(), spilled_lines.end(),
                                    [](const std::string& l) { return l.starts_with("Modulator done in "); }));
            EXPECT_TRUE(read_file(output) == read_file(outputs[i])) << "differs from the in-memory track";
        }
    }
    const DsfBits joined = join(outputs);
    ASSERT_EQ(joined.samples, one.samples);

    const std::vector<double> window = kaiser(one.samples, 20.0);
    double single_snr = 0.0;
    for (std::size_t c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        const double single = in_band_snr(one.channels[c], window, rate, 1000.0);
        const double album = in_band_snr(joined.channels[c], window, rate, 1000.0);
        if (c == 0) single_snr = single;
        EXPECT_GT(single, 100.0);
        EXPECT_NEAR(album, single, 1.0);
        RecordProperty(fmt::format("snr_db_channel_{}", c), fmt::format("{:.1f} album, {:.1f} one piece", album, single));
    }

    // The same tracks converted one by one: the measure hears their seams.
    settings.gapless = false;
    const DsfBits apart = join(convert_all(tracks, dir / "apart", settings));
    ASSERT_EQ(apart.samples, one.samples);
    const double apart_snr = in_band_snr(apart.channels[0], window, rate, 1000.0);
    EXPECT_LT(apart_snr, single_snr - 20.0);
    RecordProperty("snr_db_apart", fmt::format("{:.1f}", apart_snr));
}

// Folders that cannot be albums: each file says why and is converted as a file of its own.
TEST(GaplessFallback, ConvertsEachFileOnItsOwn) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, unsigned>> tracks;  // name, rate in Hz
        const char* line;
    };
    const Case cases[] = {
        {"one track", {{"Only.wav", 44100}}, "Gapless album: only one track in the folder, computed normally"},
        {"44.1 and 48 kHz",
         {{"01.wav", 44100}, {"02.wav", 48000}},
         "Gapless album: tracks of different formats in the folder, computed normally"},
    };
    ScopedLanguage english(Language::En);
    Settings settings;
    settings.format = Format::Flac;
    settings.target = "2fs";
    settings.gapless = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const auto& [name, rate] : c.tracks) {
            SCOPED_TRACE(name);
            make_source(dir / "Album", SourceRecipe(name).rate(rate).frames(4410));
        }
        for (const auto& [name, rate] : c.tracks) {
            SCOPED_TRACE(name);
            const fs::path output = dir / "out" / (std::string(name) + ".flac");
            const Converted run = convert(dir / "Album" / name, output, settings);
            EXPECT_TRUE(has_line(run.lines, c.line));
            EXPECT_DOUBLE_EQ(run.outcome.seconds, 4410.0 / rate);
            EXPECT_EQ(read_audio(output).channels[0].size(), 2u * 4410u);
        }
    }
}

std::size_t count_lines(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

// Everything below `folder` that is not a folder.
std::vector<fs::path> files_below(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (!e.is_directory()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

const std::string approximated_line =
    "Gapless album: the previous track was not computed right before this one, the transition is only approximated";

// A folder on the command line: the same jobs and side files as the service plans, converted in
// one process so the album's tracks hand the modulator on; a second run leaves them alone.
TEST(ConvertFolders, PlannedAsTheServicePlansAndConvertedInOneRun) {
    TempDir dir;
    const fs::path album = dir / "Music" / "Album";
    for (const char* name : {"01 Opening.wav", "02 Middle.wav", "Bonus/03 Extra.wav", ".04 Hidden.wav"})
        make_source(album, SourceRecipe(name).seconds(0.3).volume(0.5));
    dir.write("Music/Album/cover.jpg", "a picture");
    dir.write("Music/Album/Bonus/Booklet.PDF", "a booklet");
    dir.write("Music/Album/notes.txt", "not copied");
    const fs::path out = dir / "Out";

    const std::vector<std::string> args{"--format", "dsf", "--dsd", "64", "--gapless", "--lang", "en", album.string(),
                                        out.string()};
    const ProcessResult first = run_process(QUILLMERE_CONVERT_BINARY, args);
    EXPECT_EQ(first.exit_code, 0) << first.err;

    Settings settings;
    settings.format = Format::Dsf;
    const Plan plan = plan_jobs(std::vector<std::string>{album.string()}, out, settings);
    ASSERT_EQ(plan.conversions.size(), 3u);
    ASSERT_EQ(plan.side_files.size(), 2u);
    std::vector<fs::path> planned;
    for (const Job& job : plan.conversions) planned.push_back(job.output);
    for (const Job& job : plan.side_files) {
        planned.push_back(job.output);
        EXPECT_EQ(read_file(job.output), read_file(job.input));
    }
    std::sort(planned.begin(), planned.end());
    EXPECT_EQ(files_below(out), planned);

    EXPECT_EQ(count_lines(first.out, "Gapless album: track 2 of 2, edges computed with the neighbouring tracks"), 1u);
    EXPECT_EQ(count_lines(first.out, "Gapless album: only one track in the folder, computed normally"), 1u);
    EXPECT_EQ(count_lines(first.out, approximated_line), 0u) << first.out;
    EXPECT_EQ(count_lines(first.out, "▶ "), 3u);
    EXPECT_EQ(count_lines(first.out, "In total: 3 converted, 0 already there, 0 failed"), 1u) << first.out;

    const ProcessResult again = run_process(QUILLMERE_CONVERT_BINARY, args);
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(count_lines(again.out, "already exists"), 3u);
    EXPECT_EQ(count_lines(again.out, "In total: 0 converted, 3 already there, 0 failed"), 1u) << again.out;
    EXPECT_EQ(files_below(out), planned);
}

// A picture that cannot be copied (here a link to a file that is gone) is passed over, as the
// service passes it over; the booklet after it and the music are copied and converted all the same.
TEST(ConvertFolders, ASideFileThatCannotBeCopiedStopsNothing) {
    TempDir dir;
    const fs::path album = dir / "Album";
    make_source(album, SourceRecipe("01.wav").channels(1).seconds(0.2));
    fs::create_symlink(dir / "gone.jpg", album / "cover.jpg");
    dir.write("Album/notes.pdf", "a booklet");
    const fs::path out = dir / "Out";
    const ProcessResult r = run_process(QUILLMERE_CONVERT_BINARY, {"--format", "flac", "--target", "2fs", "--lang", "en",
                                                                   album.string(), out.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(fs::exists(out / "Album" / "01.flac"));
    EXPECT_EQ(read_file(out / "Album" / "notes.pdf"), "a booklet");
    EXPECT_FALSE(fs::exists(out / "Album" / "cover.jpg"));
}

TEST(ConvertFolders, AFailedFileDoesNotStopTheOthers) {
    TempDir dir;
    const fs::path broken = dir.write("In/01 Broken.flac", "not a FLAC stream");
    const fs::path good = make_source(dir / "Other", SourceRecipe("Good.wav").channels(1).seconds(0.2));
    const fs::path out = dir / "Out";
    const ProcessResult r = run_process(QUILLMERE_CONVERT_BINARY, {"--format", "flac", "--target", "2fs", "--lang", "en",
                                                                   (dir / "In").string(), good.string(), out.string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(count_lines(r.err, "Error: "), 1u) << r.err;
    EXPECT_FALSE(fs::exists(out / "In" / "01 Broken.flac"));
    EXPECT_FALSE(fs::exists(out / "In" / "01 Broken.part"));
    EXPECT_TRUE(fs::exists(out / "Other" / "Good.flac"));
    EXPECT_EQ(count_lines(r.out, "In total: 1 converted, 0 already there, 1 failed"), 1u) << r.out;

    // A path that is neither file nor folder stops the planning before anything is converted.
    const ProcessResult missing = run_process(
        QUILLMERE_CONVERT_BINARY, {"--lang", "en", good.string(), (dir / "nowhere").string(), (dir / "Out2").string()});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.err.find("not found: "), std::string::npos) << missing.err;
    EXPECT_FALSE(fs::exists(dir / "Out2"));
}

}  // namespace
}  // namespace quillmere
