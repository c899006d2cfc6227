/*
 * Tests the macOS memory and RAM disk parsers on captured tool output, and the Linux meminfo
 * reader. parse_memsize and parse_vm_stat_available turn sysctl and vm_stat text into bytes, and
 * parse_hdiutil_info finds mounted RAM disks. The MacMemory fixture writes small shell scripts
 * that print fixed output in place of sysctl and vm_stat, so MacPlatform::memory() runs end to
 * end. Unreadable or missing input falls back to a total of 16 GiB and nothing available.
 */
#include "common/platform/mac_parse.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "common/platform/platform.h"
#include "tests/support/temp_dir.h"

namespace quillmere::platform {

// Lets gtest print a RamDiskInfo in failure messages as its mount point and device.
void PrintTo(const RamDiskInfo& disk, std::ostream* out) { *out << disk.mount_point << " on " << disk.device; }

namespace {

// One GiB, 1073741824 bytes. 16 * gib is the fallback total.
constexpr std::uint64_t gib = std::uint64_t{1} << 30;

// As macOS prints it: counts with a trailing full stop, other keys in between.
const std::string vm_stat_sample =
    "Mach Virtual Memory Statistics: (page size of 16384 bytes)\n"
    "Pages free:                               1000.\n"
    "Pages active:                           250000.\n"
    "Pages inactive:                           2000.\n"
    "Pages speculative:                         500.\n"
    "Pages throttled:                             0.\n"
    "Pages wired down:                       120000.\n"
    "Pages purgeable:                             0.\n"
    "\"Translation faults\":                123456789.\n"
    "Pages purged:                            77777.\n";

TEST(ParseMemsize, ReadsTheTrimmedNumberOrAssumes16GiB) {
    struct Case {
        const char* output;
        std::uint64_t total;
    };
    // A leading plus and surrounding white space, \r included, are accepted. Empty text, a minus
    // sign, other words and a value beyond 64 bits all fall back to 16 GiB (17179869184).
    const Case cases[] = {
        {"17179869184\n", 17179869184u}, {"  +34359738368 \r\n", 34359738368u}, {"", 16 * gib},
        {"unknown oid 'hw.memsize'\n", 16 * gib}, {"-8\n", 16 * gib},        {"99999999999999999999", 16 * gib},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(parse_memsize(c.output), c.total);
    }
}

TEST(ParseVmStat, AddsFreeInactiveSpeculativeAndPurgeablePages) {
    struct Case {
        const char* name;
        std::string output;
        std::uint64_t total;
        std::uint64_t available;
    };
    // In the sample, free 1000 + inactive 2000 + speculative 500 + purgeable 0 = 3500 pages of
    // 16384 bytes, which is 57344000; the active, wired and other lines are ignored. The other
    // cases show the cap at the total, the 16 KiB default page size, and that only the first line
    // gives the page size. They also show that the first of two equal keys wins: 5 pages of 1000
    // bytes give 5000, not 705000.
    const Case cases[] = {
        {"sample", vm_stat_sample, 16 * gib, 57344000},
        {"capped at the installed memory", vm_stat_sample, 50000000, 50000000},
        {"4 KiB pages",
         "Mach Virtual Memory Statistics: (page size of 4096 bytes)\nPages free: 10.\nPages inactive: 20.\n", 16 * gib,
         4096 * 30},
        {"no page size: 16 KiB assumed", "Mach Virtual Memory Statistics:\nPages free: 2.\n", 16 * gib, 32768},
        {"page size only counts in the first line", "header\n(page size of 4096 bytes)\nPages free: 1.\n", 16 * gib,
         16384},
        {"an unparsable count adds nothing", "x (page size of 4096 bytes)\nPages free: lots.\nPages inactive: 3.\n",
         16 * gib, 4096 * 3},
        {"the first of two lines counts", "x (page size of 1000 bytes)\nPages free: 5.\nPages free: 700.\n", 16 * gib,
         5000},
        {"carriage returns", "x (page size of 1000 bytes)\r\nPages free: 5.\r\nPages purgeable: 6.\r\n", 16 * gib,
         11000},
        {"text after a second colon is ignored", "x (page size of 10 bytes)\nPages free: 7.: 99\n", 16 * gib, 70},
        {"no output: nothing available", "", 16 * gib, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_vm_stat_available(c.output, c.total), c.available);
    }
}

TEST(ParseMeminfo, ReadsTotalAndAvailableInKibibytes) {
    struct Case {
        const char* name;
        const char* text;
        MemoryInfo info;
    };
    // Values are in KiB and are multiplied by 1024. A missing MemAvailable gives 0, one larger
    // than MemTotal is cut to MemTotal, and empty text gives 16 GiB and 0.
    const Case cases[] = {
        {"usual", "MemTotal:       16314720 kB\nMemFree:         1000 kB\nMemAvailable:   12000000 kB\n",
         {16314720ull * 1024, 12000000ull * 1024}},
        {"no MemAvailable", "MemTotal:       1024 kB\n", {1024ull * 1024, 0}},
        {"MemAvailable capped", "MemTotal: 1 kB\nMemAvailable: 2 kB\n", {1024, 1024}},
        {"nothing readable", "", {16 * gib, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = parse_meminfo(c.text);
        EXPECT_EQ(info.total, c.info.total);
        EXPECT_EQ(info.available, c.info.available);
    }
}

// "hdiutil info" with two RAM disks (one of them formatted with a name holding a blank) and an
// ordinary disk image between them, as macOS prints it: tab-separated device lines, the APFS
// container of a RAM disk listed after its raw device.
const std::string hdiutil_info_sample =
    "framework       : 671.100.2\n"
    "driver          : 671.100.2\n"
    "================================================\n"
    "image-path      : ram://16777216\n"
    "shadow-path     : <none>\n"
    "image-type      : read/write\n"
    "blockcount      : 16777216\n"
    "blocksize       : 512\n"
    "removable       : TRUE\n"
    "process ID      : 1204\n"
    "/dev/disk4\t                               \t\n"
    "/dev/disk5\tEF57347C-0000-11AA-AA11-0030654\t\n"
    "/dev/disk5s1\t41504653-0000-11AA-AA11-0030654\t/Volumes/RAM\n"
    "================================================\n"
    "image-path      : /Users/ingrid/Downloads/Data.dmg\n"
    "image-alias     : /Users/ingrid/Downloads/Data.dmg\n"
    "shadow-path     : <none>\n"
    "image-type      : UDIF read-only compressed (zlib)\n"
    "/dev/disk6\tGUID_partition_scheme\t\n"
    "/dev/disk6s1\tApple_HFS\t/Volumes/Data\n"
    "================================================\n"
    "image-path      : ram://4194304\n"
    "image-type      : read/write\n"
    "/dev/disk7\t                               \t\n"
    "/dev/disk8\tEF57347C-0000-11AA-AA11-0030654\t\n"
    "/dev/disk8s1\t41504653-0000-11AA-AA11-0030654\t/Volumes/Music RAM\n";

TEST(ParseHdiutilInfo, ListsMountedRamDisksWithTheirFirstDevice) {
    struct Case {
        const char* name;
        std::string output;
        std::vector<RamDiskInfo> disks;
    };
    // A section separator is exactly 48 equals signs; 47 do not end a section.
    const std::string sep(48, '=');
    const Case cases[] = {
        {"two RAM disks and a disk image", hdiutil_info_sample,
         {{"/Volumes/RAM", "/dev/disk4"}, {"/Volumes/Music RAM", "/dev/disk7"}}},
        {"attached without a volume: not listed",
         sep + "\nimage-path      : ram://2097152\n/dev/disk9\t                               \t\n", {}},
        {"a blank before the mount point, white space after it",
         sep + "\nimage-path : ram://8\n/dev/disk3 Apple_HFS /Volumes/Scratch Disk  \r\n",
         {{"/Volumes/Scratch Disk", "/dev/disk3"}}},
        {"a mount point without a blank or tab before it does not count",
         sep + "\nimage-path : ram://8\n/dev/disk3s1/Volumes/X\n", {}},
        {"a separator of 47 characters does not end the section",
         sep + "\nimage-path : ram://8\n" + std::string(47, '=') + "\n/dev/disk3\t\t/Volumes/A\n",
         {{"/Volumes/A", "/dev/disk3"}}},
        {"no output", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_hdiutil_info(c.output), c.disks);
    }
}

// The macOS side driven by stand-in tools: scripts that print what the real ones would.
class MacMemory : public ::testing::Test {
protected:
    // Writes a shell script into the fixture's folder. owner_all replaces the mode with read,
    // write and execute for the owner only, which is enough to run it.
    std::filesystem::path tool(const std::string& name, const std::string& body) {
        auto path = dir_.write(name, "#!/bin/sh\n" + body);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }
    quillmere::testing::TempDir dir_;
};

TEST_F(MacMemory, AsksSysctlAndVmStat) {
    // Prints 8 GiB only for the exact arguments -n hw.memsize and always exits 1, so a nonzero
    // status must not cause the output to be discarded.
    auto sysctl = tool("sysctl", "[ \"$1 $2\" = \"-n hw.memsize\" ] && echo 8589934592\nexit 1\n");
    // A quoted here-document prints the sample unchanged, with no expansion.
    auto vm_stat = tool("vm_stat", "cat <<'END'\n" + vm_stat_sample + "END\n");
    auto missing = dir_ / "no-such-tool";
    // printf turns \377 into the single byte 0xFF, which makes the whole output invalid UTF-8
    // ahead of the number.
    auto bad_utf8 = tool("bad", "printf '\\377 17179869184'\n");
    struct Case {
        const char* name;
        std::filesystem::path sysctl, vm_stat;
        MemoryInfo info;
    };
    // vm_stat's 57344000 stays under 8 GiB, so no cap applies. A missing tool reads as no output.
    const Case cases[] = {
        {"both tools (the exit status is not looked at)", sysctl, vm_stat, {8 * gib, 57344000}},
        {"sysctl missing", missing, vm_stat, {16 * gib, 57344000}},
        {"vm_stat missing", sysctl, missing, {8 * gib, 0}},
        {"output that is not UTF-8 counts as empty", bad_utf8, missing, {16 * gib, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MacTools tools;
        tools.sysctl = c.sysctl;
        tools.vm_stat = c.vm_stat;
        auto info = MacPlatform(tools).memory();
        EXPECT_EQ(info.total, c.info.total);
        EXPECT_EQ(info.available, c.info.available);
    }
}

TEST(LinuxMemory, ReadsItsMeminfoFile) {
    quillmere::testing::TempDir dir;
    LinuxTools tools;
    tools.meminfo = dir.write("meminfo", "MemTotal: 2048 kB\nMemAvailable: 1024 kB\n");
    auto info = LinuxPlatform(tools).memory();
    EXPECT_EQ(info.total, 2048u * 1024);
    EXPECT_EQ(info.available, 1024u * 1024);

    // A missing file gives the same fallback as empty text: 16 GiB and nothing available.
    tools.meminfo = dir / "missing";
    info = LinuxPlatform(tools).memory();
    EXPECT_EQ(info.total, 16 * gib);
    EXPECT_EQ(info.available, 0u);
}

}  // namespace
}  // namespace quillmere::platform
