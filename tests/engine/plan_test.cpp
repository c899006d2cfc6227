#include "engine/plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/error.h"
#include "common/lang.h"
#include "tests/support/errors.h"
#include "tests/support/temp_dir.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::error_of;
using testing::ScopedLanguage;

std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

TEST(HasExt, ComparesTheTextAfterTheLastDotIgnoringAsciiCase) {
    const std::span<const std::string_view> audio = audio_extensions;
    const std::span<const std::string_view> side = side_file_extensions;
    struct Case {
        const char* path;
        std::span<const std::string_view> list;
        bool expected;
    };
    const Case cases[] = {
        {"Track.flac", audio, true},
        {"Track.FLAC", audio, true},
        {"Track.FlAc", audio, true},
        {"/Music/Album/03.wav", audio, true},
        {"a.aif", audio, true},
        {"a.AIFF", audio, true},
        {"a.m4a", audio, true},
        {"a.mp3", audio, false},
        {"a.b.wav", audio, true},
        {"a.wav.txt", audio, false},  // only the last dot counts
        {"a.flac ", audio, false},
        {"flac", audio, false},
        {".flac", audio, false},   // a leading dot starts a hidden name, not an extension
        {"..flac", audio, true},   // its last dot is not the first character
        {"Track.", audio, false},
        {"Album.flac/", audio, true},   // a trailing "/" or "." is looked through
        {"Album.flac/.", audio, true},
        {"Album.flac/..", audio, false},
        {".", audio, false},
        {"..", audio, false},
        {"/", audio, false},
        {"", audio, false},
        {"\xff\xfe.flac", audio, true},  // only the extension has to be text
        {"a.fl\xff", audio, false},
        {"cover.JPG", side, true},
        {"cover.jpeg", side, true},
        {"cover.png", side, true},
        {"booklet.pdf", side, true},
        {"cover.png", audio, false},
        {"Track.flac", side, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.path + "\"");
        EXPECT_EQ(has_ext(c.path, c.list), c.expected);
    }
}

// A folder to build trees in, with the walk's result shown relative to the walked folder and
// sorted (the walk itself lists in the system's order).
struct Tree {
    void folder(const std::string& name) const { fs::create_directories(dir / name); }
    void file(const std::string& name) const { dir.write(name, "x"); }
    void link(const std::string& name, const std::string& target) const { fs::create_symlink(target, dir / name); }

    std::vector<std::string> walked(const std::string& top) const {
        std::vector<fs::path> files;
        walk(dir / top, files);
        std::vector<std::string> shown;
        for (const auto& f : files) shown.push_back(f.lexically_relative(dir / top).generic_string());
        std::sort(shown.begin(), shown.end());
        return shown;
    }

    TempDir dir;
};

TEST(Walk, ListsFilesBelowTheFolderAndSkipsHiddenEntries) {
    Tree tree;
    // A leading "." hides a name whatever bytes follow, text or not.
    for (auto name : {"a.flac", "notes", "sub/b.wav", "sub/deeper/c.txt", ".DS_Store", "._01.flac", ".hidden/x.flac",
                      "sub/.git/config", "._\xff\xfe.flac"})
        tree.file(std::string("top/") + name);
    tree.folder("top/empty");
    EXPECT_EQ(tree.walked("top"), (std::vector<std::string>{"a.flac", "notes", "sub/b.wav", "sub/deeper/c.txt"}));
}

TEST(Walk, FollowsLinksAndKeepsWhatCannotBeRead) {
    Tree tree;
    tree.file("real/x.flac");
    tree.folder("top");
    tree.link("top/album", "../real");
    tree.link("top/track.wav", "../real/x.flac");
    tree.link("top/gone.flac", "../missing.flac");
    tree.link("top/loop_a", "loop_b");  // links to each other: their kind cannot be read
    tree.link("top/loop_b", "loop_a");
    EXPECT_EQ(tree.walked("top"),
              (std::vector<std::string>{"album/x.flac", "gone.flac", "loop_a", "loop_b", "track.wav"}));
}

