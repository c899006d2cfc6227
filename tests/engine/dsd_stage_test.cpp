#include "engine/detail/dsd_stage.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/spilled.h"
#include "tests/engine/pipeline_fixtures.h"
#include "tests/support/dsf_reader.h"

namespace quillmere {
namespace {

using namespace quillmere::testing;

std::size_t spill_folders_in(const fs::path& folder) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(spill_folder_prefix)) ++n;
    return n;
}

std::size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return starts_with(l, prefix); }));
}

// The spill folder goes to TMPDIR, the first candidate; each test gets its own to look into.
class DsdStage : public ::testing::Test {
protected:
    const Sources& made_before_tmpdir_moves = sources();
    TempDir out;
    TempDir spill;
    ScopedEnv tmpdir{"TMPDIR", spill.path().string()};
    ScopedEnv no_spill{"QUILLMERE_AUSLAGERN", std::nullopt};
    ScopedEnv no_channels{"QUILLMERE_KANALWEISE", std::nullopt};
    ScopedLanguage language{Language::De};
};

TEST_F(DsdStage, EveryModeWritesTheSameFile) {
    struct Case {
        const char* name;
        const char* variable;  // set to the empty text
        std::string mode;
        std::vector<std::string> mode_lines;  // lines only this mode logs, in order
    };
    const Case cases[] = {
        {"in memory", nullptr, "(Kanäle parallel)", {"Stufe 1 fertig in "}},
        {"channel by channel", "QUILLMERE_KANALWEISE", "(Kanäle einzeln für lange Stücke, dauert etwas länger)",
         {"Spitzenpegel -6.02 dBFS, gesucht in ", "Stufe 2: ", "Kanal 1 von 2 fertig in ", "Kanal 2 von 2 fertig in "}},
        {"spilled", "QUILLMERE_AUSLAGERN", "(Kanäle einzeln, Zwischenergebnis auf der Festplatte)",
         {"Langes Stück: Zwischenergebnis der Stufe 1 (0.0 GB je Kanal) kommt vorübergehend auf die Festplatte (" +
              spill.path().string() + ")",
          "Speicherbedarf ca. ", "Kanal 1 von 2: Stufe 1 auf der Festplatte in ",
          "Kanal 2 von 2: Stufe 1 auf der Festplatte in ", "Spitzenpegel -6.02 dBFS", "Stufe 2: ",
          "Modulator fertig in "}},
    };
    std::optional<std::string> first;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ScopedEnv> forced;
        if (c.variable) forced.emplace(c.variable, "");
        const fs::path output = out / (std::string(c.name) + ".dsf");
        TestJob job;
        const Converted run = convert(sources().flac, output, Settings{}, job);
        EXPECT_EQ(run.outcome.rate, 5644800u);
        EXPECT_EQ(job.progress.stage(), "Schreiben");
        const auto memory = std::find_if(run.lines.begin(), run.lines.end(),
                                         [](const std::string& l) { return starts_with(l, "Speicherbedarf ca. "); });
        ASSERT_NE(memory, run.lines.end());
        EXPECT_TRUE(memory->ends_with(c.mode)) << *memory;
        // The mode's own lines appear in this order.
        auto at = run.lines.begin();
        for (const std::string& prefix : c.mode_lines) {
            at = std::find_if(at, run.lines.end(), [&](const std::string& l) { return starts_with(l, prefix); });
            ASSERT_NE(at, run.lines.end()) << prefix;
        }
        const std::string bytes = read_file(output);
        EXPECT_EQ(dsf_samples(bytes), 8u * 705600u);  // L · own Stage 1 samples, one second
        if (first)
            EXPECT_TRUE(bytes == *first) << "differs from the in-memory file";
        else
            first = bytes;
        EXPECT_EQ(spill_folders_in(spill.path()), 0u);
    }
}

