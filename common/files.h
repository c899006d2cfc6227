// Writing files: all of a buffer to a descriptor, and whole files safely.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace quillmere {

// Writes all `size` bytes at `data` to `fd`, going on after interruptions and short writes.
// Returns the system's reason on failure; a write that takes nothing without a reason counts as
// an I/O error rather than being tried for ever.
std::error_code write_all(int fd, const void* data, std::size_t size);

// Replaces `path` with `content` so that a crash or a full disk leaves either the old file or
// the new one, never a torn one: the text goes to a temporary file of its own in the same folder
// ("<name>.<random>.part", created exclusively and never through a symbolic link), is flushed to
// disk and renamed over `path`, and the folder is synced. Callers that may write the same file at
// once must serialise their calls; each call on its own is safe. A file the user made read-only
// is respected (EACCES), and an existing file keeps its permission bits. Returns the system's
// reason on failure, with no temporary file left behind.
std::error_code write_file_atomically(const std::filesystem::path& path, std::string_view content);

// Proves that `folder` takes new files: writes `content` to a fresh file `name` in it and deletes
// it again. A file or link already there under that name is removed first (only the link, never
// what it points to), and the new file is created exclusively, so nothing outside the folder is
// ever written through a planted link. A failure to delete afterwards is ignored.
std::error_code write_probe(const std::filesystem::path& folder, std::string_view name, std::string_view content);

}  // namespace quillmere
