/*
 * Tests process_file end to end, along with its memory plan, gain rule and progress texts.
 * Generated sources are converted, and the written files are judged by external tools (flac,
 * metaflac, soxi, ffprobe, ffmpeg, sox). Log lines are compared in German or English, and failures
 * are matched by their error text. Most tests are tables of cases looped with SCOPED_TRACE. Plain
 * conversions go through convert and so share the program-wide album session. Failure and cancel
 * tests build their own TestJob so they can collect lines and reach the stop source. The sources
 * come from sources(), made once and reused by every test.
 */
#include "engine/pipeline.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "common/lang.h"
#include "common/text.h"
#include "engine/detail/memory_plan.h"
#include "engine/detail/pcm_stage.h"
#include "tests/engine/pipeline_fixtures.h"
#include "tests/support/sources.h"

namespace quillmere {
namespace {

using namespace quillmere::testing;

// Each expected line is either the whole line or, ending in "…", its beginning.
void expect_lines(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
    // ASSERT returns at once on a count mismatch, so the loop below never indexes past either
    // vector; the whole log is printed to show what came instead.
    ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& e = expected[i];
        // The ellipsis is one character but several bytes in UTF-8, so the suffix test and the cut
        // below use its byte length.
        constexpr std::string_view ellipsis = "…";
        // The size check keeps e.size() - ellipsis.size() from wrapping round for expected lines
        // shorter than the marker.
        if (e.size() >= ellipsis.size() && e.compare(e.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0)
            EXPECT_TRUE(starts_with(lines[i], e.substr(0, e.size() - ellipsis.size()))) << lines[i];
        else
            EXPECT_EQ(lines[i], e);
    }
}

// RMS of the left channel in a frequency band, as sox measures it.
double band_rms(const fs::path& file, const std::string& band) {
    // remix 1 keeps the left channel, sinc with a band such as "900-1100" band-passes it, and stat
    // prints its statistics to stderr, which is why r.err is searched and -n discards the audio.
    const ProcessResult r = run_process("/usr/bin/sox", {file.string(), "-n", "remix", "1", "sinc", band, "stat"});
    const std::string key = "RMS     amplitude:";
    const std::size_t at = r.err.find(key);
    if (!r.success() || at == std::string::npos) throw std::runtime_error("sox stat failed: " + r.err);
    // stod skips the spaces after the key and stops at the end of the number.
    return std::stod(r.err.substr(at + key.size()));
}

TEST(ProcessFile, EndToEndJudgedByRealDecoders) {
    const Sources& src = sources();
    TempDir out;
    // rate is the outcome's sample rate, lines the whole expected log, and judge inspects the
    // written file with outside tools.
    struct Case {
        const char* name;
        Language language;
        fs::path input;
        const char* output;
        Settings settings;
        std::uint32_t rate;
        std::vector<std::string> lines;
        std::function<void(const fs::path&)> judge;
    };
    // Only the format is set, and the case still expects 44100 × 8 = 352800 Hz, so the default
    // target is 8fs; dsd128 below changes nothing and comes out as DSD128 at 5644800 Hz.
    Settings flac8;
    flac8.format = Format::Flac;
    Settings wav16;
    wav16.format = Format::Wav;
    wav16.target = "16fs";
    // Asking for 32 bits in WAV; the judge checks that soxi reports 32.
    wav16.bits = 32;
    Settings flac8_48;
    flac8_48.format = Format::Flac;
    // From the 96 kHz source, "dxd" gives 384000 Hz (×4), a rate of the 48 kHz family.
    flac8_48.target = "dxd";
    const Settings dsd128;
    const Case cases[] = {
        {"stereo FLAC to 8fs FLAC, German", Language::De, src.flac, "a/8fs.flac", flac8, 352800,
         {"Quelle: 44100 Hz, 16 Bit, 2 Kanäle, 1.0 s → Ziel 352800 Hz (×8)", "Speicherbedarf ca. …",
          "Stufe 1 fertig in …", "Spitzenpegel nach Rekonstruktion -6.02 dBFS, Verstärkung +0.00 dB",
          "Quantisierung: 24 Bit, TPDF-Dither, Noise Shaping 7. Ordnung"},
         [](const fs::path& f) {
             // flac -t decodes the whole file and checks it; only the call's success matters here.
             tool("/usr/bin/flac", {"-t", "-s", f.string()});
             EXPECT_EQ(tool("/usr/bin/metaflac", {"--show-sample-rate", f.string()}), "352800\n");
             EXPECT_EQ(tool("/usr/bin/metaflac", {"--show-bps", f.string()}), "24\n");
             const std::string tags = tool("/usr/bin/metaflac", {"--export-tags-to=-", f.string()});
             // TRACKNUMBER from the source recipe is not among the tags checked.
             for (const char* tag : {"TITLE=Opening", "ARTIST=The Testers", "ALBUM=Fixtures", "DATE=2024"})
                 EXPECT_NE(tags.find(tag), std::string::npos) << tag << " in " << tags;
             const std::string pictures = tool("/usr/bin/metaflac", {"--list", "--block-type=PICTURE", f.string()});
             EXPECT_NE(pictures.find("MIME type: image/jpeg"), std::string::npos) << pictures;
             // A width of 32 matches the 32 × 24 blue cover the fixtures draw with ffmpeg.
             EXPECT_NE(pictures.find("width: 32"), std::string::npos) << pictures;
         }},
        {"stereo FLAC to 16fs 32-bit WAV, English", Language::En, src.flac, "b/16fs.wav", wav16, 705600,
         {"Source: 44100 Hz, 16 bit, 2 channels, 1.0 s → target 705600 Hz (×16)", "Memory needed about …",
          "Stage 1 done in …", "Peak after reconstruction -6.02 dBFS, gain +0.00 dB",
          "Quantisation: 32 bit, TPDF dither, noise shaping of order 7"},
         [](const fs::path& f) {
             EXPECT_EQ(tool("/usr/bin/soxi", {"-r", f.string()}), "705600\n");
             EXPECT_EQ(tool("/usr/bin/soxi", {"-b", f.string()}), "32\n");
             // One second at 705600 Hz is 705600 samples per channel, so the length of the source
             // survives.
             EXPECT_EQ(tool("/usr/bin/soxi", {"-s", f.string()}), "705600\n");
             // Tags and the cover travel in WAV too.
             const std::string info = tool("/usr/bin/ffprobe", {"-v", "error", "-show_entries",
                                                                "stream=codec_name:format_tags=title,artist", "-of",
                                                                "default=nw=1", f.string()});
             EXPECT_NE(info.find("TAG:title=Opening"), std::string::npos) << info;
             EXPECT_NE(info.find("TAG:artist=The Testers"), std::string::npos) << info;
             // ffprobe lists the embedded JPEG cover as an mjpeg stream.
             EXPECT_NE(info.find("codec_name=mjpeg"), std::string::npos) << info;
         }},
        {"96 kHz 24-bit WAV to DXD FLAC in the 48 kHz family", Language::De, src.wav96, "c/dxd.flac", flac8_48, 384000,
         {"Fehlende Angaben aus Ordner- und Dateiname ergänzt: …",
          "Quelle: 96000 Hz, 24 Bit, 2 Kanäle, 0.5 s → Ziel 384000 Hz (×4)", "Speicherbedarf ca. …",
          "Stufe 1 fertig in …", "Spitzenpegel nach Rekonstruktion …",
          "Quantisierung: 24 Bit, TPDF-Dither, Noise Shaping 7. Ordnung"},
         [](const fs::path& f) {
             tool("/usr/bin/flac", {"-t", "-s", f.string()});
             // 0.5 s at 384000 Hz is 192000 samples.
             EXPECT_EQ(tool("/usr/bin/metaflac", {"--show-total-samples", f.string()}), "192000\n");
         }},
        {"mono AIFF to DSD128 with the folder's cover, English", Language::En, src.aiff, "d/voice.dsf", dsd128, 5644800,
         {"Missing tags filled in from folder and file name: Titel, Album", "Cover taken from the folder (32 × 24)",
          "Source: 44100 Hz, 16 bit, 1 channel, 1.0 s → stage 1 705600 Hz (×16)",
          "Memory needed about …", "Stage 1 done in …",
          "Stage 2: ×8 to 5644800 Hz (DSD128), modulator of order 7, H∞ 1.45, gain +0.00 dB"},
         [](const fs::path& f) {
             const std::string info = tool("/usr/bin/ffprobe", {"-v", "error", "-show_entries",
                                                                "stream=channels,codec_name:format_tags=title",
                                                                "-of", "default=nw=1", f.string()});
             // dsd_lsbf_planar is how ffmpeg names the audio of a DSF file.
             EXPECT_NE(info.find("codec_name=dsd_lsbf_planar"), std::string::npos) << info;
             EXPECT_NE(info.find("channels=1"), std::string::npos) << info;
             // The title "Voice" comes from the file name "Voice.aiff", as the log's line about
             // filled-in tags announces.
             EXPECT_NE(info.find("TAG:title=Voice"), std::string::npos) << info;
         }},
        {"stereo FLAC to DSD128 keeps its ID3 tags", Language::De, src.flac, "e/opening.dsf", dsd128, 5644800,
         {"Quelle: 44100 Hz, 16 Bit, 2 Kanäle, 1.0 s → Stufe 1 705600 Hz (×16)", "Speicherbedarf ca. …",
          "Stufe 1 fertig in …", "Stufe 2: ×8 auf 5644800 Hz (DSD128), Modulator 7. Ordnung, H∞ 1.45, Verstärkung …"},
         [](const fs::path& f) {
             const std::string info = tool("/usr/bin/ffprobe", {"-v", "error", "-show_entries",
                                                                "stream=channels,sample_rate:format_tags=title,artist",
                                                                "-of", "default=nw=1", f.string()});
             EXPECT_NE(info.find("channels=2"), std::string::npos) << info;
             EXPECT_NE(info.find("TAG:title=Opening"), std::string::npos) << info;
             EXPECT_NE(info.find("TAG:artist=The Testers"), std::string::npos) << info;
             // Decoded by ffmpeg, the left channel's 1 kHz tone stands far above the noise in the
             // rest of the audible band, as a stable modulator leaves it.
             const TempDir dir;
             const fs::path pcm = dir / "decoded.wav";
             // The DSD stream is decoded and resampled to 88200 Hz float WAV so that sox can
             // band-filter it; the flac source's left channel carries the 1000 Hz sine.
             tool("/usr/bin/ffmpeg", {"-v", "error", "-i", f.string(), "-ar", "88200", "-c:a", "pcm_f32le", pcm.string()});
             const double tone = band_rms(pcm, "900-1100");
             const double noise = band_rms(pcm, "5000-20000");
             // A ratio of 100 in RMS is 40 dB between the tone band and the 5–20 kHz band.
             EXPECT_GT(tone, 100.0 * noise) << "tone " << tone << ", noise " << noise;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLanguage language(c.language);
        const fs::path output = out / c.output;
        // This overload of convert hangs the job on the shared album session, so the cases run one
        // after another as a worker's jobs would.
        const Converted run = convert(c.input, output, c.settings);
        EXPECT_EQ(run.outcome.rate, c.rate);
        expect_lines(run.lines, c.lines);
        // A finished conversion leaves only its final file, never the .part file beside it.
        EXPECT_FALSE(fs::exists(part_path(output)));
        // ASSERT ends the case before judge would run tools on a file that is not there.
        ASSERT_TRUE(fs::exists(output));
        c.judge(output);
    }
}

// Reads any file sox can open as interleaved signed 32-bit samples; bytes short of a whole sample
// are dropped by the integer division.
std::vector<std::int32_t> raw_s32(const fs::path& file) {
    const TempDir dir;
    const fs::path raw = dir / "samples.raw";
    tool("/usr/bin/sox", {file.string(), "-t", "raw", "-e", "signed", "-b", "32", raw.string()});
    const std::string bytes = read_file(raw);
    std::vector<std::int32_t> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

// With the cosine taper centred on the old Nyquist frequency and nothing added to the signal,
// the rebuilt signal passes through every source sample.
TEST(ProcessFile, NyquistPassesThroughEverySourceSample) {
    TempDir out;
    Settings s;
    s.format = Format::Wav;
    // The Nyquist filter, together with no gain, no dither and no noise shaping, leaves nothing
    // that could move a source sample.
    s.filter = Filter::Nyquist;
    s.gain = "none";
    s.dither = false;
    s.noise_shaping = false;
    s.bits = 32;
    const fs::path output = out / "exact.wav";
    const Converted run = convert(sources().noise16, output, s);
    EXPECT_EQ(run.outcome.gain_db, 0.0);
    const std::vector<std::int32_t> source = raw_s32(sources().noise16);
    const std::vector<std::int32_t> rebuilt = raw_s32(output);
    // The default 8fs target gives eight output samples for each source sample, counted over both
    // interleaved channels.
    ASSERT_EQ(rebuilt.size(), 8 * source.size());
    std::size_t differing = 0;
    for (std::size_t frame = 0; frame < source.size() / 2; ++frame)
        for (std::size_t ch = 0; ch < 2; ++ch)
            if (rebuilt[16 * frame + ch] != source[2 * frame + ch]) ++differing;
    EXPECT_EQ(differing, 0u);
}

TEST(ProcessFile, RatesFamiliesAndRatioTexts) {
    TempDir dir;
    struct Case {
        const char* name;
        int source_rate;
        Settings settings;
        std::string source_line_end;
        bool family_note;
        std::uint32_t rate;
    };
    // Builds settings with only format and target set, everything else at its defaults.
    auto pcm = [](Format f, const char* target) {
        Settings s;
        s.format = f;
        s.target = target;
        return s;
    };
    // 48 kHz family at DSD64: 48000 × 64 = 3072000 Hz, reached through a Stage 1 of 48000 × 16 =
    // 768000 Hz.
    Settings dsd48;
    dsd48.family = Family::F48k;
    dsd48.dsd = 64;
    // 48000/44100 reduces to 160/147, 705600/48000 to 147/10, and 705600/22050 is 32; default
    // Settings keep a 48 kHz source in the 44.1 family, which is what the note counted below is
    // about.
    const Case cases[] = {
        {"numeric target gives a reduced ratio", 44100, pcm(Format::Wav, "48000"), "→ Ziel 48000 Hz (×160/147)", false,
         48000},
        {"4fs has no noise shaping even when on", 44100, pcm(Format::Flac, "4fs"), "→ Ziel 176400 Hz (×4)", false,
         176400},
        {"48 kHz source to DSF stays in the 44.1 family", 48000, Settings{}, "→ Stufe 1 705600 Hz (×147/10)", true,
         5644800},
        {"a rate of neither family to DSF", 22050, Settings{}, "→ Stufe 1 705600 Hz (×32)", true, 5644800},
        {"48 kHz family asked for", 48000, dsd48, "→ Stufe 1 768000 Hz (×16)", false, 3072000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Inputs are named by their rate, so the two 48000 Hz cases share one file, made only the
        // first time.
        const fs::path input = dir / (std::to_string(c.source_rate) + ".wav");
        if (!fs::exists(input))
            make_source(dir.path(), SourceRecipe(input.filename()).rate(c.source_rate).seconds(0.2).signal({"sine", "700"}));
        // Each case writes to its own output, named by the case, so no case meets an "output
        // exists" failure.
        const Converted run = convert(input, dir / "out" / c.name, c.settings);
        EXPECT_EQ(run.outcome.rate, c.rate);
        // No language is set in this test; the German texts expected here assume German is the
        // language in effect.
        const std::string note = "DSD in der üblichen 44,1er-Familie: die Quelle gehört zur 48er-Familie, deren "
                                 "DSD-Raten kaum ein Gerät abspielt";
        // The family note must appear exactly once when expected, and not at all otherwise.
        EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(), note), c.family_note ? 1 : 0);
        const auto source = std::find_if(run.lines.begin(), run.lines.end(),
                                         [](const std::string& l) { return starts_with(l, "Quelle: "); });
        ASSERT_NE(source, run.lines.end());
        EXPECT_TRUE(source->ends_with(c.source_line_end)) << *source;
        // The only FLAC case is the 4fs one, whose quantisation line must say there is no noise
        // shaping.
        if (c.settings.format == Format::Flac) {
            EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), "Quantisierung: 24 Bit, TPDF-Dither, ohne Noise Shaping"),
                      run.lines.end());
        }
    }
}

TEST(ProcessFile, FailuresAnswerTheirMessages) {
    const Sources& src = sources();
    TempDir dir;
    // A plain file where the output folder should be, so creating that folder fails.
    const fs::path file_in_the_way = dir.write("taken", "x");
    const fs::path three_channels = make_source(dir.path(), SourceRecipe("three.wav").channels(3).seconds(0.1));
    // The first 9000 bytes of the tagged FLAC: a valid start that cannot be decoded to the end.
    const fs::path corrupt = dir.write("corrupt.flac", read_file(src.flac).substr(0, 9000));
    // An output that already exists; its content "kept" is checked after all cases to show it was
    // not overwritten.
    const fs::path existing = dir.write("existing.dsf", "kept");
    struct Case {
        const char* name;
        fs::path input;
        fs::path output;
        std::function<void(Settings&)> change;
        std::string message;
        // Cases that fail only after reading may have logged the source line; all others must log
        // nothing.
        bool reads = false;  // fails only after reading the source
    };
    const Case cases[] = {
        {"DSD rate", src.flac, dir / "o.dsf", [](Settings& s) { s.dsd = 96; }, "DSD-Rate muss 64, 128, 256 oder 512 sein"},
        {"FLAC with 32 bits", src.flac, dir / "o.flac",
         [](Settings& s) {
             s.format = Format::Flac;
             s.bits = 32;
         },
         "FLAC wird mit 24 Bit geschrieben; für 32 Bit WAV wählen"},
        {"level", src.flac, dir / "o.dsf", [](Settings& s) { s.gain = "-3 dB"; }, "Pegel: auto, none oder Zahl in dB: …"},
        {"FLAC at 16fs", src.flac, dir / "o.flac",
         [](Settings& s) {
             s.format = Format::Flac;
             s.target = "16fs";
         },
         "FLAC geht nur bis 655350 Hz; für 705600 Hz WAV wählen"},
        {"not upsampling", src.wav96, dir / "o.wav",
         [](Settings& s) {
             s.format = Format::Wav;
             s.target = "88200";
         },
         src.wav96.string() + ": Quelle hat schon 96000 Hz, Ziel 88200 Hz wäre kein Hochrechnen", true},
        {"missing source", dir / "missing.flac", dir / "o.dsf", [](Settings&) {},
         "cannot open " + (dir / "missing.flac").string() + ": No such file or directory"},
        {"corrupt source", corrupt, dir / "o.dsf", [](Settings&) {}, "cannot decode " + corrupt.string() + ": …"},
        {"three channels to DSF", three_channels, dir / "o.dsf", [](Settings&) {},
         three_channels.string() + ": DSF output supports mono or stereo",
         true},
        {"output folder blocked by a file", src.flac, file_in_the_way / "o.wav",
         [](Settings& s) { s.format = Format::Wav; }, path_text(file_in_the_way) + ": Not a directory"},
        {"output exists", src.flac, existing, [](Settings&) {}, "existiert schon: " + existing.string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        // Each case starts from default settings and changes only what it tests.
        c.change(s);
        std::vector<std::string> lines;
        try {
            TestJob job;
            // Called directly, without the album session, so a failing case cannot leave state
            // behind for later conversions.
            process_file(c.input, c.output, s, job.context([&](std::string l) { lines.push_back(l); }));
            // Reached only if process_file returned instead of throwing.
            ADD_FAILURE() << "no error";
        } catch (const Cancelled&) {
            ADD_FAILURE() << "cancelled";
        } catch (const Error& e) {
            const std::string text = error_text(e);
            // Messages ending in "…" are matched by their beginning only, since the decoder's own
            // text follows.
            if (c.message.ends_with("…"))
                EXPECT_TRUE(starts_with(text, c.message.substr(0, c.message.size() - std::strlen("…")))) << text;
            else
                EXPECT_EQ(text, c.message);
        }
        // Nothing is computed for a file that fails before or while it is read.
        for (const std::string& l : lines) EXPECT_FALSE(starts_with(l, "Stufe 1 fertig")) << l;
        // Settings and path errors come before any log line; only reading failures may have
        // written lines first.
        if (!c.reads) {
            EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
        }
        // No failing case may leave a .part file beside its output.
        EXPECT_FALSE(fs::exists(part_path(c.output)));
    }
    EXPECT_EQ(read_file(existing), "kept");
    // Several cases aim at o.dsf, and none of them may have written it.
    EXPECT_FALSE(fs::exists(dir / "o.dsf"));
}

// A folder where the output cannot be written: a read-only file system is found before the source
// is read, a full one when writing; both name the file. Needs a small file system of its own,
// which only a user allowed to mount can make.
TEST(ProcessFile, UnwritableAndFullFileSystemsNameTheFile) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* options;
        std::string message;  // the beginning, with the ".part" file's path after it
        bool reads;
    };
    const Case cases[] = {
        {"read-only", "ro", " lässt sich nicht anlegen: Read-only file system", false},
        {"full", "size=64k", ": No space left on device", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path mount_point = dir / c.name;
        fs::create_directories(mount_point);
        // Mounting needs the right to mount, so without it the test is skipped instead of failing.
        if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, c.options) != 0)
            GTEST_SKIP() << "cannot mount a file system here: " << std::strerror(errno);
        const fs::path output = mount_point / "out.wav";
        Settings s;
        s.format = Format::Wav;
        std::vector<std::string> lines;
        const std::optional<std::string> error = error_of([&] {
            TestJob job;
            process_file(sources().flac, output, s, job.context([&](std::string l) { lines.push_back(l); }));
        });
        ::umount2(mount_point.c_str(), MNT_DETACH);
        ASSERT_TRUE(error);
        const std::string part = part_path(output).string();
        // A full disk is met only when writing, after log lines exist, and the message names the
        // .part file after "cannot write"; the read-only case fails when the .part file is
        // created, before anything is read or logged.
        if (c.reads) {
            EXPECT_EQ(*error, "cannot write " + part + c.message);
            EXPECT_FALSE(lines.empty());
        } else {
            EXPECT_EQ(*error, part + c.message);
            EXPECT_TRUE(lines.empty());
        }
    }
}

