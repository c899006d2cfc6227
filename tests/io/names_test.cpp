/*
 * Checks the parsing of tags from a file path and the choice of a cover image in a folder. TagList
 * is an ordered key-value store that drops exact duplicate pairs. fill_from_path fills only the
 * tags still missing, taking them from the file name and its parent folders, and returns one label
 * per field it filled. folder_cover picks an image from a folder by its file name and reads the
 * media type and pixel size from the bytes. Each table case builds a fresh TagList or TempDir, so
 * no state passes between cases; the FolderCover suite makes its two real images once with ffmpeg.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/process.h"
#include "io/names.h"
#include "io/tags.h"
#include "support/temp_dir.h"

namespace quillmere {
namespace {

using testing::read_file;
using testing::TempDir;
using Entries = std::vector<TagList::Entry>;

// push appends unless the exact key-value pair is already stored, so a second ARTIST with a new
// value still goes to the end, while get returns the first value stored under the key.
TEST(TagList, PushKeepsOrderAndSkipsIdenticalPairs) {
    TagList tags;
    tags.push("ARTIST", "Anna");
    tags.push("TITLE", "Night");
    tags.push("ARTIST", "Anna");
    EXPECT_EQ(tags.entries(), (Entries{{"ARTIST", "Anna"}, {"TITLE", "Night"}}));
    tags.push("ARTIST", "Tom");
    EXPECT_EQ(tags.entries(), (Entries{{"ARTIST", "Anna"}, {"TITLE", "Night"}, {"ARTIST", "Tom"}}));
    EXPECT_EQ(tags.get("ARTIST"), "Anna");
    EXPECT_FALSE(tags.get("artist"));  // keys compare byte for byte
}

// Each case seeds `before`, then checks the whole entry list and the returned labels. A tag that
// is already present is kept and earns no label, as with TITLE "Kept". A folder artist fills
// ARTIST and ALBUMARTIST under one label. An artist in the file name takes ARTIST while the folder
// still gives ALBUMARTIST. A four-digit lead or digits joined to letters stay in the title, and a
// leading parenthesis group stays in the album.
TEST(FillFromPath, NamesGiveTheMissingTags) {
    struct Case {
        const char* path;
        Entries before;
        Entries after;
        std::vector<std::string> labels;
    };
    const Case cases[] = {
        {"/Music/Anna Berg - Night Songs (2004)/02 So Late.flac",
         {},
         {{"TITLE", "So Late"}, {"TRACKNUMBER", "2"}, {"ARTIST", "Anna Berg"}, {"ALBUMARTIST", "Anna Berg"},
          {"ALBUM", "Night Songs"}, {"DATE", "2004"}},
         {"Titel", "Nummer", "Interpret", "Album", "Jahr"}},
        // The file name's disc wins over the disc folder; brackets and format words go.
        {"/Music/Night Songs [Remaster] FLAC 24-96/CD 2/1-03_Intro.wav",
         {},
         {{"TITLE", "Intro"}, {"TRACKNUMBER", "3"}, {"DISCNUMBER", "1"}, {"ALBUM", "Night Songs"}},
         {"Titel", "Nummer", "Album"}},
        {"/Music/Anna Berg - Live/01 - Tom Reed - Morning.flac",
         {},
         {{"TITLE", "Morning"}, {"TRACKNUMBER", "1"}, {"ARTIST", "Tom Reed"}, {"ALBUMARTIST", "Anna Berg"},
          {"ALBUM", "Live"}},
         {"Titel", "Nummer", "Interpret", "Album"}},
        {"/Music/Box/2004 Live.flac", {}, {{"TITLE", "2004 Live"}, {"ALBUM", "Box"}}, {"Titel", "Album"}},
        {"/Music/Box/7Up.flac", {}, {{"TITLE", "7Up"}, {"ALBUM", "Box"}}, {"Titel", "Album"}},
        {"/Music/Box/05 Other.flac",
         {{"TITLE", "Kept"}},
         {{"TITLE", "Kept"}, {"TRACKNUMBER", "5"}, {"ALBUM", "Box"}},
         {"Nummer", "Album"}},
        {"/Music/(Live) Best Of (1999)/x.flac",
         {},
         {{"TITLE", "x"}, {"ALBUM", "(Live) Best Of"}, {"DATE", "1999"}},
         {"Titel", "Album", "Jahr"}},
    };
    // SCOPED_TRACE adds the path to any failure, so a broken row in the table can be told apart
    // from the others.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        TagList tags;
        for (const auto& [key, value] : c.before) tags.push(key, value);
        auto labels = fill_from_path(c.path, tags);
        EXPECT_EQ(tags.entries(), c.after);
        EXPECT_EQ(labels, c.labels);
    }
}

// Uses bare file names, so ALBUM must stay unset. A lead of up to three digits counts as the track
// when a space, ".", ")" or "_" follows, and leading zeros are dropped; "1234" is too long.
// "D-TTT" gives disc and track only with at least two digits after the '-'. A number counts only
// when a real title follows it. Spaces are trimmed, an invalid byte turns into U+FFFD, and only
// the last dot after the first character starts the extension.
TEST(FillFromPath, FileNameNumbers) {
    struct Case {
        const char* file;
        std::optional<std::string> title, track, disc, artist;
    };
    const Case cases[] = {
        {"03 Song.flac", "Song", "3", {}, {}},
        {"03. Song.flac", "Song", "3", {}, {}},
        {"03) Song.flac", "Song", "3", {}, {}},
        {"003_Song.flac", "Song", "3", {}, {}},
        {"2-011 Song.flac", "Song", "11", "2", {}},
        {"1-2 Song.flac", "2 Song", "1", {}, {}},  // one digit after '-' is no disc-and-track form
        {"1-03.flac", "1-03", {}, {}, {}},         // nothing after the track: no numbers at all
        {"1234 Song.flac", "1234 Song", {}, {}, {}},
        {"03.flac", "03", {}, {}, {}},
        {"05_ - .flac", "05_ -", {}, {}, {}},  // only separators after the number
        {"(03) Song.flac", "(03) Song", {}, {}, {}},
        {"  07 - Anna - Song  .flac", "Song", "7", {}, "Anna"},
        {"Anna - .flac", "Anna -", {}, {}, {}},  // both sides needed for an artist
        {".hidden", ".hidden", {}, {}, {}},      // a leading dot starts no extension
        {"a.b.flac", "a.b", {}, {}, {}},
        {"01 Bad\xFF.flac", "Bad\xEF\xBF\xBD", "1", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TagList tags;
        fill_from_path(c.file, tags);  // no folder: names only
        EXPECT_EQ(tags.get("TITLE"), c.title);
        EXPECT_EQ(tags.get("TRACKNUMBER"), c.track);
        EXPECT_EQ(tags.get("DISCNUMBER"), c.disc);
        EXPECT_EQ(tags.get("ARTIST"), c.artist);
        EXPECT_FALSE(tags.get("ALBUM"));
    }
}

// The last folder gives a disc when it is "disc", "disk" or "cd" followed by separators or '+' and
// digits; the folder above it then gives the album, and look-alikes such as Cdrom stay albums.
// Bracket groups, even nested ones, and stray closing brackets go. Only a four-digit year in
// parentheses counts, and the first one wins. Trailing format words go only where the cases show a
// recognised word such as FLAC, WEB or HiRes. The first " - " splits artist from album, and a name
// left empty gives no album.
TEST(FillFromPath, FolderNames) {
    struct Case {
        const char* path;
        std::optional<std::string> album, artist, year, disc;
    };
    const Case cases[] = {
        {"/M/Album/Disc-1/x.flac", "Album", {}, {}, "1"},
        {"/M/Album/disk_03/x.flac", "Album", {}, {}, "3"},
        {"/M/Album/cd1/x.flac", "Album", {}, {}, "1"},
        {"/M/Album/CD +2/x.flac", "Album", {}, {}, "2"},
        {"/M/Album/Cdrom/x.flac", "Cdrom", {}, {}, {}},
        {"/M/Album/Discography/x.flac", "Discography", {}, {}, {}},
        {"/M/Album/CD/x.flac", {}, {}, {}, {}},  // not a disc folder, and "CD" alone is a format word
        {"CD 2/x.flac", {}, {}, {}, "2"},        // a disc folder with nothing above it
        {"/M/Album {Deluxe [2CD]} ]x (Bonus/x.flac", "Album x (Bonus", {}, {}, {}},
        {"/M/Best ((1999) Hits/x.flac", "Best Hits", {}, "1999", {}},
        {"/M/A (1999) (2001)/x.flac", "A", {}, "1999", {}},
        {"/M/A (99) B)/x.flac", "A (99) B)", {}, {}, {}},
        {"/M/Album hi-res 24/x.flac", "Album hi-res 24", {}, {}, {}},
        {"/M/Album WEB 24-192 HiRes/x.flac", "Album", {}, {}, {}},
        {"/M/Album 24-96 Remaster/x.flac", "Album 24-96 Remaster", {}, {}, {}},
        {"/M/- Album _/x.flac", "Album", {}, {}, {}},
        {"/M/Anna - Best - Of/x.flac", "Best - Of", "Anna", {}, {}},
        {"/M/Anna -  [x]/x.flac", "Anna", {}, {}, {}},
        {"/M/FLAC 24-96/x.flac", {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        TagList tags;
        fill_from_path(c.path, tags);
        EXPECT_EQ(tags.get("ALBUM"), c.album);
        EXPECT_EQ(tags.get("ALBUMARTIST"), c.artist);
        // A folder artist is expected under both keys with the same value, so one field covers
        // both checks.
        EXPECT_EQ(tags.get("ARTIST"), c.artist);
        EXPECT_EQ(tags.get("DATE"), c.year);
        EXPECT_EQ(tags.get("DISCNUMBER"), c.disc);
    }
}

// Covers: real images from ffmpeg, and hand-made byte strings for the layouts no tool writes.
class FolderCover : public ::testing::Test {
protected:
    // Runs once before the suite. ffmpeg renders one frame of solid colour at each size and picks
    // the format from the extension. A failed ASSERT returns only from this function, and the
    // error output is shown with it.
    static void SetUpTestSuite() {
        images_ = std::make_unique<TempDir>();
        for (auto [name, size] : {std::pair{"a.png", "12x10"}, std::pair{"a.jpg", "40x30"}}) {
            auto result = run_process("/usr/bin/ffmpeg", {"-v", "error", "-f", "lavfi", "-i", std::string("color=c=red:s=") + size,
                                                          "-frames:v", "1", "-y", (*images_ / name).string()});
            ASSERT_TRUE(result.success()) << result.err;
        }
    }
    // Resetting the pointer deletes the temporary folder and both images after the last test.
    static void TearDownTestSuite() { images_.reset(); }

    // Each call reads the image from disk again, so a case may cut or change its copy without
    // affecting the others.
    static std::string png() { return read_file(*images_ / "a.png"); }
    static std::string jpeg() { return read_file(*images_ / "a.jpg"); }

    // Static, so every test in the suite shares one folder, which lives from SetUpTestSuite to
    // TearDownTestSuite.
    static std::unique_ptr<TempDir> images_;
};

std::unique_ptr<TempDir> FolderCover::images_;

// The candidates are the names cover, folder, front and albumart, ending in .png, .jpg or .jpeg in
// any case. The cases rank cover first, then folder, ahead of front and albumart. A candidate that
// is not a regular file, or whose header gives no size, is skipped. The type comes from the
// content, not the extension, and kind is always 3.
TEST_F(FolderCover, PicksTheFirstRecognisedCandidate) {
    // Progressive frame header (C2) after fill bytes: height 0x0102, width 0x0304.
    const std::string progressive("\xFF\xD8\xFF\xFF\xFF\xC2\x00\x11\x08\x01\x02\x03\x04\x03\x01\x22\x00", 17);
    // 30 bytes end before the JPEG frame header, so no size can be read and the only candidate is
    // rejected.
    const std::string truncated = jpeg().substr(0, 30);
    struct File {
        std::string name;
        std::string content;  // "/" makes a folder
    };
    struct Case {
        const char* name;
        std::vector<File> files;
        std::optional<std::string> chosen;  // the file whose bytes come back
        std::string mime;
        std::uint32_t width = 0, height = 0;
    };
    const Case cases[] = {
        {"Cover.PNG beside folder.jpg", {{"folder.jpg", jpeg()}, {"Cover.PNG", png()}}, "Cover.PNG", "image/png", 12, 10},
        {"a JPEG's frame size", {{"folder.jpg", jpeg()}}, "folder.jpg", "image/jpeg", 40, 30},
        {"truncated JPEG only", {{"cover.jpg", truncated}}, {}, "", 0, 0},
        {"name order", {{"albumart.jpg", jpeg()}, {"front.png", png()}, {"folder.jpeg", jpeg()}}, "folder.jpeg",
         "image/jpeg", 40, 30},
        {"unreadable cover falls through", {{"cover.jpg", "not an image"}, {"front.png", png()}}, "front.png",
         "image/png", 12, 10},
        {"folder named like a cover", {{"cover.png", "/"}, {"albumart.png", png()}}, "albumart.png", "image/png", 12, 10},
        {"content decides the type", {{"cover.jpg", png()}}, "cover.jpg", "image/png", 12, 10},
        {"fill bytes and progressive frame", {{"front.jpg", progressive}}, "front.jpg", "image/jpeg", 0x0304, 0x0102},
        {"PNG header too short", {{"cover.png", png().substr(0, 23)}}, {}, "", 0, 0},
        {"other names and extensions", {{"cover.gif", png()}, {"covers.jpg", jpeg()}, {"my cover.png", png()}, {"cover.jpg.bak", jpeg()}},
         {}, "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const auto& file : c.files) {
            // A directory is created under the cover's name to show that a folder is passed over
            // like a bad file.
            if (file.content == "/") std::filesystem::create_directory(dir / file.name);
            else dir.write(file.name, file.content);
        }
        auto picture = folder_cover(dir.path());
        // Asserts first, so a missing picture is never dereferenced below.
        ASSERT_EQ(picture.has_value(), c.chosen.has_value());
        if (!picture) continue;
        std::string data = read_file(dir / *c.chosen);
        // The bytes returned must be the whole file, and kind is always 3 (front cover); width and
        // height come from the header.
        EXPECT_EQ(*picture, (Picture{c.mime, std::vector<std::uint8_t>(data.begin(), data.end()), 3, c.width, c.height}));
    }
}

// A missing folder and an empty one both give an empty optional, not an exception.
TEST_F(FolderCover, MissingFolderGivesNothing) {
    TempDir dir;
    EXPECT_FALSE(folder_cover(dir / "gone"));
    EXPECT_FALSE(folder_cover(dir.path()));
}

}  // namespace
}  // namespace quillmere
