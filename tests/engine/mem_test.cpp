/*
 * Tests the engine's handling of intermediate data that spills to disk. It covers reading memory,
 * listing candidate folders, choosing a folder with room plus a 5 % margin, sweeping spill folders
 * left by ended processes, and wording spill failures in English and German. Folder choice is
 * driven through an injected free-space lookup so each case sets its numbers exactly, while other
 * tests use real temporary folders and a TMPDIR set for the test's scope. Messages are compared
 * word for word under a scoped language, so any change to their wording, rounding or order must be
 * matched here.
 */
#include "engine/detail/mem.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <stdlib.h>

#include <map>
#include <string>

#include "common/error.h"
#include "common/lang.h"
#include "core/spilled.h"
#include "engine/spill.h"
#include "tests/support/environment.h"
#include "tests/support/errors.h"
#include "tests/support/temp_dir.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::error_of;
using testing::ScopedLanguage;
using testing::TempDir;

// Only bounds are checked, since the real figures depend on the machine running the test.
TEST(Memory, ReportsAvailableWithinInstalled) {
    auto info = memory();
    EXPECT_GT(info.total, 0u);
    EXPECT_LE(info.available, info.total);
}

// A folder is dropped only when it equals its neighbour before it. In the second case /a, /b, /a
// keeps all three because the last /a is compared only with /b. Absent folders are skipped before
// the comparison, so /a, none, /a collapses to a single /a.
TEST(Candidates, DropsOnlyAFolderEqualToTheOneBefore) {
    using P = std::optional<fs::path>;
    struct Case {
        const char* name;
        P temp, exe, cwd;
        std::vector<fs::path> expected;
    };
    // In the trailing-separator case folders are compared after normalising, so /a/ and /a count
    // as one and the result holds /a without the separator.
    const Case cases[] = {
        {"all three the same", P("/a"), P("/a"), P("/a"), {"/a"}},
        {"first and third the same", P("/a"), P("/b"), P("/a"), {"/a", "/b", "/a"}},
        {"second and third the same", P("/a"), P("/b"), P("/b"), {"/a", "/b"}},
        {"a trailing separator names the same folder", P("/a/"), P("/a"), P("/c"), {"/a", "/c"}},
        {"no executable folder", P("/a"), std::nullopt, P("/a"), {"/a"}},
        {"nothing known but the temp folder", P("/t"), std::nullopt, std::nullopt, {"/t"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(candidates(c.temp, c.exe, c.cwd), c.expected);
    }
}

// TMPDIR is set with a trailing slash, yet the first candidate equals the bare folder, so the
// separator is stripped. At most three folders come back, one per source the three-argument form
// takes, and fewer when neighbours coincide.
TEST(Candidates, StartWithTmpdir) {
    TempDir dir;
    ScopedEnv env("TMPDIR", dir.path().string() + "/");
    auto folders = candidates();
    ASSERT_FALSE(folders.empty());
    EXPECT_EQ(folders.front(), dir.path());
    EXPECT_LE(folders.size(), 3u);
}

TEST(Choose, TakesTheFirstFolderWithTheMargin) {
    using Space = std::map<fs::path, std::optional<std::uint64_t>>;
    struct Case {
        const char* name;
        std::uint64_t bytes;
        std::vector<fs::path> folders;
        Space space;
        std::optional<fs::path> chosen;
        std::string error;  // English
    };
    const std::vector<fs::path> abc = {"/a", "/b", "/c"};
    // The margin is 5 % of the bytes: 1,000,000,000 bytes need 1,050,000,000 free, and one byte
    // less fails. Folders with unknown space are skipped without a note. Each folder that is known
    // but short adds a note, with notes joined by semicolons. GB is bytes over 10^9 with one
    // decimal, so 1,260,000,000 reads 1.3 GB and 1 byte reads 0.0 GB.
    const Case cases[] = {
        {"exactly bytes plus 5 %", 1000000000, {"/a"}, {{"/a", 1050000000}}, fs::path("/a"), ""},
        {"one byte short", 1000000000, {"/a"}, {{"/a", 1049999999}}, std::nullopt,
         "No room for the intermediate (1.0 GB): /a: only 1.0 GB free. Remedy: point TMPDIR at a folder on disk."},
        {"first that fits", 2000000000, abc, {{"/a", 10}, {"/b", 3000000000}, {"/c", 9000000000}}, fs::path("/b"),
         ""},
        {"unusable folders are skipped silently", 1000, abc, {{"/a", std::nullopt}, {"/b", 500}, {"/c", 1100}},
         fs::path("/c"), ""},
        {"notes joined", 3500000000, abc, {{"/a", 1260000000}, {"/b", std::nullopt}, {"/c", 0}}, std::nullopt,
         "No room for the intermediate (3.5 GB): /a: only 1.3 GB free; /c: only 0.0 GB free. Remedy: point TMPDIR "
         "at a folder on disk."},
        {"nothing usable", 1000000000, abc, {}, std::nullopt,
         "No room for the intermediate (1.0 GB): no folder writable. Remedy: point TMPDIR at a folder on disk."},
        {"no candidates at all", 1, {}, {}, std::nullopt,
         "No room for the intermediate (0.0 GB): no folder writable. Remedy: point TMPDIR at a folder on disk."},
    };
    ScopedLanguage english(Language::En);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The lookup stands in for the file system: a folder missing from the case's map reports
        // no value, as an unusable folder would.
        auto free_bytes = [&](const fs::path& folder) -> std::optional<std::uint64_t> {
            auto it = c.space.find(folder);
            return it == c.space.end() ? std::nullopt : it->second;
        };
        try {
            // Both sizes are equal here, so the whole fits wherever one channel fits, and
            // one_at_a_time must stay false.
            const SpillPlace chosen = choose_spill(c.bytes, c.bytes, c.folders, free_bytes);
            EXPECT_EQ(std::optional(chosen.folder), c.chosen);
            EXPECT_FALSE(chosen.one_at_a_time);
        } catch (const Error& e) {
            EXPECT_FALSE(c.chosen) << e.what();
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

// Every channel's Stage 1 result at once where a folder has room for it, else one at a time in
// the first folder with room for that: the order of preference wins over the faster way.
TEST(Choose, TogetherWhereThereIsRoomElseOneAtATime) {
    struct Case {
        const char* name;
        std::map<fs::path, std::uint64_t> space;
        fs::path folder;
        bool one_at_a_time;
    };
    // choose_spill(2000, 1000, ...) needs 2100 for everything together and 1050 for one channel.
    // With 2099, /a misses the first by one byte but can take one channel at a time, so /a still
    // wins over /b. With 1049, /a cannot hold even one channel, so /b with exactly 2100 takes all.
    const Case cases[] = {
        {"room for both in the first", {{"/a", 2100}, {"/b", 9000}}, "/a", false},
        {"room for one in the first goes there", {{"/a", 2099}, {"/b", 9000}}, "/a", true},
        {"no room in the first", {{"/a", 1049}, {"/b", 2100}}, "/b", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto free_bytes = [&](const fs::path& folder) -> std::optional<std::uint64_t> { return c.space.at(folder); };
        const SpillPlace chosen = choose_spill(2000, 1000, {"/a", "/b"}, free_bytes);
        EXPECT_EQ(chosen.folder, c.folder);
        EXPECT_EQ(chosen.one_at_a_time, c.one_at_a_time);
    }
    ScopedLanguage english(Language::En);
    auto small = [](const fs::path&) -> std::optional<std::uint64_t> { return 500'000'000; };
    try {
        // When no folder has room even for one channel, the message quotes the per-channel size:
        // 2,000,000,000 bytes as 2.0 GB, not the 4.0 GB total. The 500,000,000 bytes free read as
        // 0.5 GB.
        choose_spill(4'000'000'000, 2'000'000'000, {"/a"}, small);
        FAIL() << "no folder has room";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "No room for the intermediate (2.0 GB): /a: only 0.5 GB free. Remedy: point TMPDIR at "
                               "a folder on disk.");
    }
}

TEST(Choose, AsksTheFileSystemAndSpeaksGermanByDefault) {
    TempDir dir;
    auto file = dir.write("a-file", "x");
    // Without a lookup the real file system is asked: the missing path and the regular file are
    // passed over, so the temp folder itself is chosen.
    EXPECT_EQ(choose_spill(1, 1, {dir / "missing", file, dir.path()}).folder, dir.path());

    // With only the missing path and the file left, nothing is usable, and the German text carries
    // 0.0 GB because one byte rounds to zero.
    ScopedLanguage german(Language::De);
    try {
        choose_spill(1, 1, {dir / "missing", file});
        FAIL() << "no folder is usable";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(),
                     "Kein Platz für das Zwischenergebnis (0.0 GB): kein Ordner beschreibbar. Abhilfe: TMPDIR auf "
                     "einen Ordner auf der Festplatte setzen.");
    }
}

// The id of a process that has ended: a child that ran and was reaped.
pid_t ended_process() {
    // fork returns 0 in the child, which leaves at once through _exit, skipping atexit handlers
    // and inherited buffered output. The parent waits for it, so the id returned names a process
    // that is gone.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// Builds a spill folder name from the engine's prefix, a process id, a dash and a number, such as
// prefix followed by 1234-0 for process 1234.
std::string spill_name(pid_t pid, int n) { return std::string(spill_folder_prefix) + std::to_string(pid) + "-" + std::to_string(n); }

TEST(RemoveLeftoverSpills, SumsOverTheFoldersAndSparesLivingProcesses) {
    TempDir a, b;
    const pid_t ended = ended_process();
    // Each spill folder holds a file, so removal has to take the folder's contents as well.
    for (int n : {0, 1}) a.write(spill_name(ended, n) + "/0", "");
    b.write(spill_name(ended, 3) + "/5", "");
    b.write("keep/0", "");
    // Still at work: this process's own spill, and one of another running process.
    b.write(spill_name(::getpid(), 0) + "/0", "");
    b.write(spill_name(::getppid(), 7) + "/0", "");
    // A name without a process id is nobody's.
    b.write(std::string(spill_folder_prefix) + "x/0", "");
    // The count is 4: two folders of the ended process in a, one in b, and the name with no
    // process id. The missing folder is passed over without failing, and keep lacks the prefix.
    // Folders of this process and of its parent, both running, stay.
    EXPECT_EQ(remove_leftover_spills({a.path(), b / "missing", b.path()}), 4u);
    EXPECT_TRUE(fs::exists(b / "keep"));
    EXPECT_TRUE(fs::exists(b / spill_name(::getpid(), 0)));
    EXPECT_TRUE(fs::exists(b / spill_name(::getppid(), 7)));
    EXPECT_FALSE(fs::exists(a / spill_name(ended, 0)));

    // The start-up form sweeps the candidates, TMPDIR first.
    b.write(spill_name(ended, 9) + "/0", "");
    ScopedEnv env("TMPDIR", b.path().string());
    // Without arguments the candidates are swept, TMPDIR first. Only a lower bound is checked
    // because other candidate folders may hold leftovers of their own.
    EXPECT_GE(remove_leftover_spills(), 1u);
    EXPECT_FALSE(fs::exists(b / spill_name(ended, 9)));
}

TEST(SpillFailureText, PrefixesTheErrorChain) {
    std::string text_en, text_de;
    try {
        // The cause text stays untranslated; only the leading prefix follows the language, joined
        // to the chain with colons.
        fail_with_cause("cannot read the intermediate file /t/3", "Input/output error");
    } catch (const Error& e) {
        // The wording is chosen when spill_failure_text runs, not when the error is thrown, so one
        // caught error yields both texts.
        ScopedLanguage english(Language::En);
        text_en = spill_failure_text(e);
        ScopedLanguage german(Language::De);
        text_de = spill_failure_text(e);
    }
    EXPECT_EQ(text_en, "intermediate on disk: cannot read the intermediate file /t/3: Input/output error");
    EXPECT_EQ(text_de, "Zwischenergebnis auf der Festplatte: cannot read the intermediate file /t/3: Input/output error");
}

// Each step of a failed spill in both languages, with the system's reason as the cause, and the
// whole chain a step on spilled intermediates reports.
TEST(SpillFailureText, WordsEachStepInBothLanguages) {
    struct Case {
        SpillStep step;
        std::error_code code;
        const char* english;
        const char* german;
    };
    const std::error_code io = std::make_error_code(std::errc::io_error);
    const std::error_code full = std::make_error_code(std::errc::no_space_on_device);
    // ShortRead carries an empty error code, and its text has no cause part, unlike every other
    // step here.
    const Case cases[] = {
        {SpillStep::CreateFolder, io, "cannot create the intermediate folder /t/s: Input/output error",
         "Zwischenordner /t/s lässt sich nicht anlegen: Input/output error"},
        {SpillStep::CreateFile, io, "cannot create the intermediate file /t/s: Input/output error",
         "Zwischendatei /t/s lässt sich nicht anlegen: Input/output error"},
        {SpillStep::Open, io, "cannot open the intermediate file /t/s: Input/output error",
         "Zwischendatei /t/s lässt sich nicht öffnen: Input/output error"},
        {SpillStep::Write, full, "cannot write the intermediate file /t/s: No space left on device",
         "Zwischendatei /t/s lässt sich nicht schreiben: No space left on device"},
        {SpillStep::Read, io, "cannot read the intermediate file /t/s: Input/output error",
         "Zwischendatei /t/s lässt sich nicht lesen: Input/output error"},
        {SpillStep::ShortRead, {}, "the intermediate file /t/s is shorter than written",
         "Zwischendatei /t/s ist kürzer als geschrieben"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.english);
        const SpillError failure(c.step, "/t/s", c.code);
        for (const auto& [language, text] : {std::pair{Language::En, c.english}, std::pair{Language::De, c.german}}) {
            const ScopedLanguage shown(language);
            // throw_worded gives the step's text alone, and spill_failure_text adds the prefix.
            // fail_on_disk, called while the error is being handled, throws one whose text is the
            // prefixed chain, so the last two forms agree.
            EXPECT_EQ(error_of([&] { throw_worded(failure); }), text);
            const std::string prefix =
                language == Language::En ? "intermediate on disk: " : "Zwischenergebnis auf der Festplatte: ";
            EXPECT_EQ(spill_failure_text(failure), prefix + text);
            // As a step on spilled intermediates reports it.
            EXPECT_EQ(error_of([&] {
                          try {
                              throw failure;
                          } catch (const Error&) {
                              fail_on_disk();
                          }
                      }),
                      prefix + text);
        }
    }
}

TEST(SpillFailureText, AReadFailureOfASpilledChannelReachesTheEngineAsAnError) {
    TempDir dir;
    std::vector<double> x(4410, 0.25);
    auto p = ReconstructParams::make(44100, 88200, FilterShape::nyquist());
    // Spills the range 0 to 8820 of the upsampled signal into dir. The file named 1 in the spill
    // folder is then cut to zero bytes, so the next read finds less than was written.
    auto spilled = upsample_range_to_disk(x, p, 0, 8820, dir.path(), {});
    fs::resize_file(spilled.folder() / "1", 0);
    ScopedLanguage english(Language::En);
    std::vector<double> block(100);
    try {
        // The read must throw rather than fill block with zeros. Only the start and the short-read
        // phrase are checked, since the path in between varies.
        spilled.read(block);
        FAIL() << "a cut spill file must not read as silence";
    } catch (const Error& e) {
        auto text = spill_failure_text(e);
        EXPECT_TRUE(text.starts_with("intermediate on disk: the intermediate file ")) << text;
        EXPECT_NE(text.find("shorter than written"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace quillmere
