// Copying a tree: a copy that is stopped or fails on its way leaves nothing partial behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/cancelled.h"
#include "common/error.h"
#include "common/files.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace quillmere {
namespace {

using testing::TempDir;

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
    EXPECT_THROW(copy_tree(dir / "from", dir / "to", copied,
                           [](std::uint64_t done) {
                               if (done > (4u << 20)) throw Cancelled();
                           }),
                 Cancelled);
    EXPECT_GT(copied, 4u << 20) << "the copy was stopped on its way";
    EXPECT_EQ(files_below(dir / "to"), 0u) << "no temporary and no part of the file is left";

    copied = 0;
    copy_tree(dir / "from", dir / "to", copied, {});
    EXPECT_EQ(fs::file_size(dir / "to/Album/01.flac"), (9u << 20) + 5);
    EXPECT_EQ(files_below(dir / "to"), 2u);
}

}  // namespace
}  // namespace quillmere
