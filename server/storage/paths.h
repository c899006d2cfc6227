// The two file operations the service shell shares: checking a path that came from the page
// against the folders it may touch, and copying files and folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace quillmere {

// The absolute path `text` names, when it lies inside one of `roots` (or is one), comparing whole
// components. The resolved path is tried first, then the path made absolute without resolving
// links, so a file reached through a link inside a shared folder is accepted under its link path.
// Errors: "ungültiger Pfad" for a ".." component, "Pfad nicht gefunden" with the system's reason,
// "Pfad liegt außerhalb der freigegebenen Ordner".
std::filesystem::path checked_path(std::string_view text, const std::vector<std::filesystem::path>& roots);

// Entries every listing and copy passes over: hidden names (is_hidden_name), names beginning
// with "#", "$" or "@" (the recycle bins and index folders of NAS systems), and
// "System Volume Information".
bool is_skipped_name(const std::filesystem::path& name);

// Copies the file or folder `from` to `to`. A folder's entries are copied in path order, skipped
// names left out. A file whose copy at `to` already has its size is not copied again; otherwise
// it goes to ".{name}.kopie" beside `to` in blocks of 4 MiB and is renamed over `to` when whole.
// `copied` grows by each block (and by each file passed over), and `report` hears its value after
// each. The first error ends the copy and is thrown; a failed file leaves its temporary behind.
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to, std::uint64_t& copied,
               const std::function<void(std::uint64_t)>& report);

}  // namespace quillmere