TEST_F(DsdStage, FixedLevelSkipsThePeakSearch) {
    ScopedEnv forced("QUILLMERE_KANALWEISE", "1");
    struct Case {
        const char* gain;
        double gain_db;
    };
    for (const Case& c : {Case{"none", 0.0}, Case{"-3", -3.0}}) {
        SCOPED_TRACE(c.gain);
        Settings s;
        s.gain = c.gain;
        const Converted run = convert(sources().flac, out / (std::string(c.gain) + ".dsf"), s);
        EXPECT_NEAR(run.outcome.gain_db, c.gain_db, 1e-12);
        EXPECT_EQ(count_prefix(run.lines, "Spitzenpegel"), 0u);
        EXPECT_EQ(count_prefix(run.lines, "Kanal 2 von 2 fertig in "), 1u);
    }
}

TEST_F(DsdStage, MonoStaysInMemoryWhateverTheSwitches) {
    ScopedEnv spilled("QUILLMERE_AUSLAGERN", "");
    ScopedEnv channels("QUILLMERE_KANALWEISE", "1");
    const Converted run = convert(sources().aiff, out / "mono.dsf", Settings{});
    EXPECT_EQ(count_prefix(run.lines, "Langes Stück"), 0u);
    EXPECT_EQ(count_prefix(run.lines, "Stufe 1 fertig in "), 1u);
    EXPECT_EQ(dsf_samples(read_file(out / "mono.dsf")), 8u * 705600u);
}

// A spill folder on a small file system with room for one channel's Stage 1 result at a time
// (5.6 MB, and 1.4 MB of bits) but not for both: the channels go one at a time there, after a
// pass of their own for the level, and the file is the same. Needs a file system of its own,
// which only a user allowed to mount can make.
TEST_F(DsdStage, RoomForOneChannelAtATimeGoesOneAtATime) {
    TestJob job;
    const fs::path reference = out / "memory.dsf";
    convert(sources().flac, reference, Settings{}, job);
    const fs::path small = spill / "small";
    fs::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=10m") != 0)
        GTEST_SKIP() << "cannot mount a file system here: " << std::strerror(errno);
    ScopedEnv tmpdir_on_it("TMPDIR", small.string());
    ScopedEnv spilled("QUILLMERE_AUSLAGERN", "");
    const fs::path output = out / "one-at-a-time.dsf";
    std::vector<std::string> lines;
    const std::optional<std::string> error = error_of([&] {
        TestJob p;
        process_file(sources().flac, output, Settings{}, p.context([&](std::string l) { lines.push_back(l); }));
    });
    const std::size_t left = spill_folders_in(small);
    ::umount2(small.c_str(), MNT_DETACH);
    ASSERT_FALSE(error) << *error;
    EXPECT_EQ(left, 0u);
    auto at = lines.begin();
    for (const std::string& prefix :
         {"Langes Stück: Zwischenergebnis der Stufe 1 (0.0 GB je Kanal) kommt vorübergehend auf die Festplatte (" +
              small.string() + ")",
          std::string("Spitzenpegel -6.02 dBFS, gesucht in "), std::string("Stufe 2: "),
          std::string("Kanal 1 von 2: Stufe 1 auf der Festplatte in "), std::string("Kanal 1 von 2 fertig in "),
          std::string("Kanal 2 von 2: Stufe 1 auf der Festplatte in "), std::string("Kanal 2 von 2 fertig in ")}) {
        at = std::find_if(at, lines.end(), [&](const std::string& l) { return starts_with(l, prefix); });
        ASSERT_NE(at, lines.end()) << prefix;
    }
    EXPECT_TRUE(read_file(output) == read_file(reference)) << "differs from the in-memory file";
}

#if defined(__GLIBC__)
// Bytes the allocator has handed out and not had back: the converting thread's arena and every
// block mapped on its own (large arrays, whichever thread made them).
std::int64_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<std::int64_t>(m.uordblks + m.hblkhd);
}

// With Stage 1 on disk the bits go to disk as well: from the set-up of Stage 2 to the end of the
// modulators the heap must not grow by anything like a channel's bits (1.4 MB each at DSD256 for
// the second of music), which it would if the bits were kept until the file is written.
TEST_F(DsdStage, SpilledConversionHoldsNoChannelsBits) {
    ScopedEnv spilled("QUILLMERE_AUSLAGERN", "");
    Settings s;
    s.dsd = 256;
    const std::int64_t channel_bits = 16 * 705600 / 8;
    std::optional<std::int64_t> before, growth;
    TestJob job;
    convert(sources().flac, out / "spilled.dsf", s, job, [&](const std::string& line) {
        if (starts_with(line, "Stufe 2: ")) before = heap_in_use();
        if (starts_with(line, "Modulator fertig in ")) growth = heap_in_use() - *before;
    });
    ASSERT_TRUE(growth);
    EXPECT_LT(*growth, channel_bits / 4) << "heap grew by " << *growth << " bytes";
    EXPECT_EQ(dsf_samples(read_file(out / "spilled.dsf")), 16u * 705600u);
    EXPECT_EQ(spill_folders_in(spill.path()), 0u);
}
#endif

