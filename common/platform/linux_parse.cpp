#include "common/platform/linux_parse.h"

#include <algorithm>

namespace quillmere::platform {

namespace {

// The kernel writes blanks, tabs, line feeds and backslashes in paths as "\ooo" (octal).
std::string unescape_octal(std::string_view field) {
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        auto octal = [&](std::size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
        if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    while (!line.empty()) {
        auto begin = line.find_first_not_of(' ');
        if (begin == std::string_view::npos) break;
        line.remove_prefix(begin);
        auto end = line.find(' ');
        fields.push_back(line.substr(0, end));
        if (end == std::string_view::npos) break;
        line.remove_prefix(end);
    }
    return fields;
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
    // "36 35 98:0 /root /mnt/point rw,noatime master:1 - tmpfs source rw,size=1024k": five fixed
    // fields, optional ones up to "-", then the file system type and the source.
    constexpr std::size_t mount_point_field = 4;
    constexpr std::size_t first_optional_field = 6;
    std::vector<MountEntry> mounts;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto fields = fields_of(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (fields.size() < first_optional_field) continue;
        auto dash = std::find(fields.begin() + first_optional_field, fields.end(), "-");
        if (dash == fields.end() || fields.end() - dash < 3) continue;
        mounts.push_back({unescape_octal(fields[mount_point_field]), unescape_octal(dash[1]), unescape_octal(dash[2])});
    }
    return mounts;
}

std::vector<RamDiskInfo> tmpfs_below(const std::vector<MountEntry>& mounts, const std::filesystem::path& base) {
    std::vector<RamDiskInfo> disks;
    for (const auto& mount : mounts) {
        if (mount.fs_type != "tmpfs" || mount.mount_point.parent_path() != base) continue;
        if (!mount.mount_point.has_filename()) continue;
        // A disk mounted twice at one place shows the later mount, the one in sight.
        auto same = std::find_if(disks.begin(), disks.end(),
                                 [&](const RamDiskInfo& d) { return d.mount_point == mount.mount_point; });
        if (same != disks.end())
            same->device = mount.source;
        else
            disks.push_back({mount.mount_point, mount.source});
    }
    return disks;
}

}  // namespace quillmere::platform
