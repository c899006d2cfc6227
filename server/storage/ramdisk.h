// RAM disks as the target: converted files written to memory, so that the player reads them from
// there. The service lists the RAM disks that exist, creates one and removes one on request; the
// system's tools take seconds for that, so each job runs in a thread of its own and reports
// through the one job record in the service state, which the page polls.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/json.h"

namespace quillmere {

class ServiceState;

// The sizes offered for a RAM disk, in whole GiB, from the installed memory in bytes: at most all
// but 4 GiB, suggested all but 16 GiB, at least 2 and at most 16.
struct RamDiskSizes {
    std::uint64_t max_gb = 0;
    std::uint64_t suggest_gb = 0;
};
RamDiskSizes ram_disk_sizes(std::uint64_t total_bytes);

// 1 to 40 ASCII letters, digits, blanks, "-" and "_" (after trimming): one harmless path component.
bool valid_ram_disk_name(std::string_view trimmed_name);

// GET /api/ramdisk: platform, memory figures, sizes, whether disks can be made, the disks found
// with their sizes, and the last job (null before the first).
Json ram_disk_overview(ServiceState& state);

// POST /api/ramdisk {"gb", "name"}: checks, records the running job and starts it; answers the
// overview. A refusal throws Error and changes nothing.
Json start_ram_disk_creation(ServiceState& state, std::string_view body);

// POST /api/ramdisk/remove {"path"}: the same for removing a listed RAM disk.
Json start_ram_disk_removal(ServiceState& state, std::string_view body);

}  // namespace quillmere
