// Pure readers of what Linux states about its mounts, kept apart from reading them so they are
// tested on canned text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/mac_parse.h"

namespace quillmere::platform {

// One line of /proc/self/mountinfo.
struct MountEntry {
    std::filesystem::path mount_point;  // escapes undone: "Music\040RAM" is "Music RAM"
    std::string fs_type;
    std::string source;
};

// The mounts of a mountinfo text (see proc(5)), in its order; lines that do not have the fields
// are passed over.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// The tmpfs mounts directly below `base` (the base itself is not one), each mount point once, as
// RAM disks whose device is the mount's source.
std::vector<RamDiskInfo> tmpfs_below(const std::vector<MountEntry>& mounts, const std::filesystem::path& base);

}  // namespace quillmere::platform
