#include "common/platform/linux_parse.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "common/platform/platform.h"
#include "tests/support/temp_dir.h"

namespace quillmere::platform {

void PrintTo(const RamDiskInfo& disk, std::ostream* out) { *out << disk.mount_point << " on " << disk.device; }

namespace {

// Lines as Linux writes them: optional fields before "-", blanks in paths as "\040".
const std::string mountinfo_sample =
    "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw,errors=remount-ro\n"
    "25 22 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
    "30 22 0:26 / /mnt/RAM rw,nosuid,nodev,relatime shared:5 - tmpfs quillmere rw,size=1048576k,mode=755\n"
    "31 22 0:27 / /mnt/Music\\040RAM rw,relatime - tmpfs quillmere rw,size=8388608k\n"
    "32 22 0:28 / /mnt/usb rw,relatime shared:7 master:2 - vfat /dev/sdb1 rw\n"
    "33 22 0:29 / /mnt/deep/er rw,relatime - tmpfs other rw\n"
    "34 22 0:30 / /mnt rw,relatime - tmpfs base rw\n"
    "35 30 0:31 / /mnt/RAM rw,relatime - tmpfs stacked rw\n"
    "36 22 0:32 / /mntx/y rw,relatime - tmpfs other rw\n"
    "not a mount line\n"
    "37 22 0:33 / /mnt/cut rw,relatime shared:9\n";

TEST(ParseMountinfo, ReadsMountPointTypeAndSource) {
    auto mounts = parse_mountinfo(mountinfo_sample);
    ASSERT_EQ(mounts.size(), 9u) << "the two lines without the fields are passed over";
    EXPECT_EQ(mounts[0].mount_point, "/");
    EXPECT_EQ(mounts[0].fs_type, "ext4");
    EXPECT_EQ(mounts[0].source, "/dev/nvme0n1p2");
    EXPECT_EQ(mounts[3].mount_point, "/mnt/Music RAM");
    EXPECT_EQ(mounts[4].fs_type, "vfat") << "two optional fields";
    EXPECT_EQ(mounts[4].source, "/dev/sdb1");

    struct Case {
        const char* field;
        const char* path;
    };
    const Case escapes[] = {
        {"/mnt/a\\011b", "/mnt/a\tb"},
        {"/mnt/a\\012b", "/mnt/a\nb"},
        {"/mnt/a\\134b", "/mnt/a\\b"},
        {"/mnt/a\\04", "/mnt/a\\04"},     // too short to be an escape
        {"/mnt/a\\049", "/mnt/a\\049"},   // 9 is no octal digit
    };
    for (const auto& c : escapes) {
        SCOPED_TRACE(c.field);
        auto one = parse_mountinfo(std::string("1 1 0:1 / ") + c.field + " rw - tmpfs x rw\n");
        ASSERT_EQ(one.size(), 1u);
        EXPECT_EQ(one[0].mount_point, c.path);
    }
}

TEST(TmpfsBelow, ListsTmpfsMountsDirectlyBelowTheBaseOnce) {
    auto disks = tmpfs_below(parse_mountinfo(mountinfo_sample), "/mnt");
    // Not the base itself, nor deeper mounts, nor other file systems, nor a look-alike prefix;
    // the stacked mount at /mnt/RAM is the one in sight.
    EXPECT_EQ(disks, (std::vector<RamDiskInfo>{{"/mnt/RAM", "stacked"}, {"/mnt/Music RAM", "quillmere"}}));
    EXPECT_TRUE(tmpfs_below(parse_mountinfo(mountinfo_sample), "/srv").empty());
}

// The base may be given with a trailing separator, "..", or through a link; mount points are
// named and found as the mount table writes them all the same.
TEST(LinuxRamDisks, BaseIsTakenAsTheMountTableWritesIt) {
    quillmere::testing::TempDir dir;
    const auto base = std::filesystem::canonical(dir.path()) / "base";
    std::filesystem::create_directory(base);
    std::filesystem::create_directory_symlink(base, dir / "link");
    LinuxTools tools;
    tools.mountinfo = dir.write("mountinfo", "30 22 0:26 / " + (base / "RAM").string() + " rw - tmpfs quillmere rw\n" +
                                                 "31 22 0:27 / " + (base / "Other").string() + " rw - ext4 sda rw\n");
    const std::string bases[] = {base.string(), base.string() + "/", (base / "../base").string(),
                                 (dir / "link").string()};
    for (const auto& given : bases) {
        SCOPED_TRACE(given);
        tools.ramdisk_base = given;
        LinuxPlatform system(tools);
        EXPECT_EQ(system.ram_disk_mount_point("RAM"), base / "RAM");
        EXPECT_EQ(system.ram_disks(), (std::vector<RamDiskInfo>{{base / "RAM", "quillmere"}}));
        EXPECT_STREQ(system.name(), "linux");
    }
}

}  // namespace
}  // namespace quillmere::platform
