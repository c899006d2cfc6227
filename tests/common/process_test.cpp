/*
 * Exercises process launching and file writes. run_process starts a program directly with its
 * arguments and collects the exit code, stdout and stderr. spawn_detached passes extra environment
 * to a child it does not wait for. write_file_atomically and write_probe replace or test a file
 * without leaving temporaries or following a link at their names.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>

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
    // The exit code is reported even when the program fails, and the two streams are kept apart.
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.out, "out");
    EXPECT_EQ(result.err, "err");

    // Large output on both streams does not dead-lock the reader.
    result = run_process("/bin/sh", {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
    // 300000 bytes on each stream is far more than a pipe typically buffers, so both streams must
    // be drained while the child runs.
    EXPECT_EQ(result.out.size(), 300000u);
    EXPECT_EQ(result.err.size(), 300000u);

    try {
        run_process("/no/such/program", {});
        FAIL() << "a missing program must fail";
    } catch (const Error& e) {
        // The message names the program and gives the system's error text.
        EXPECT_EQ(error_text(e), "cannot start /no/such/program: No such file or directory");
    }
}

TEST(Process, DetachedChildGetsItsEnvironment) {
    testing::TempDir dir;
    auto fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // With -c, the word sh becomes $0 and the FIFO path becomes $1 for the script. The third
    // argument sets QUILLMERE_SERVER in the child's environment.
    spawn_detached("/bin/sh", {"-c", "printf %s \"$QUILLMERE_SERVER\" > \"$1\"", "sh", fifo.string()},
                   {{"QUILLMERE_SERVER", "1"}});
    // Opening the reading end waits for the child to open the writing end.
    EXPECT_EQ(testing::read_file(fifo), "1");
    // Failing to start throws, even though the child is not waited for.
    EXPECT_THROW(spawn_detached("/no/such/program", {}), Error);
}

// The names in `folder`, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Files, AtomicWriteReplacesWholeOrNotAtAll) {
    testing::TempDir dir;
    auto file = dir / "setup.json";
    // A false error code means success.
    EXPECT_FALSE(write_file_atomically(file, "one"));
    EXPECT_EQ(testing::read_file(file), "one");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_FALSE(write_file_atomically(file, "two"));
    EXPECT_EQ(testing::read_file(file), "two");
    // The 0640 mode set on the file survives its replacement by new content.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
        << "the file keeps its permission bits";
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"setup.json"}) << "no temporary file is left";

    // A link planted where an older version put its temporary file is not written through.
    auto victim = dir.write("victim", "precious");
    // setup.json.part is a link to victim. The write still succeeds, victim keeps its content, and
    // setup.json ends up a regular file rather than a link.
    fs::create_symlink(victim, dir / "setup.json.part");
    EXPECT_FALSE(write_file_atomically(file, "three"));
    EXPECT_EQ(testing::read_file(victim), "precious");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));

    auto ec = write_file_atomically(dir / "missing/setup.json", "x");
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    fs::create_directories(dir / "folder");
    // A folder in the target's place makes the write fail with an error.
    ec = write_file_atomically(dir / "folder", "x");
    EXPECT_TRUE(ec);
    // setup.json.part is the planted link, which is still there. The failed writes added nothing.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder", "setup.json", "setup.json.part", "victim"}))
        << "a failed write leaves no temporary behind";
}

TEST(Files, WriteProbeLeavesNothingAndFollowsNoLink) {
    testing::TempDir dir;
    auto victim = dir.write("victim", "precious");
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        bool writable;
    };
    const Case cases[] = {
        {"empty folder", [](const fs::path&) {}, true},
        {"stale probe file", [](const fs::path& f) { std::ofstream(f / ".probe") << "old"; }, true},
        {"link to a file elsewhere", [&](const fs::path& f) { fs::create_symlink(victim, f / ".probe"); }, true},
        {"dangling link", [&](const fs::path& f) { fs::create_symlink(dir / "nowhere", f / ".probe"); }, true},
        {"folder under the name", [](const fs::path& f) { fs::create_directories(f / ".probe/x"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto folder = dir / c.name;
        fs::create_directories(folder);
        c.plant(folder);
        // write_probe returns an error code, which is empty when the folder took the probe.
        EXPECT_EQ(!write_probe(folder, ".probe", "ok"), c.writable);
        if (c.writable) {
            // A successful probe leaves the folder empty, which removes even a stale file or a
            // planted link under the probe's name.
            EXPECT_TRUE(fs::is_empty(folder));
        }
        EXPECT_EQ(testing::read_file(victim), "precious");
        // The dangling link's target was not created, so the probe did not write through it.
        EXPECT_FALSE(fs::exists(dir / "nowhere"));
    }
    EXPECT_EQ(write_probe(dir / "missing", ".probe", "ok"), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace quillmere
