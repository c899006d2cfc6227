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

// The first candidate with room for `bytes` plus a 5 % margin. Fails with an Error whose text,
// in the display language, names each folder that was too small, or says that none was usable.
std::filesystem::path choose(std::uint64_t bytes);
std::filesystem::path choose(std::uint64_t bytes, const std::vector<std::filesystem::path>& folders,
                             const FreeBytes& free_bytes = folder_free_bytes);

}  // namespace quillmere
