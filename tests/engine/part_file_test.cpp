/*
 * Tests PartFile, which writes an output under its name plus .part and moves it into place on
 * commit. The cases cover refusing a second writer of one output, taking over a leftover from a
 * killed run, and keeping or replacing an existing output. They also cover refusing at commit an
 * output that appeared meanwhile, and refusing links or the source as target. Destruction without
 * commit must remove the part file and any folders it made, and an optional root confines outputs
 * beneath it, refusing links on the way down.
 */
#include "engine/part_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "tests/support/errors.h"
#include "tests/support/temp_dir.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::read_file;
using testing::ScopedLanguage;
using testing::TempDir;

// One write call must write every byte, so a short write fails the test instead of being retried.
// ASSERT in a helper only leaves this function, so the caller goes on after a failure.
void write_all(const PartFile& part, std::string_view text) {
    ASSERT_EQ(::write(part.fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// The suffix is appended to the whole name, so 01 Intro.flac and 01 Intro.wav get separate part
// files, and a name without an extension still gets one.
TEST(PartFile, NameKeepsTheWholeOutputName) {
    EXPECT_EQ(part_path("/out/01 Intro.flac"), fs::path("/out/01 Intro.flac.part"));
    EXPECT_EQ(part_path("/out/01 Intro.wav"), fs::path("/out/01 Intro.wav.part"));
    EXPECT_EQ(part_path("/out/Readme"), fs::path("/out/Readme.part"));
}

// The same output twice at once: the second is refused and the first goes on undisturbed.
TEST(PartFile, SecondWriterOfOneOutputIsRefused) {
    TempDir dir;
    ScopedLanguage english(Language::En);
    const fs::path output = dir / "a.flac";
    std::optional<PartFile> first(std::in_place, output, dir / "src.wav", Existing::Keep);
    write_all(*first, "first");
    // The second constructor throws while the first writer is open, and the first writer's content
    // survives to its commit. a.wav is accepted at the same time because its part file differs.
    EXPECT_EQ(error_of([&] { PartFile second(output, dir / "src.wav", Existing::Keep); }),
              output.string() + " is being written by another conversion");
    // Another format of the same source has a ".part" file of its own.
    PartFile wav(dir / "a.wav", dir / "src.wav", Existing::Keep);
    // Commit moves the part file onto the output, so no .part remains afterwards.
    first->commit();
    EXPECT_EQ(read_file(output), "first");
    EXPECT_FALSE(fs::exists(part_path(output)));
}

TEST(PartFile, LeftoverOfAKilledRunIsTakenOver) {
    TempDir dir;
    const fs::path output = dir / "a.dsf";
    dir.write("a.dsf.part", "half a file from a run that was killed");
    PartFile part(output, dir / "src.wav", Existing::Keep);
    // A leftover part file is emptied and reused rather than refused.
    EXPECT_EQ(fs::file_size(part.path()), 0u);
    write_all(part, "new");
    part.commit();
    EXPECT_EQ(read_file(output), "new");
}

TEST(PartFile, ExistingOutputIsLeftAloneUnlessReplaced) {
    TempDir dir;
    ScopedLanguage german(Language::De);
    const fs::path output = dir.write("a.wav", "old");
    const std::optional<std::string> kept = error_of([&] { PartFile part(output, dir / "src.wav", Existing::Keep); });
    EXPECT_EQ(kept, "existiert schon: " + output.string());
    // Keep refuses an existing output with OutputExists and leaves no part file behind; Replace
    // then succeeds over the same output.
    EXPECT_THROW(PartFile(output, dir / "src.wav", Existing::Keep), OutputExists);
    EXPECT_FALSE(fs::exists(part_path(output)));

    PartFile part(output, dir / "src.wav", Existing::Replace);
    write_all(part, "new");
    part.commit();
    EXPECT_EQ(read_file(output), "new");
}

// An output that appears while the work runs (another run finished it first) is not replaced.
TEST(PartFile, OutputThatAppearedMeanwhileIsNotReplaced) {
    TempDir dir;
    const fs::path output = dir / "a.wav";
    {
        PartFile part(output, dir / "src.wav", Existing::Keep);
        write_all(part, "late");
        dir.write("a.wav", "first");
        // The output appears after the part file was opened, so it is checked again at commit.
        // Leaving the scope then removes the part file, and the other run's output stays.
        EXPECT_THROW(part.commit(), OutputExists);
    }
    EXPECT_EQ(read_file(output), "first");
    EXPECT_FALSE(fs::exists(part_path(output)));
}

TEST(PartFile, NeverWritesThroughALinkOrOverTheSource) {
    TempDir dir;
    ScopedLanguage english(Language::En);
    const fs::path target = dir.write("elsewhere", "precious");
    fs::create_symlink(target, dir / "a.wav.part");
    const std::optional<std::string> linked = error_of([&] { PartFile part(dir / "a.wav", dir / "s.wav", Existing::Keep); });
    ASSERT_TRUE(linked);
    // A symlink at the part path makes creation fail, and the file it points to stays untouched.
    EXPECT_TRUE(linked->starts_with("cannot create " + (dir / "a.wav.part").string() + ": ")) << *linked;

    const fs::path source = dir.write("b.wav.part", "the source");
    // The same-file check catches the source sitting at the part path and, with Replace, the
    // source being the output itself.
    EXPECT_EQ(error_of([&] { PartFile part(dir / "b.wav", source, Existing::Keep); }),
              "source and target are the same file: " + source.string());
    const fs::path other = dir.write("c.wav", "another source");
    EXPECT_EQ(error_of([&] { PartFile part(other, other, Existing::Replace); }),
              "source and target are the same file: " + other.string());
    EXPECT_EQ(read_file(target), "precious");
    EXPECT_EQ(read_file(source), "the source");
    EXPECT_EQ(read_file(other), "another source");
}

// A conversion that does not finish leaves neither its ".part" file nor the folders it made.
TEST(PartFile, UnfinishedRemovesItsFileAndTheFoldersItMade) {
    TempDir dir;
    dir.write("kept/other", "x");
    { PartFile part(dir / "new" / "CD1" / "01.dsf", dir / "s.wav", Existing::Keep); }
    EXPECT_FALSE(fs::exists(dir / "new"));
    { PartFile part(dir / "kept" / "CD2" / "01.dsf", dir / "s.wav", Existing::Keep); }
    EXPECT_FALSE(fs::exists(dir / "kept" / "CD2"));
    EXPECT_TRUE(fs::exists(dir / "kept" / "other"));
}

// Beneath the target, a link planted where the album's folder goes (or further up) fails the
// output naming the link, and nothing is made where it points; without a link the missing folders
// are made beneath the target and go again when the conversion does not finish.
TEST(PartFile, BeneathARootNeverWritesThroughALink) {
    ScopedLanguage english(Language::En);
    struct Case {
        const char* link;    // below "out", leading to "elsewhere"
        const char* output;  // below "out"
    };
    // Each case puts a directory link at a different depth below out, and the expected message
    // names the link rather than the output.
    const Case cases[] = {
        {"Album Two", "Album Two/1.flac"},
        {"Album Two", "Album Two/CD1/1.flac"},
        {"Artist", "Artist/Album Two/1.flac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        TempDir dir;
        fs::create_directories(dir / "elsewhere");
        fs::create_directories((dir / "out" / c.link).parent_path());
        fs::create_directory_symlink(dir / "elsewhere", dir / "out" / c.link);
        // The fourth argument is the root, and every folder between it and the output is checked
        // for links.
        EXPECT_EQ(error_of([&] { PartFile part(dir / "out" / c.output, dir / "s.wav", Existing::Keep, dir / "out"); }),
                  (dir / "out" / c.link).string() + " is a link; Quillmere does not write through links");
        EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    }

    TempDir dir;
    fs::create_directories(dir / "out");
    // An output outside the root is refused before any folder is made.
    EXPECT_EQ(error_of([&] { PartFile part(dir / "other/1.flac", dir / "s.wav", Existing::Keep, dir / "out"); }),
              (dir / "other/1.flac").string() + " does not lie in " + (dir / "out").string());
    {
        PartFile part(dir / "out/Album/CD1/1.flac", dir / "s.wav", Existing::Keep, dir / "out");
        EXPECT_TRUE(fs::exists(dir / "out/Album/CD1/1.flac.part"));
    }
    // Album and CD1 were made beneath the root by the part file, so leaving the scope removes them
    // and out is empty again.
    EXPECT_TRUE(fs::is_empty(dir / "out")) << "the folders it made went with the part file";
    PartFile part(dir / "out/Album/1.flac", dir / "s.wav", Existing::Keep, dir / "out");
    write_all(part, "done");
    // Committed beneath the root, the folders made for the output stay with the finished file.
    part.commit();
    EXPECT_EQ(read_file(dir / "out/Album/1.flac"), "done");
}

}  // namespace
}  // namespace quillmere