TEST(ProcessFile, CancelDuringQuantisingStopsBeforeWriting) {
    TempDir out;
    Settings s;
    s.format = Format::Flac;
    const fs::path output = out / "x.flac";
    TestJob job;
    EXPECT_THROW(convert(sources().flac, output, s, job,
                         [&](const std::string& line) {
                             // Stopping when the quantisation line arrives makes the stop land
                             // while quantising is under way.
                             if (starts_with(line, "Quantisierung")) job.stop.request_stop();
                         }),
                 Cancelled);
    // The progress still shows the stage that was running when the stop was seen.
    EXPECT_EQ(job.progress.stage(), "Quantisieren");
    EXPECT_FALSE(fs::exists(output));
    // A cancelled job removes its .part file and never renames it to the output.
    EXPECT_FALSE(fs::exists(part_path(output)));
}

// A job's stop is never reset: one stopped before it began does not begin at all, and leaves no
// part file, not even an empty one, and not a word in its log.
TEST(ProcessFile, AJobStoppedBeforeItBeganWritesNothing) {
    TempDir out;
    const fs::path output = out / "x.flac";
    Settings s;
    s.format = Format::Flac;
    TestJob job;
    // The stop is requested before the job starts, so the token is already stopped at its first
    // check.
    job.stop.request_stop();
    std::vector<std::string> lines;
    EXPECT_THROW(convert(sources().flac, output, s, job, [&](const std::string& l) { lines.push_back(l); }), Cancelled);
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(fs::exists(output));
    EXPECT_FALSE(fs::exists(part_path(output)));
}

