#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/error.h"
#include "common/files.h"
#include "common/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace quillmere {
namespace {

TEST(Process, RunsWithoutAShellAndCapturesBothStreams) {
    // The argument reaches the program as one word: no shell splits or expands it.
    auto result = run_process("/bin/echo", {"a b; $(false) *"});
    EXPECT_TRUE(result.success());
    EXPECT_EQ(result.out, "a b; $(false) *\n");

    result = run_process("/bin/sh", {"-c", "printf out; printf err >&2; exit 3"});
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.out, "out");
    EXPECT_EQ(result.err, "err");

    // Large output on both streams does not dead-lock the reader.
    result = run_process("/bin/sh", {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
    EXPECT_EQ(result.out.size(), 300000u);
    EXPECT_EQ(result.err.size(), 300000u);

    try {
        run_process("/no/such/program", {});
        FAIL() << "a missing program must fail";
    } catch (const Error& e) {
        EXPECT_EQ(error_text(e), "cannot start /no/such/program: No such file or directory");
    }
}

TEST(Process, DetachedChildGetsItsEnvironment) {
    testing::TempDir dir;
    auto fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    spawn_detached("/bin/sh", {"-c", "printf %s \"$QUILLMERE_SERVER\" > \"$1\"", "sh", fifo.string()},
                   {{"QUILLMERE_SERVER", "1"}});
    // Opening the reading end waits for the child to open the writing end.
    EXPECT_EQ(testing::read_file(fifo), "1");
    EXPECT_THROW(spawn_detached("/no/such/program", {}), Error);
}

TEST(Files, AtomicWriteReplacesWholeOrNotAtAll) {
    testing::TempDir dir;
    auto file = dir / "setup.json";
    EXPECT_FALSE(write_file_atomically(file, "one"));
    EXPECT_EQ(testing::read_file(file), "one");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_FALSE(write_file_atomically(file, "two"));
    EXPECT_EQ(testing::read_file(file), "two");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
        << "the file keeps its permission bits";
    EXPECT_FALSE(fs::exists(dir / "setup.json.part"));

    auto ec = write_file_atomically(dir / "missing/setup.json", "x");
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    fs::create_directories(dir / "folder");
    ec = write_file_atomically(dir / "folder", "x");
    EXPECT_TRUE(ec);
    EXPECT_FALSE(fs::exists(dir / "folder.part")) << "a failed write leaves no temporary behind";
}

}  // namespace
}  // namespace quillmere