// The log sink runs on the converting thread, so pulling the cancel switch from it stops the
// conversion at a known point without any timing.
TEST_F(DsdStage, CancelLeavesNoOutputAndNoSpill) {
    struct Case {
        const char* name;
        const char* variable;
        std::string pull_at;      // the line after which cancel is pulled
        std::string never_after;  // a line that must not come after it
    };
    const Case cases[] = {
        {"in memory, during modulation", nullptr, "Stufe 2: ", "Achtung"},
        {"channel by channel, between the channels", "QUILLMERE_KANALWEISE", "Kanal 1 von 2 fertig",
         "Kanal 2 von 2 fertig"},
        {"spilled, between the channels", "QUILLMERE_AUSLAGERN", "Kanal 1 von 2: Stufe 1", "Kanal 2 von 2: Stufe 1"},
        // Both modulators stop at their first checkpoint and nothing at all is logged after.
        {"spilled, before the modulators", "QUILLMERE_AUSLAGERN", "Stufe 2: ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ScopedEnv> forced;
        if (c.variable) forced.emplace(c.variable, "");
        const fs::path output = out / "cancelled.dsf";
        TestJob job;
        std::vector<std::string> after;
        bool pulled = false;
        EXPECT_THROW(convert(sources().flac, output, Settings{}, job,
                             [&](const std::string& line) {
                                 if (pulled) after.push_back(line);
                                 if (starts_with(line, c.pull_at)) { pulled = true; job.stop.request_stop(); }
                             }),
                     Cancelled);
        EXPECT_TRUE(pulled);
        EXPECT_EQ(count_prefix(after, c.never_after), 0u);
        EXPECT_FALSE(fs::exists(output));
        EXPECT_FALSE(fs::exists(part_path(output)));
        EXPECT_EQ(spill_folders_in(spill.path()), 0u);
    }
}

// The DSF is written while the channels are modulated; when the file system is full the write
// fails, the modulators are stopped and joined, and nothing is left behind. At DSD512 the file
// (5.6 MB) outgrows the writer's buffer, so the write fails while the modulators still run. Needs
// a file system of its own (64 KiB), which only a user allowed to mount can make.
TEST_F(DsdStage, AFullDiskFailsTheFileWhileItIsModulated) {
    const fs::path small = out / "small";
    fs::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a file system here: " << std::strerror(errno);
    const fs::path output = small / "full.dsf";
    Settings s;
    s.dsd = 512;
    const std::optional<std::string> error = error_of([&] {
        TestJob job;
        process_file(sources().flac, output, s, job.context([](std::string) {}));
    });
    const bool output_left = fs::exists(output), part_left = fs::exists(part_path(output));
    ::umount2(small.c_str(), MNT_DETACH);
    ASSERT_TRUE(error);
    EXPECT_NE(error->find(output.filename().string()), std::string::npos) << *error;
    EXPECT_FALSE(output_left);
    EXPECT_FALSE(part_left);
}

// An overloaded modulator keeps resetting and writes noise: 12 dB above a half-scale tone drives
// it far past its stable input range. The file fails instead of being written.
TEST_F(DsdStage, AModulatorThatKeepsResettingFailsTheFile) {
    Settings s;
    s.dsd = 64;
    s.gain = "12";
    const fs::path output = out / "noise.dsf";
    std::vector<std::string> lines;
    const std::optional<std::string> error = error_of([&] {
        TestJob job;
        process_file(sources().flac, output, s, job.context([&](std::string l) { lines.push_back(l); }));
    });
    ASSERT_TRUE(error);
    EXPECT_TRUE(starts_with(*error, "Modulator ")) << *error;
    EXPECT_NE(error->find("öfter als einmal je Sekunde und Kanal: das Ergebnis wäre Rauschen statt Musik"),
              std::string::npos)
        << *error;
    EXPECT_EQ(count_prefix(lines, "Achtung: Modulator "), 1u);
    EXPECT_FALSE(fs::exists(output));
    EXPECT_FALSE(fs::exists(part_path(output)));
}

TEST(ModulatorResets, MoreThanOnePerSecondAndChannelIsNoise) {
    struct Case {
        const char* name;
        std::uint64_t resets;
        std::size_t channels;
        double seconds;
        bool fails;
    };
    const Case cases[] = {
        {"none", 0, 2, 60.0, false},
        {"one per second and channel", 120, 2, 60.0, false},
        {"one more", 121, 2, 60.0, true},
        {"a short track may still reset once per channel", 2, 2, 0.2, false},
        {"but not more", 3, 2, 0.2, true},
        {"mono counts one channel", 2, 1, 1.5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of([&] { check_modulator_resets(c.resets, c.channels, c.seconds); }).has_value(), c.fails);
    }
}

// The log line that says what Stage 2 does, worded from the setup's facts and the settings.
TEST(Stage2Line, NamesFactorRateOrderHinfAndGain) {
    struct Case {
        const char* name;
        std::uint32_t multiple;
        std::uint32_t stage1_rate;
        DsdLevel level;
        double peak;
        const char* english;
    };
    const Case cases[] = {
        {"DSD64, no gain", 64, 705600, {DsdLevel::Kind::None, 0.0}, 1.8,
         "Stage 2: ×4 to 2822400 Hz (DSD64), modulator of order 7, H∞ 1.45, gain +0.00 dB"},
        {"DSD128, auto lowers a loud peak", 128, 705600, {DsdLevel::Kind::Auto, 0.0}, 1.8,
         "Stage 2: ×8 to 5644800 Hz (DSD128), modulator of order 7, H∞ 1.45, gain -6.02 dB"},
        {"DSD256, auto never amplifies", 256, 705600, {DsdLevel::Kind::Auto, 0.0}, 0.5,
         "Stage 2: ×16 to 11289600 Hz (DSD256), modulator of order 7, H∞ 1.45, gain +0.00 dB"},
        {"DSD512, auto on silence", 512, 768000, {DsdLevel::Kind::Auto, 0.0}, 0.0,
         "Stage 2: ×32 to 24576000 Hz (DSD512), modulator of order 7, H∞ 1.45, gain +0.00 dB"},
        {"DSD128, fixed -3 dB", 128, 768000, {DsdLevel::Kind::Db, -3.0}, 0.1,
         "Stage 2: ×8 to 6144000 Hz (DSD128), modulator of order 7, H∞ 1.45, gain -3.00 dB"},
    };
    Settings settings;
    settings.dsd_order = 7;
    settings.dsd_hinf = 1.45;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings.dsd = c.multiple;
        const DsdSetup setup = make_dsd_setup(c.multiple, c.stage1_rate, 7, 1.45, c.level, c.peak);
        const ScopedLanguage english(Language::En);
        EXPECT_EQ(stage2_line(setup, settings), c.english);
    }
    settings.dsd = 128;
    const DsdSetup setup = make_dsd_setup(128, 705600, 7, 1.45, {DsdLevel::Kind::Auto, 0.0}, 1.8);
    const ScopedLanguage german(Language::De);
    EXPECT_EQ(stage2_line(setup, settings),
              "Stufe 2: ×8 auf 5644800 Hz (DSD128), Modulator 7. Ordnung, H∞ 1.45, Verstärkung -6.02 dB");
}

TEST(DsdLevel, FollowsTheGainSetting) {
    EXPECT_EQ(dsd_level({Gain::Kind::Auto}).kind, DsdLevel::Kind::Auto);
    EXPECT_EQ(dsd_level({Gain::Kind::None}).kind, DsdLevel::Kind::None);
    const DsdLevel db = dsd_level({Gain::Kind::Db, -4.5});
    EXPECT_EQ(db.kind, DsdLevel::Kind::Db);
    EXPECT_EQ(db.db, -4.5);
}

}  // namespace
}  // namespace quillmere
