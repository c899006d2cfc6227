// Pure parsers of what the operating system's memory tools print, kept apart from running them so
// they are tested on canned output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::platform {

struct MemoryInfo {
    std::uint64_t total = 0;      // installed memory, bytes
    std::uint64_t available = 0;  // free or freeable at once, bytes; never above total
};

// Assumed when the installed memory cannot be learned.
inline constexpr std::uint64_t fallback_total_bytes = std::uint64_t{16} << 30;
// macOS on Apple silicon; assumed when vm_stat does not state its page size.
inline constexpr std::uint64_t fallback_page_bytes = 16384;

// The output of "sysctl -n hw.memsize": a number of bytes, white space around it allowed.
std::uint64_t parse_memsize(std::string_view sysctl_output);

// Free, inactive, speculative and purgeable pages of "vm_stat" output, times its page size,
// capped at `total`. Missing or malformed lines count as 0.
std::uint64_t parse_vm_stat_available(std::string_view vm_stat_output, std::uint64_t total);

// MemTotal and MemAvailable of /proc/meminfo (in kB there).
MemoryInfo parse_meminfo(std::string_view meminfo);

// A RAM disk found on the system: where its volume is mounted, and the device the system's tools
// address it by ("/dev/disk4" on macOS, the mount's source on Linux).
struct RamDiskInfo {
    std::filesystem::path mount_point;
    std::string device;

    bool operator==(const RamDiskInfo&) const = default;
};

// The RAM disks in "hdiutil info" output, in its order: the sections (between lines of 48 "=")
// whose image path is a "ram://" one and that have a volume mounted below "/Volumes/". The device
// is the first word of the section's first "/dev/disk" line.
std::vector<RamDiskInfo> parse_hdiutil_info(std::string_view output);

}  // namespace quillmere::platform
