// The engine's side of spilled intermediates: the start-up sweep and how a spill failure reads.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace quillmere {

// Removes the spill folders that an earlier run left in any of `folders` (by default every
// candidate folder) and returns how many went. Only for start-up: every spill folder found is
// taken as left over.
std::uint64_t remove_leftover_spills();
std::uint64_t remove_leftover_spills(const std::vector<std::filesystem::path>& folders);

// "Zwischenergebnis auf der Festplatte: …" / "intermediate on disk: …" with the error and its
// causes: how a failed spill, or a failed read of a spilled channel, is reported. An Interrupted
// spill is a cancellation, not a failure, and is not meant for this.
std::string spill_failure_text(const std::exception& e);

}  // namespace quillmere
