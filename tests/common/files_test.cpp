// Copying a tree: a copy that is stopped or fails on its way leaves nothing partial behind, never
// writes through a link beneath its destination's folder, and copies what tree_size counts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/cancelled.h"
#include "common/error.h"
#include "common/files.h"
#include "common/lang.h"
#include "support/errors.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace quillmere {
namespace {

using testing::error_of;
using testing::ScopedLanguage;
using testing::TempDir;

// Counts regular files at any depth below folder. Folders don't count, and links to folders are
// not entered, because the iterator does not follow them by default.
std::size_t files_below(const fs::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) ++count;
    return count;
}

TEST(CopyTree, AStoppedCopyLeavesNoPartialFile) {
    TempDir dir;
    // Two blocks of 4 MiB and a bit: the report is heard while the file is half copied.
    dir.write("from/Album/01.flac", std::string((9u << 20) + 5, 'x'));
    dir.write("from/Album/cover.jpg", "picture");
    std::uint64_t copied = 0;
    // The callback gets the running byte count. Throwing Cancelled from it once more than 4 MiB
    // (4194304 bytes) is done stops copy_tree in the middle of 01.flac, and EXPECT_THROW checks
    // that Cancelled itself comes out.
    EXPECT_THROW(copy_tree(dir / "from", dir / "to", copied,
                           [](std::uint64_t done) {
                               if (done > (4u << 20)) throw Cancelled();
                           }),
                 Cancelled);
    EXPECT_GT(copied, 4u << 20) << "the copy was stopped on its way";
    // Only regular files are counted, so folders the copy may have made do not matter, but a
    // temporary or a half-written 01.flac would.
    EXPECT_EQ(files_below(dir / "to"), 0u) << "no temporary and no part of the file is left";

    copied = 0;
    copy_tree(dir / "from", dir / "to", copied, {});
    // (9 << 20) + 5 is 9437189 bytes: the whole file, not a part left over from the stopped run.
    EXPECT_EQ(fs::file_size(dir / "to/Album/01.flac"), (9u << 20) + 5);
    EXPECT_EQ(files_below(dir / "to"), 2u);
}

// Everything below `folder` as relative paths, sorted.
std::vector<std::string> entries_below(const fs::path& folder) {
    std::vector<std::string> found;
    // Folders and links are listed as well as files, but links to folders are not entered, so a
    // link copied as a link would show up by its own name.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        found.push_back(entry.path().lexically_relative(folder).string());
    std::sort(found.begin(), found.end());
    return found;
}

TEST(CopyTree, NeverWritesThroughALinkBeneathItsRoot) {
    // Fixes the message language so the error text below can be compared word for word.
    ScopedLanguage english(Language::En);
    struct Case {
        const char* name;
        const char* link;  // below "to", leading to "outside"
        const char* from;  // below "from"
        const char* to;    // below "to"
    };
    const Case cases[] = {
        {"the album's folder", "Album", "Album", "Album"},
        {"a folder on the way", "Artist", "Album", "Artist/Album"},
        {"a folder inside the album", "Album/CD1", "Album", "Album"},
        {"the file's own name", "Album/01.flac", "Album/01.flac", "Album/01.flac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("from/Album/CD1/01.flac", "track");
        dir.write("from/Album/01.flac", "track");
        dir.write("outside/keep", "x");
        // Makes the link's parent first: for Album/CD1 that is to/Album, and for Artist it is to
        // itself.
        fs::create_directories((dir / "to" / c.link).parent_path());
        fs::create_directory_symlink(dir / "outside", dir / "to" / c.link);
        std::uint64_t copied = 0;
        // The third argument is the root under which no link may be crossed. The error names the
        // link itself in every case: the destination (Album), a folder on the way to it (Artist),
        // one met only while copying inside (Album/CD1), or the file's own name.
        EXPECT_EQ(error_of([&] { copy_tree(dir / "from" / c.from, dir / "to" / c.to, dir / "to", copied); }),
                  (dir / "to" / c.link).string() + " is a link; Quillmere does not write through links");
        // outside still holds only keep, so nothing went through the link.
        EXPECT_EQ(entries_below(dir / "outside"), std::vector<std::string>{"keep"});
    }
    TempDir dir;
    dir.write("from/01.flac", "track");
    fs::create_directories(dir / "to");
    std::uint64_t copied = 0;
    EXPECT_EQ(error_of([&] { copy_tree(dir / "from/01.flac", dir / "elsewhere/01.flac", dir / "to", copied); }),
              (dir / "elsewhere/01.flac").string() + " does not lie in " + (dir / "to").string());
}

TEST(CopyTree, PassesOverLinksToFoldersAndCopiesWhatTreeSizeCounts) {
    TempDir dir;
    dir.write("from/Album/01.flac", std::string(1000, 'x'));
    dir.write("from/Album/CD2/02.flac", std::string(200, 'x'));
    dir.write("from/Album/.hidden.flac", std::string(5, 'x'));
    dir.write("shared/bonus.flac", std::string(30, 'x'));
    dir.write("shared/Folder/far.flac", std::string(7000, 'x'));
    fs::create_directory_symlink(".", dir / "from/Album/loop");
    fs::create_directory_symlink("..", dir / "from/Album/CD2/up");
    // A folder link leading out of the tree: its 7000 bytes must be neither counted nor copied.
    fs::create_directory_symlink(dir / "shared/Folder", dir / "from/Album/far");
    // A link to a file is followed, so its 30 bytes count and it arrives as a regular file.
    fs::create_symlink(dir / "shared/bonus.flac", dir / "from/Album/bonus.flac");
    fs::create_symlink(dir / "nowhere", dir / "from/Album/dangling.flac");
    // A FIFO is passed over. Opening it for reading would wait for a writer.
    ASSERT_EQ(::mkfifo((dir / "from/Album/pipe.flac").c_str(), 0600), 0);

    // 1000 + 200 + 30 = 1230, from 01.flac, CD2/02.flac and the linked bonus.flac. The hidden
    // 5-byte file, the folder links, the dangling link and the FIFO add nothing.
    EXPECT_EQ(tree_size(dir / "from/Album"), 1230u);
    fs::create_directories(dir / "to");
    std::uint64_t copied = 0;
    copy_tree(dir / "from/Album", dir / "to/Album", dir / "to", copied);
    EXPECT_EQ(copied, 1230u) << "the copy and the count agree";
    EXPECT_EQ(entries_below(dir / "to"),
              (std::vector<std::string>{"Album", "Album/01.flac", "Album/CD2", "Album/CD2/02.flac", "Album/bonus.flac"}));
    EXPECT_FALSE(fs::is_symlink(dir / "to/Album/bonus.flac"));

    // A folder named itself is followed, as the user chose it; a copy into the root itself works.
    fs::create_directory_symlink(dir / "from/Album", dir / "named");
    EXPECT_EQ(tree_size(dir / "named"), 1230u);
    copied = 0;
    fs::create_directories(dir / "flat");
    // Destination and root are the same folder, and the source is a link, so Album's content lands
    // directly in flat.
    copy_tree(dir / "named", dir / "flat", dir / "flat", copied, {});
    EXPECT_EQ(copied, 1230u);
    EXPECT_TRUE(fs::exists(dir / "flat/CD2/02.flac"));
}

}  // namespace
}  // namespace quillmere
