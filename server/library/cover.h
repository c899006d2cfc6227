// Covers for the page: the picture of a track or a folder, found once and kept in the cover cache.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "server/http/answer.h"
#include "server/state/service_state.h"

namespace quillmere {

// A folder's cover search goes down one subfolder per level, but not from a folder whose path
// has this many components or more (the root counts as one).
constexpr std::size_t cover_descent_components = 64;

// The cover of a file or folder: a file's own embedded picture; then in the folder (the path, or
// the file's folder) folder.jpg, cover.jpg, front.jpg, Folder.jpg, Cover.jpg, Front.jpg,
// cover.png, folder.png when it really is a JPEG or PNG; then the embedded picture of its first
// three music files by path; for a folder, last, the cover of its first subfolder as listed.
std::optional<Cover> find_cover(const std::filesystem::path& path);

// GET /api/cover: `path` checked against the libraries, the output and the archive folder, its
// cover from the cache or found and cached; the image with a day's caching, or 404 for every
// failure.
Answer cover_answer(ServiceState& state, std::string_view path);

}  // namespace quillmere
