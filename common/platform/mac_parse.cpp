/*
 * Turns what memory and disk-image tools print into byte counts and RAM-disk records. A line
 * walker that stops when its callback returns false feeds small lookups of one key each. The
 * public parsers combine these lookups, adding and multiplying with saturation so huge values stop
 * at the 64-bit maximum, and fall back to fixed defaults where the text gives nothing usable.
 */
#include "common/platform/mac_parse.h"

#include <algorithm>
#include <array>

#include "common/text.h"

namespace quillmere::platform {

namespace {

// The lines of `text` without their "\n" or "\r\n" ending.
template <typename F>
void for_each_line(std::string_view text, F f) {
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        // A trailing carriage return is cut so that text with "\r\n" endings matches the same
        // keys.
        if (line.ends_with('\r')) line.remove_suffix(1);
        // The callback returns false to stop the walk, which the single-key lookups do after their
        // first match.
        if (!f(line)) return;
        if (end == std::string_view::npos) return;
        text.remove_prefix(end + 1);
    }
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    // The product is formed in 128 bits, so an overflow is seen and clamped instead of wrapping.
    const auto wide = static_cast<unsigned __int128>(a) * b;
    return wide > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(wide);
}

// Lines look like "Pages free:                               12345."
std::uint64_t vm_stat_count(std::string_view output, std::string_view key) {
    std::uint64_t count = 0;
    for_each_line(output, [&](std::string_view line) {
        if (!line.starts_with(key)) return true;
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            auto value = line.substr(colon + 1);
            // A second colon, if any, ends the value; trailing periods are then stripped, so
            // "12345." reads as 12345.
            value = value.substr(0, value.find(':'));
            value = trim(value);
            while (value.ends_with('.')) value.remove_suffix(1);
            count = parse_decimal(value).value_or(0);
        }
        // A key line without a colon or with an unreadable number still ends the search, leaving
        // 0.
        return false;  // only the first line with the key counts
    });
    return count;
}

// "Mach Virtual Memory Statistics: (page size of 16384 bytes)"
std::uint64_t vm_stat_page_size(std::string_view output) {
    std::uint64_t page = fallback_page_bytes;
    for_each_line(output, [&](std::string_view first) {
        constexpr std::string_view marker = "page size of ";
        auto at = first.find(marker);
        // Every path returns false, so only the first line is ever examined; without the marker
        // there the fallback page size stays.
        if (at == std::string_view::npos) return false;
        auto rest = first.substr(at + marker.size());
        auto begin = rest.find_first_not_of(" \t\v\f\r");
        if (begin == std::string_view::npos) return false;
        rest = rest.substr(begin);
        if (auto number = parse_decimal(rest.substr(0, rest.find_first_of(" \t\v\f\r")))) page = *number;
        return false;
    });
    return page;
}

// "MemTotal:       16314720 kB"
std::optional<std::uint64_t> meminfo_bytes(std::string_view text, std::string_view key) {
    std::optional<std::uint64_t> bytes;
    for_each_line(text, [&](std::string_view line) {
        // The key must be followed directly by a colon, so "MemTotal" does not match a longer name
        // that starts with it.
        if (!line.starts_with(key) || line.size() == key.size() || line[key.size()] != ':') return true;
        auto value = trim(line.substr(key.size() + 1));
        std::uint64_t unit = 1;
        if (value.ends_with("kB")) {
            value = trim(value.substr(0, value.size() - 2));
            unit = 1024;
        }
        // "MemTotal:  16314720 kB" gives 16314720 × 1024 = 16706273280 bytes.
        if (auto number = parse_decimal(value)) bytes = saturating_mul(*number, unit);
        return false;
    });
    return bytes;
}

// One section of "hdiutil info" output: the lines between two separator lines.
std::optional<RamDiskInfo> hdiutil_ram_disk(const std::vector<std::string_view>& section) {
    bool ram = false;
    std::vector<std::string_view> devices;
    for (auto line : section) {
        if (line.starts_with("image-path") && line.find("ram://") != std::string_view::npos) ram = true;
        if (line.starts_with("/dev/disk")) devices.push_back(line);
    }
    if (!ram || devices.empty()) return std::nullopt;
    // Columns are tab-separated; a volume name may hold blanks, so the mount point is the rest of
    // the line from where it begins.
    for (auto line : devices) {
        auto at = line.find("\t/Volumes/");
        if (at == std::string_view::npos) at = line.find(" /Volumes/");
        if (at == std::string_view::npos) continue;
        // The device comes from the section's first /dev/disk line even when the mount point sits
        // on a later one.
        auto first = devices.front();
        auto device = first.substr(0, first.find_first_of(" \t"));
        return RamDiskInfo{std::string(trim(line.substr(at))), std::string(device)};
    }
    return std::nullopt;
}

}  // namespace

std::vector<RamDiskInfo> parse_hdiutil_info(std::string_view output) {
    const std::string separator(48, '=');
    std::vector<RamDiskInfo> disks;
    std::vector<std::string_view> section;
    auto close_section = [&] {
        if (auto disk = hdiutil_ram_disk(section)) disks.push_back(std::move(*disk));
        section.clear();
    };
    for_each_line(output, [&](std::string_view line) {
        if (line == separator)
            close_section();
        else
            section.push_back(line);
        return true;
    });
    // The text after the last separator, or all of it when there is none, forms one more section.
    close_section();
    return disks;
}

std::uint64_t parse_memsize(std::string_view sysctl_output) {
    return parse_decimal(trim(sysctl_output)).value_or(fallback_total_bytes);
}

std::uint64_t parse_vm_stat_available(std::string_view vm_stat_output, std::uint64_t total) {
    constexpr std::array<std::string_view, 4> keys = {"Pages free", "Pages inactive", "Pages speculative",
                                                      "Pages purgeable"};
    std::uint64_t pages = 0;
    // Each key is looked up in its own pass; a missing one adds 0.
    for (auto key : keys) pages = saturating_add(pages, vm_stat_count(vm_stat_output, key));
    // With 16384-byte pages and 12345 pages in all, that is 202260480 bytes, unless total is
    // smaller.
    return std::min(total, saturating_mul(vm_stat_page_size(vm_stat_output), pages));
}

MemoryInfo parse_meminfo(std::string_view meminfo) {
    MemoryInfo info;
    info.total = meminfo_bytes(meminfo, "MemTotal").value_or(fallback_total_bytes);
    // Without MemAvailable nothing counts as available; a value above MemTotal is cut to it.
    info.available = std::min(info.total, meminfo_bytes(meminfo, "MemAvailable").value_or(0));
    return info;
}

}  // namespace quillmere::platform
