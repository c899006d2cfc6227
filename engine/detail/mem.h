// The memory budget and the place for a spilled Stage 1 intermediate: how much memory the machine
// can give, where an intermediate may go, and which of those folders has room for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "common/platform/platform.h"

namespace quillmere {

using platform::MemoryInfo;

// Installed and available memory of this machine. Never fails (see Platform::memory).
MemoryInfo memory();

// Folders an intermediate may be written to, in order of preference: the temporary folder
// (TMPDIR, else the system's), the executable's folder, the working folder. A folder equal to the
// one just before it is dropped.
std::vector<std::filesystem::path> candidates();

// The same from given folders; a missing one is left out.
std::vector<std::filesystem::path> candidates(std::optional<std::filesystem::path> temp,
                                              std::optional<std::filesystem::path> executable_folder,
                                              std::optional<std::filesystem::path> working_folder);

// Bytes an unprivileged user may still write in `folder`, or nothing when it is not a folder or
// cannot be asked.
std::optional<std::uint64_t> folder_free_bytes(const std::filesystem::path& folder);

using FreeBytes = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

// Where a spilled conversion keeps its intermediates, and whether that folder has room for one
// channel's Stage 1 result at a time only.
struct SpillPlace {
    std::filesystem::path folder;
    bool one_at_a_time = false;
};

// The first candidate, in order of preference, with room for `together` bytes plus a 5 % margin,
// or else for `one_at_a_time` bytes (at most `together`) and the margin. Fails with an Error
// whose text, in the display language, gives the smaller need and names each folder that was too
// small, or says that none was usable.
SpillPlace choose_spill(std::uint64_t together, std::uint64_t one_at_a_time);
SpillPlace choose_spill(std::uint64_t together, std::uint64_t one_at_a_time,
                        const std::vector<std::filesystem::path>& folders, const FreeBytes& free_bytes = folder_free_bytes);

}  // namespace quillmere
