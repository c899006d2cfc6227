// Checking a path that came from the page against the folders it may touch. (Copies of files
// and folders, and the names they pass over, are common/files.h.)
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace quillmere {

// The absolute path `text` names, when it lies inside one of `roots` (or is one), comparing whole
// components. The resolved path is tried first, then the path made absolute without resolving
// links, so a file reached through a link inside a shared folder is accepted under its link path.
// Errors: "ungültiger Pfad" for a ".." component, "Pfad nicht gefunden" with the system's reason,
// "Pfad liegt außerhalb der freigegebenen Ordner".
std::filesystem::path checked_path(std::string_view text, const std::vector<std::filesystem::path>& roots);

}  // namespace quillmere