TEST(Walk, DoesNotEnterAFolderAgainThatIsOnTheCurrentPath) {
    struct Case {
        const char* name;
        std::function<void(const Tree&)> build;
        const char* top;
        std::vector<std::string> expected;
    };
    // One cycle per case: two in the same tree would branch, and a walk without the protection
    // would then take hours instead of failing at the system's limit on links per lookup.
    const Case cases[] = {
        {"link to the folder above",
         [](const Tree& t) {
             t.file("top/sub/a.flac");
             t.link("top/sub/up", "..");
         },
         "top",
         {"sub/a.flac"}},
        {"link to its own folder",
         [](const Tree& t) {
             t.file("top/a.flac");
             t.link("top/self", ".");
         },
         "top",
         {"a.flac"}},
        {"link to its own folder by absolute path",
         [](const Tree& t) {
             t.file("top/sub/a.flac");
             t.link("top/sub/again", (t.dir / "top/sub").string());
         },
         "top",
         {"sub/a.flac"}},
        // Neither sibling is on the path when first reached through the other's link, so each is
        // also listed once that way; only the way back into a folder being walked is cut.
        {"two folders linking to each other",
         [](const Tree& t) {
             t.file("top/a/1.flac");
             t.file("top/b/2.flac");
             t.link("top/a/to_b", "../b");
             t.link("top/b/to_a", "../a");
         },
         "top",
         {"a/1.flac", "a/to_b/2.flac", "b/2.flac", "b/to_a/1.flac"}},
        {"link to the folder above the one being walked",
         [](const Tree& t) {
             t.file("above/other.flac");
             t.file("above/top/a.flac");
             t.link("above/top/parent", "..");
         },
         "above/top",
         {"a.flac", "parent/other.flac"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree;
        c.build(tree);
        EXPECT_EQ(tree.walked(c.top), c.expected);
    }
}

TEST(Walk, FailsWithTheSystemsTextWhenTheFolderCannotBeListed) {
    Tree tree;
    tree.file("plain.flac");
    EXPECT_EQ(error_of([&] { tree.walked("missing"); }), system_text(ENOENT));
    EXPECT_EQ(error_of([&] { tree.walked("plain.flac"); }), system_text(ENOTDIR));
}

// Planned jobs shown as "input -> output" relative to the test folder; inputs are tidied ("a/./b"
// shows as "a/b"), outputs are shown as planned.
std::vector<std::string> shown(const std::vector<Job>& jobs, const fs::path& base) {
    std::vector<std::string> lines;
    for (const auto& job : jobs)
        lines.push_back(job.input.lexically_normal().lexically_relative(base).generic_string() + " -> " +
                        job.output.lexically_relative(base).generic_string());
    return lines;
}

// A small library under Music; outputs go to Out, which is never created.
class PlanTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto name : {"Artist/Album/CD1/01 Intro.flac", "Artist/Album/03.wav", "Artist/Album/cover.JPG",
                          "Artist/Album/booklet.pdf", "Artist/Album/notes.txt", "Artist/Album/README",
                          "Artist/Album/.DS_Store", "Artist/Album/._03.wav", "Artist/Single/02.m4a"})
            dir.write(std::string("Music/") + name, "x");
        fs::create_directory_symlink("Artist/Album", dir / "Music/Link");
    }

    Plan plan(std::vector<std::string> chosen, Format format = Format::Dsf) const {
        Settings settings;
        settings.format = format;
        for (auto& path : chosen) path = (dir / path).string();
        return plan_jobs(chosen, out, settings);
    }

    TempDir dir;
    fs::path out = dir / "Out";
};

