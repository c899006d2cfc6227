// The output folder (usually a RAM disk, emptied by every restart) and the archive (a permanent
// folder, say on a network drive): their listings, deleting from the output folder, and the copies
// between the two in the background, "save" (output → archive) and "load" (archive → output),
// one at a time, with the one copy status the page shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.h"

namespace quillmere {

class ServiceState;

// GET /api/output: {"items": [{name, path, size, files, dir, archived}], "disk": folder space}, the
// items sorted by lower-cased name. `archived` is null when the archive has nothing of the name,
// else whether the archive's entry is at least as large.
Json output_listing(const ServiceState& state);

// GET /api/archive: {"items": [{name, path, size, files, on_ram}], "disk": folder space}; entries
// without any DSF, FLAC or WAV file are left out and `files` counts those files.
Json archive_listing(const ServiceState& state);

// POST /api/output/delete {"path"}: removes from the output folder what the service wrote there,
// a file or a folder with everything in it, never the output folder itself: results (DSF, FLAC,
// WAV), their part files, copy temporaries, side files (pictures, booklets), the service's own
// marker files, then the folders left empty. Anything else stays, symbolic links included (never
// followed, never removed). The walk goes by descriptor from the output folder's own, so a link
// swapped in meanwhile cannot lead it outside. Answers {"ok": true, "left": n}, with a "message"
// saying why when n entries were left.
Json delete_output_entry(ServiceState& state, std::string_view body);

// POST /api/archive/save and /api/archive/load {"path"}: checks the path and the free space at the
// destination, then starts the copy. Answers {"ok": true} without waiting for it.
Json save_to_archive(ServiceState& state, std::string_view body);
Json load_from_archive(ServiceState& state, std::string_view body);

// Copies `from` to `to` beneath the folder `beneath` (see copy_tree) in a thread of its own that
// keeps the state alive, reporting into the copy status (`total` bytes in all). Refused while
// another copy runs.
void start_copy(ServiceState& state, const std::filesystem::path& from, const std::filesystem::path& to,
                const std::filesystem::path& beneath, const std::string& label, std::uint64_t total);

}  // namespace quillmere
