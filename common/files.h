// Writing whole files safely.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace quillmere {

// Replaces `path` with `content` so that a crash or a full disk leaves either the old file or
// the new one, never a torn one: the text goes to "<path>.part" in the same folder, is flushed
// to disk and renamed over `path`. A file the user made read-only is respected (EACCES), and an
// existing file keeps its permission bits. Returns the system's reason on failure, with no
// ".part" file left behind.
std::error_code write_file_atomically(const std::filesystem::path& path, std::string_view content);

}  // namespace quillmere
