// Opening and making beneath a folder's descriptor: never through a link, never above the folder,
// by the kernel's own resolution and by the walk it falls back on alike.
#include "common/beneath.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "common/error.h"
#include "support/errors.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace quillmere {
namespace {

using testing::error_of;
using testing::ScopedLanguage;
using testing::TempDir;

// A root with a file two folders down, and beside it links that lead out, back in, and to a file.
class BeneathTest : public ::testing::Test {
protected:
    // The layout is root/a/b/file.flac and outside/file.flac, plus root/out as an absolute link to
    // outside, root/alias as a relative link to a, and root/a/link.flac as a link to the outside
    // file.
    void SetUp() override {
        dir.write("root/a/b/file.flac", "inside");
        dir.write("outside/file.flac", "outside");
        fs::create_directory_symlink(dir / "outside", dir / "root/out");
        // This link resolves inside the root, yet the cases still expect it to be refused.
        fs::create_directory_symlink("a", dir / "root/alias");
        fs::create_symlink(dir / "outside/file.flac", dir / "root/a/link.flac");
    }
    TempDir dir;
    // This member is declared after dir, so it is initialised only once dir exists.
    fs::path root = dir / "root";
};

using Opener = int (*)(int, const fs::path&, int, mode_t);

// Every case runs under both openers, so the kernel path and the fallback walk must agree.
TEST_F(BeneathTest, OpensBelowTheRootAndRefusesLinksAndWaysOut) {
    struct Case {
        const char* relative;
        int flags;
        int error;  // 0: opens
    };
    // An empty path with O_DIRECTORY opens the root itself, and any "..", even one that leads back
    // inside as in a/../a/b, yields EXDEV.
    const Case cases[] = {
        {"a/b/file.flac", O_RDONLY, 0},
        {"./a//b/file.flac", O_RDONLY, 0},
        {"a/b", O_RDONLY | O_DIRECTORY, 0},
        {"", O_RDONLY | O_DIRECTORY, 0},
        {"a/new.flac", O_WRONLY | O_CREAT | O_EXCL, 0},
        {"out/file.flac", O_RDONLY, ELOOP},
        {"alias/b/file.flac", O_RDONLY, ELOOP},
        {"a/link.flac", O_RDONLY, ELOOP},
        {"out/made.flac", O_WRONLY | O_CREAT, ELOOP},
        {"a/../a/b/file.flac", O_RDONLY, EXDEV},
        {"../outside/file.flac", O_RDONLY, EXDEV},
        {"/etc/hostname", O_RDONLY, EXDEV},
        {"a/missing.flac", O_RDONLY, ENOENT},
    };
    const std::pair<const char*, Opener> openers[] = {{"kernel", open_beneath}, {"walk", open_beneath_by_walk}};
    for (const auto& [how, opener] : openers) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(how) + ": " + c.relative);
            // Without this removal, the O_EXCL case would fail with EEXIST on the second opener's
            // pass.
            fs::remove(root / "a/new.flac");
            const Beneath beneath(root);
            // Reset so that the message printed on failure comes from this call.
            errno = 0;
            const Fd fd(opener(beneath.fd(), c.relative, c.flags, 0666));
            if (c.error == 0) {
                EXPECT_TRUE(fd) << std::strerror(errno);
            } else {
                EXPECT_FALSE(fd);
                // A link in a folder's place may read as "not a folder" on some systems.
                if (c.error == ELOOP) EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << std::strerror(errno);
                else EXPECT_EQ(errno, c.error) << std::strerror(errno);
            }
        }
    }
    // Checks that the O_CREAT case through the out link left nothing outside the root.
    EXPECT_FALSE(fs::exists(dir / "outside/made.flac"));
}

TEST_F(BeneathTest, MakesMissingFoldersOneByOneAndNamesALinkInTheWay) {
    ScopedLanguage english(Language::En);
    const Beneath beneath(root);
    std::vector<fs::path> made;
    // Only CD1 and Scans are missing, so only those two are reported, relative to the root and in
    // the order they were made.
    const Fd folder = beneath.make_folders("a/b/CD1/Scans", &made);
    EXPECT_EQ(made, (std::vector<fs::path>{"a/b/CD1", "a/b/CD1/Scans"}));
    EXPECT_TRUE(fs::is_directory(root / "a/b/CD1/Scans"));
    made.clear();
    beneath.make_folders("a/b", &made);
    EXPECT_TRUE(made.empty()) << "folders that are there are only opened";

    struct Case {
        const char* relative;
        std::string error;
    };
    // Each link refusal names the link's full path, and a file standing where a folder should be
    // yields the system's "Not a directory".
    const Case cases[] = {
        {"out/Album", (root / "out").string() + " is a link; Quillmere does not write through links"},
        {"alias/CD2", (root / "alias").string() + " is a link; Quillmere does not write through links"},
        {"a/b/file.flac/CD2", (root / "a/b/file.flac/CD2").string() + ": Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        EXPECT_EQ(error_of([&] { beneath.make_folders(c.relative); }), c.error);
    }
    EXPECT_FALSE(fs::exists(dir / "outside/Album"));
    // The alias is refused before anything is made, so no CD2 appears under a either.
    EXPECT_FALSE(fs::exists(root / "a/CD2"));

    // The result drops "." and the trailing slash.
    EXPECT_EQ(beneath.relative(root / "a/./b/"), fs::path("a/b"));
    EXPECT_EQ(beneath.relative(root, true), fs::path());
    // The root itself fails without the second argument, as do paths that climb out through ".."
    // and paths beside the root.
    for (const fs::path& outside : {root, root / "../outside/x", dir / "outside/x"})
        EXPECT_EQ(error_of([&] { beneath.relative(outside); }),
                  outside.string() + " does not lie in " + root.string()) << outside;
}

}  // namespace
}  // namespace quillmere
