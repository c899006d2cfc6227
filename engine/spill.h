// The engine's side of spilled intermediates: the start-up sweep and how a spill failure reads.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace quillmere {

// Removes the spill folders that earlier runs left in any of `folders` (by default every
// candidate folder) and returns how many went. A folder whose name carries the id of a process
// that is still running is spared: it belongs to a conversion of another service or
// quillmere-convert at work, or to this process. A reused id only delays the sweep to a later start.
std::uint64_t remove_leftover_spills();
std::uint64_t remove_leftover_spills(const std::vector<std::filesystem::path>& folders);

// "Zwischenergebnis auf der Festplatte: …" / "intermediate on disk: …" with the error and its
// causes: how a failed spill, or a failed read of a spilled channel, is reported. A cancelled
// spill (Cancelled) is a cancellation, not a failure, and is not meant for this.
std::string spill_failure_text(const std::exception& e);

}  // namespace quillmere
