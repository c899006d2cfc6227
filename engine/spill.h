// The engine's side of spilled intermediates: the start-up sweep and how a spill failure reads.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace quillmere {

class SpillError;

// Removes the spill folders that earlier runs left in any of `folders` (by default every
// candidate folder) and returns how many went. A folder whose name carries the id of a process
// that is still running is spared: it belongs to a conversion of another service or
// quillmere-convert at work, or to this process. A reused id only delays the sweep to a later start.
std::uint64_t remove_leftover_spills();
std::uint64_t remove_leftover_spills(const std::vector<std::filesystem::path>& folders);

// "Zwischenergebnis auf der Festplatte: …" / "intermediate on disk: …" with the error (a
// SpillError worded by throw_worded) and its causes: how a failed spill, or a failed read of a
// spilled channel, is reported. A cancelled spill (Cancelled) is a cancellation, not a failure,
// and is not meant for this.
std::string spill_failure_text(const std::exception& e);

// Throws what `e` states in words: "Zwischendatei {} lässt sich nicht schreiben" / "cannot write
// the intermediate file {}" and the like, with the system's reason as the cause.
[[noreturn]] void throw_worded(const SpillError& e);

// Inside a catch block of a step on spilled intermediates: rethrows the error being handled as
// the cause of "Zwischenergebnis auf der Festplatte" / "intermediate on disk", a SpillError
// worded first. Anything that is no Error (a cancel above all) goes on as it is.
[[noreturn]] void fail_on_disk();

}  // namespace quillmere