TEST_F(PlanTest, KeepsTheChosenFoldersNameAndLayoutBelowTheOutputFolder) {
    struct Case {
        const char* chosen;
        std::vector<std::string> conversions;
        std::vector<std::string> side_files;
    };
    const std::vector<std::string> album_side = {"Music/Artist/Album/booklet.pdf -> Out/Album/booklet.pdf",
                                                 "Music/Artist/Album/cover.JPG -> Out/Album/cover.JPG"};
    const std::vector<std::string> album = {"Music/Artist/Album/03.wav -> Out/Album/03.dsf",
                                            "Music/Artist/Album/CD1/01 Intro.flac -> Out/Album/CD1/01 Intro.dsf"};
    const Case cases[] = {
        {"Music/Artist/Album", album, album_side},
        {"Music/Artist/Album/", album, album_side},
        {"Music/Artist/Album/.", album, album_side},
        {"Music/Artist",
         {"Music/Artist/Album/03.wav -> Out/Artist/Album/03.dsf",
          "Music/Artist/Album/CD1/01 Intro.flac -> Out/Artist/Album/CD1/01 Intro.dsf",
          "Music/Artist/Single/02.m4a -> Out/Artist/Single/02.dsf"},
         {"Music/Artist/Album/booklet.pdf -> Out/Artist/Album/booklet.pdf",
          "Music/Artist/Album/cover.JPG -> Out/Artist/Album/cover.JPG"}},
        // A folder reached through a link is walked like a real one and named like the link.
        {"Music/Link",
         {"Music/Link/03.wav -> Out/Link/03.dsf", "Music/Link/CD1/01 Intro.flac -> Out/Link/CD1/01 Intro.dsf"},
         {"Music/Link/booklet.pdf -> Out/Link/booklet.pdf", "Music/Link/cover.JPG -> Out/Link/cover.JPG"}},
        // A folder named only by ".." adds no name of its own; its files must not land beside the
        // output folder.
        {"Music/Artist/Album/CD1/..",
         {"Music/Artist/Album/03.wav -> Out/03.dsf", "Music/Artist/Album/CD1/01 Intro.flac -> Out/CD1/01 Intro.dsf"},
         {"Music/Artist/Album/booklet.pdf -> Out/booklet.pdf", "Music/Artist/Album/cover.JPG -> Out/cover.JPG"}},
        // A file chosen directly goes into a folder named like its parent, whatever its extension.
        {"Music/Artist/Album/03.wav", {"Music/Artist/Album/03.wav -> Out/Album/03.dsf"}, {}},
        {"Music/Artist/Album/notes.txt", {"Music/Artist/Album/notes.txt -> Out/Album/notes.dsf"}, {}},
        {"Music/Artist/Album/README", {"Music/Artist/Album/README -> Out/Album/README.dsf"}, {}},
        {"Music/Artist/Album/./03.wav", {"Music/Artist/Album/03.wav -> Out/Album/03.dsf"}, {}},
        {"Music/Link/03.wav", {"Music/Link/03.wav -> Out/Link/03.dsf"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen);
        auto planned = plan({c.chosen});
        EXPECT_EQ(shown(planned.conversions, dir.path()), c.conversions);
        EXPECT_EQ(shown(planned.side_files, dir.path()), c.side_files);
    }
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(PlanTest, ReplacesOrAppendsTheLowerCaseOutputExtension) {
    struct Case {
        const char* name;
        Format format;
        const char* output;
    };
    const Case cases[] = {
        {"Track.FLAC", Format::Dsf, "Track.dsf"},   {"Track.FLAC", Format::Flac, "Track.flac"},
        {"Track.FLAC", Format::Wav, "Track.wav"},   {"Live.2001.aiff", Format::Wav, "Live.2001.wav"},
        {"..Track.flac", Format::Dsf, "..Track.dsf"}, {"Track", Format::Flac, "Track.flac"},
        {"Track.", Format::Dsf, "Track.dsf"},       {".flac", Format::Dsf, ".flac.dsf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " as " + to_text(c.format));
        dir.write(std::string("Names/") + c.name, "x");
        auto planned = plan({"Names/" + std::string(c.name)}, c.format);
        ASSERT_EQ(planned.conversions.size(), 1u);
        EXPECT_EQ(planned.conversions[0].output, out / "Names" / c.output);
    }
}

TEST_F(PlanTest, TakesTheFilesOfAFolderInPathOrder) {
    // Created in an order unlike the expected one; the system's listing order is arbitrary.
    for (auto name : {"z.flac", "CD2/01.flac", "Äpfel.flac", "CD10/01.flac", "a.flac", "CD1 Bonus/01.flac",
                      "CD1/10.flac", "CD1/02.flac", "B.flac", "CD2/cover.jpg", "CD1/cover.jpg"})
        dir.write(std::string("Sorted/") + name, "x");
    auto planned = plan({"Sorted"});
    std::vector<std::string> inputs;
    for (const auto& job : planned.conversions) inputs.push_back(job.input.lexically_relative(dir / "Sorted").generic_string());
    // Component by component: "CD1" ends before "CD1 Bonus" although " " is a smaller byte than
    // "/"; capitals before small letters; bytes above ASCII last.
    EXPECT_EQ(inputs, (std::vector<std::string>{"B.flac", "CD1/02.flac", "CD1/10.flac", "CD1 Bonus/01.flac",
                                                "CD10/01.flac", "CD2/01.flac", "a.flac", "z.flac", "Äpfel.flac"}));
    EXPECT_EQ(shown(planned.side_files, dir.path()),
              (std::vector<std::string>{"Sorted/CD1/cover.jpg -> Out/Sorted/CD1/cover.jpg",
                                        "Sorted/CD2/cover.jpg -> Out/Sorted/CD2/cover.jpg"}));
}

TEST_F(PlanTest, PlansEveryChosenPathInTurnKeepingDuplicates) {
    dir.write("Other/Album/03.wav", "y");
    auto planned = plan({"Music/Artist/Single/02.m4a", "Music/Artist/Album", "Music/Artist/Album", "Other/Album"});
    // The same folder twice, and two folders of the same name, are planned as they come: the
    // queue decides what to do with outputs that coincide.
    EXPECT_EQ(shown(planned.conversions, dir.path()),
              (std::vector<std::string>{"Music/Artist/Single/02.m4a -> Out/Single/02.dsf",
                                        "Music/Artist/Album/03.wav -> Out/Album/03.dsf",
                                        "Music/Artist/Album/CD1/01 Intro.flac -> Out/Album/CD1/01 Intro.dsf",
                                        "Music/Artist/Album/03.wav -> Out/Album/03.dsf",
                                        "Music/Artist/Album/CD1/01 Intro.flac -> Out/Album/CD1/01 Intro.dsf",
                                        "Other/Album/03.wav -> Out/Album/03.dsf"}));
    EXPECT_EQ(planned.side_files.size(), 4u);
}

TEST_F(PlanTest, ADiscFolderStaysInsideItsAlbumsFolder) {
    for (auto name : {"CD 2", "cd2", "Disc 1", "DISK_3", "Disc-01", "CD 1 - Bonus", "CD 2 (Live)", "CD", "CDs",
                      "CD1980s", "Discography", "Bonus CD 2"})
        dir.write(std::string("Music/Artist/Album/") + name + "/01.flac", "x");
    dir.write("CD 4/01.flac", "x");
    struct Case {
        const char* chosen;
        const char* output;  // of the one conversion
    };
    const Case cases[] = {
        {"Music/Artist/Album/CD 2", "Out/Album/CD 2/01.dsf"},
        {"Music/Artist/Album/cd2/", "Out/Album/cd2/01.dsf"},
        {"Music/Artist/Album/Disc 1", "Out/Album/Disc 1/01.dsf"},
        {"Music/Artist/Album/DISK_3", "Out/Album/DISK_3/01.dsf"},
        {"Music/Artist/Album/Disc-01", "Out/Album/Disc-01/01.dsf"},
        {"Music/Artist/Album/CD 1 - Bonus", "Out/Album/CD 1 - Bonus/01.dsf"},
        {"Music/Artist/Album/CD 2 (Live)", "Out/Album/CD 2 (Live)/01.dsf"},
        {"Music/Artist/Album/CD 2/01.flac", "Out/Album/CD 2/01.dsf"},
        {"Music/Artist/Album/CD 1 - Bonus/./01.flac", "Out/Album/CD 1 - Bonus/01.dsf"},
        // Not disc folders: no number, or the number runs into a word, or the word comes first.
        {"Music/Artist/Album/CD", "Out/CD/01.dsf"},
        {"Music/Artist/Album/CDs", "Out/CDs/01.dsf"},
        {"Music/Artist/Album/CD1980s", "Out/CD1980s/01.dsf"},
        {"Music/Artist/Album/Discography/01.flac", "Out/Discography/01.dsf"},
        {"Music/Artist/Album/Bonus CD 2", "Out/Bonus CD 2/01.dsf"},
        // A disc folder with nothing named above it has no album to go into.
        {"Music/Artist/Album/CD 2/../../../../CD 4", "Out/CD 4/01.dsf"},
        {"Music/../CD 4", "Out/CD 4/01.dsf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen);
        auto planned = plan({c.chosen});
        ASSERT_EQ(planned.conversions.size(), 1u);
        EXPECT_EQ(planned.conversions[0].output.lexically_relative(dir.path()).generic_string(), c.output);
    }
}

TEST(AlbumFolderCandidate, BracketsTheParentsNameThenNumbers) {
    struct Case {
        const char* album;
        const char* name;
        unsigned attempt;
        const char* expected;
    };
    const Case cases[] = {
        {"/Music/Timothy Pinkham/Greatest Hits", "Greatest Hits", 0, "Greatest Hits"},
        {"/Music/Timothy Pinkham/Greatest Hits", "Greatest Hits", 1, "Greatest Hits (Timothy Pinkham)"},
        {"/Music/Timothy Pinkham/Greatest Hits", "Greatest Hits", 2, "Greatest Hits (Timothy Pinkham 2)"},
        {"/Music/Timothy Pinkham/Greatest Hits", "Greatest Hits", 7, "Greatest Hits (Timothy Pinkham 7)"},
        {"/Music/Timothy Pinkham/Greatest Hits/.", "Greatest Hits", 1, "Greatest Hits (Timothy Pinkham)"},
        // Nothing named above the album: numbers alone, starting at 2 as the plain name is the first.
        {"/Album", "Album", 1, "Album (2)"},
        {"/Album", "Album", 2, "Album (3)"},
        {"Music/../Album", "Album", 1, "Album (2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.album) + " attempt " + std::to_string(c.attempt));
        EXPECT_EQ(album_folder_candidate(c.album, c.name, c.attempt), fs::path(c.expected));
    }
}

TEST_F(PlanTest, TheAlbumFolderIsTheChoosersWordForEveryFileOfTheAlbum) {
    dir.write("Music/Artist/Album/CD 2/05.flac", "x");
    std::vector<std::string> asked;
    // Names each album after its attempt at the taken set: "Album" is taken by someone else.
    const std::vector<fs::path> taken = {"Album"};
    AlbumFolderChoice choose = [&](const fs::path& album, const fs::path& name) {
        asked.push_back(album.lexically_relative(dir.path()).generic_string() + " as " + name.string());
        return choose_album_folder(album, name, [&](const fs::path& candidate) {
            return std::find(taken.begin(), taken.end(), candidate) == taken.end();
        });
    };
    Settings settings;
    std::vector<std::string> chosen;
    for (auto path : {"Music/Artist/Album/", "Music/Artist/Album/CD 2", "Music/Artist/Album/CD 2/05.flac",
                      "Music/Artist/Album/03.wav", "Music/Artist/Single/02.m4a"})
        chosen.push_back((dir / path).string());
    auto planned = plan_jobs(chosen, out, settings, choose);
    EXPECT_EQ(asked, (std::vector<std::string>{"Music/Artist/Album as Album", "Music/Artist/Album as Album",
                                               "Music/Artist/Album as Album", "Music/Artist/Album as Album",
                                               "Music/Artist/Single as Single"}));
    EXPECT_EQ(shown(planned.conversions, dir.path()),
              (std::vector<std::string>{"Music/Artist/Album/03.wav -> Out/Album (Artist)/03.dsf",
                                        "Music/Artist/Album/CD 2/05.flac -> Out/Album (Artist)/CD 2/05.dsf",
                                        "Music/Artist/Album/CD1/01 Intro.flac -> Out/Album (Artist)/CD1/01 Intro.dsf",
                                        "Music/Artist/Album/CD 2/05.flac -> Out/Album (Artist)/CD 2/05.dsf",
                                        "Music/Artist/Album/CD 2/05.flac -> Out/Album (Artist)/CD 2/05.dsf",
                                        "Music/Artist/Album/03.wav -> Out/Album (Artist)/03.dsf",
                                        "Music/Artist/Single/02.m4a -> Out/Single/02.dsf"}));
    EXPECT_EQ(shown(planned.side_files, dir.path()),
              (std::vector<std::string>{"Music/Artist/Album/booklet.pdf -> Out/Album (Artist)/booklet.pdf",
                                        "Music/Artist/Album/cover.JPG -> Out/Album (Artist)/cover.JPG"}));
}

TEST(ChooseAlbumFolder, TriesCandidatesInTurnAndGivesUpAfterTheLast) {
    std::vector<fs::path> tried;
    auto take_third = [&](const fs::path& candidate) {
        tried.push_back(candidate);
        return tried.size() == 3;
    };
    EXPECT_EQ(choose_album_folder("/M/A/Hits", "Hits", take_third), fs::path("Hits (A 2)"));
    EXPECT_EQ(tried, (std::vector<fs::path>{"Hits", "Hits (A)", "Hits (A 2)"}));

    tried.clear();
    ScopedLanguage english(Language::En);
    EXPECT_EQ(error_of([&] { choose_album_folder("/M/A/Hits", "Hits", [&](const fs::path& c) {
                  tried.push_back(c);
                  return false;
              }); }),
              "no free folder name for Hits");
    EXPECT_EQ(tried.size(), max_album_folder_attempts);
    EXPECT_EQ(tried.back(), fs::path("Hits (A 99)"));
}

TEST_F(PlanTest, RefusesAPathThatIsNeitherFolderNorFile) {
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
    fs::create_symlink("nowhere", dir / "dangling");
    struct Case {
        const char* name;
        std::vector<std::string> chosen;  // relative to the test folder
        std::string shown_path;           // as the message names it
    };
    const Case cases[] = {
        {"missing", {"Music/Nothing"}, (dir / "Music/Nothing").string()},
        {"dangling link", {"dangling"}, (dir / "dangling").string()},
        {"named pipe", {"fifo"}, (dir / "fifo").string()},
        {"after a good path", {"Music/Artist", "Music/Nothing"}, (dir / "Music/Nothing").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            ScopedLanguage german(Language::De);
            EXPECT_EQ(error_of([&] { plan(c.chosen); }), "nicht gefunden: " + c.shown_path);
        }
        ScopedLanguage english(Language::En);
        EXPECT_EQ(error_of([&] { plan(c.chosen); }), "not found: " + c.shown_path);
    }
    Settings settings;
    EXPECT_EQ(error_of([&] { plan_jobs(std::vector<std::string>{""}, out, settings); }), "nicht gefunden: ");
}

// Root may list every folder, so the planning runs in a child process that first becomes an
// ordinary user; it prints the error it meets and exits 1.
TEST(PlanDeathTest, AnUnreadableFolderEndsThePlanning) {
    TempDir dir;
    dir.write("Album/01.flac", "x");
    dir.write("Album/Locked/02.flac", "x");
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir / "Album/Locked", fs::perms::none);
    auto attempt = [&] {
        if (::geteuid() == 0 && ::setuid(65534) != 0) std::exit(3);
        try {
            plan_jobs(std::vector<std::string>{(dir / "Album").string()}, dir / "Out", Settings{});
        } catch (const Error& e) {
            std::fputs(error_text(e).c_str(), stderr);
            std::exit(1);
        }
        std::exit(0);
    };
    EXPECT_EXIT(attempt(), ::testing::ExitedWithCode(1), "^" + system_text(EACCES) + "$");
}

}  // namespace
}  // namespace quillmere