TEST(ProcessFile, PcmNeverGoesChannelByChannel) {
    TempDir out;
    // Spilling is switched off and channel-by-channel is switched on by environment; for PCM
    // output the second switch must have no effect.
    ScopedEnv spill("QUILLMERE_AUSLAGERN", "");
    ScopedEnv channels("QUILLMERE_KANALWEISE", "1");
    Settings s;
    s.format = Format::Wav;
    const Converted run = convert(sources().flac, out / "x.wav", s);
    ASSERT_GE(run.lines.size(), 2u);
    // The second log line is the memory line, which names the mode the plan chose.
    EXPECT_TRUE(run.lines[1].ends_with("(Kanäle parallel)")) << run.lines[1];
}

// One minute of stereo at 44.1 kHz to Stage 1 at 705.6 kHz, with a reconstruction working set of
// 1 016 064 000 bytes per channel. The needs are worked out by hand from what each mode holds:
// the source (42 336 000 bytes), a Stage 1 channel (338 688 000), the DSD bits of all channels
// (84 672 000 at DSD128), the PCM words (508 032 000 per channel) and the spill buffers (128 MiB).
TEST(MemoryPlan, ModesAndNeeds) {
    // One minute is 60 × 44100 = 2 646 000 frames, and Stage 1 has 16 × that = 42 336 000 samples
    // per channel.
    constexpr std::uint64_t gb = 1'000'000'000;
    MemoryInputs base;
    base.frames = 2'646'000;
    base.channels = 2;
    base.stage1_samples = 42'336'000;
    base.estimate = 1'016'064'000;
    base.dsf = true;
    base.dsd_factor = 8;
    base.available = 100 * gb;
    struct Case {
        const char* name;
        std::function<void(MemoryInputs&)> change;
        MemoryMode mode;
        std::uint64_t needed;
        bool beyond;
    };
    const Case cases[] = {
        {"plenty: parallel, source and both working sets", [](MemoryInputs&) {}, MemoryMode::Parallel,
         2'074'464'000, false},
        // 70 % of 2 903 040 000 is exactly the 2 032 128 000 bytes both working sets take.
        {"all channels just at 70 %: one after another, one working set and the other Stage 1 result",
         [](MemoryInputs& in) { in.available = 2'903'040'000; }, MemoryMode::Sequential, 1'397'088'000, false},
        // 90 % of it is 9 bytes short of what one after another holds.
        {"too little for one after another: channel by channel, one working set and all DSD bits",
         [](MemoryInputs& in) { in.available = 1'552'319'990; }, MemoryMode::ChannelByChannel, 1'143'072'000, false},
        {"too little even for that: spilled, the working set without its Stage 1 result and no bits",
         [](MemoryInputs& in) { in.available = 1'270'079'990; }, MemoryMode::Spilled, 853'929'728, false},
        {"forced channel by channel", [](MemoryInputs& in) { in.force_channels = true; },
         MemoryMode::ChannelByChannel, 1'143'072'000, false},
        {"forced spill wins over forced channels",
         [](MemoryInputs& in) {
             // force_spill wins: the spilled need is 677 376 000 (working set less its Stage 1
             // result) + 134 217 728 (128 MiB) + 42 336 000 (source) = 853 929 728.
             in.force_channels = true;
             in.force_spill = true;
         },
         MemoryMode::Spilled, 853'929'728, false},
        {"mono DSF ignores the switches",
         [](MemoryInputs& in) {
             // One channel: a source of 21 168 000 bytes plus one working set gives 1 037 232 000,
             // whatever the switches say.
             in.channels = 1;
             in.force_spill = in.force_channels = true;
         },
         MemoryMode::Parallel, 1'037'232'000, false},
        {"PCM ignores the switches and counts its output",
         [](MemoryInputs& in) {
             // PCM adds its words for both channels, 2 × 508 032 000, to the parallel 2 074 464
             // 000, giving 3 090 528 000.
             in.dsf = false;
             in.force_spill = true;
         },
         MemoryMode::Parallel, 3'090'528'000, false},
        {"PCM short of memory goes on, one after another, and swaps",
         [](MemoryInputs& in) {
             // 0.1 GB is far below the sequential 1 397 088 000 + 508 032 000 = 1 905 120 000, so
             // PCM goes on regardless and beyond_free is set.
             in.dsf = false;
             in.available = gb / 10;
         },
         MemoryMode::Sequential, 1'905'120'000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryInputs in = base;
        c.change(in);
        const MemoryPlan plan = plan_memory(in);
        EXPECT_EQ(plan.mode, c.mode);
        EXPECT_EQ(plan.needed, c.needed);
        // 42 336 000 Stage 1 samples at 8 bytes each, in every mode.
        EXPECT_EQ(plan.stage1_bytes, 338'688'000u);
        // On disk: both channels' Stage 1 results and bits, 2 · 338 688 000 + 2 · 8 · 42 336 000 / 8,
        // or one channel's Stage 1 result at a time and the bits.
        const bool spilled = c.mode == MemoryMode::Spilled;
        EXPECT_EQ(plan.disk_bytes, spilled ? 762'048'000u : 0u);
        EXPECT_EQ(plan.disk_bytes_one_at_a_time, spilled ? 423'360'000u : 0u);
        EXPECT_EQ(plan.beyond_free, c.beyond);
    }
}

TEST(PcmGain, LevelRules) {
    struct Case {
        const char* name;
        Gain gain;
        double peak;
        double expected;
    };
    const Case cases[] = {
        {"auto never amplifies", {Gain::Kind::Auto}, 0.5, 1.0},
        {"auto brings an overload down", {Gain::Kind::Auto}, 1.2, 0.9942600748 / 1.2},
        {"auto at the ceiling itself", {Gain::Kind::Auto}, 0.9942600748, 1.0},
        {"auto on silence", {Gain::Kind::Auto}, 0.0, 1.0},
        {"fixed dB", {Gain::Kind::Db, -6.0}, 1.2, std::pow(10.0, -6.0 / 20.0)},
        {"none", {Gain::Kind::None}, 3.0, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected factors are worked out with the same doubles, so EXPECT_DOUBLE_EQ only has
        // to absorb rounding: auto scales a peak above the ceiling down to it, and −6 dB is
        // 10^(−0.3) whatever the peak.
        EXPECT_DOUBLE_EQ(pcm_gain(c.gain, c.peak), c.expected);
    }
}

TEST(Progress, StageCounterAndTerminalLine) {
    Progress p;
    p.done = 5;
    // Setting a stage resets done to 0 and sets its total, here 100.
    p.set_stage("Modulator", 100);
    EXPECT_EQ(p.stage(), "Modulator");
    EXPECT_EQ(p.done.load(), 0u);
    EXPECT_EQ(p.fraction(), 0.0);
    // 150 of 100 counts as finished: the fraction stops at 1.0.
    p.done += 150;
    EXPECT_EQ(p.fraction(), 1.0);
    // A total of 0 has no measure, and fraction then reports a negative value.
    p.set_stage("Schreiben", 0);
    EXPECT_LT(p.fraction(), 0.0);

    ScopedLanguage language(Language::De);
    struct Case {
        const char* name;
        std::uint64_t done, total;
        double seconds;
        const char* line;
    };
    const Case cases[] = {
        {"no measure", 0, 0, 3.0, "Einlesen"},
        {"nothing done yet", 0, 100, 3.0, "Einlesen    0 %"},
        {"a quarter in 30 s leaves 90 s", 25, 100, 30.0, "Einlesen   25 %  noch 1:30"},
        {"past the total", 120, 100, 30.0, "Einlesen  100 %"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 25 of 100 in 30 s is 1.2 s per unit, so the 75 left take 90 s, shown as 1:30; with no
        // total only the stage name appears, and past the total the line shows 100 % with no time
        // left.
        EXPECT_EQ(progress_line("Einlesen", c.done, c.total, c.seconds), c.line);
    }
}

TEST(Progress, RunLineForSeveralFiles) {
    ScopedLanguage language(Language::En);
    struct Case {
        const char* name;
        double music_done, seconds_spent, music_left, seconds_in_current;
        const char* text;
    };
    const Case cases[] = {
        {"first track: no pace yet", 0.0, 0.0, 600.0, 5.0, "Track 1 of 12"},
        // 120 s of music took 60 s: 300 s of music still to do take 150 s, 30 s of them spent.
        {"at the pace so far", 120.0, 60.0, 300.0, 30.0, "Track 1 of 12, run: 2:00 left"},
        {"slower than the estimate", 120.0, 60.0, 10.0, 30.0, "Track 1 of 12, run: 0:00 left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 120 s of music in 60 s is 0.5 s per second of music, so 300 s left take 150 s, less the
        // 30 s spent on the current track leaves 120 s (2:00); with only 10 s of music left the
        // result would be −25 s, shown as 0:00.
        EXPECT_EQ(run_progress_text(1, 12, run_seconds_left(c.music_done, c.seconds_spent, c.music_left,
                                                            c.seconds_in_current)),
                  c.text);
    }
    set_display_language(Language::De);
    // 750 s shows as 12:30.
    EXPECT_EQ(run_progress_text(3, 12, 750.0), "Stück 3 von 12, Lauf noch 12:30");
}

}  // namespace
}  // namespace quillmere
