// Writing files: all of a buffer to a descriptor, whole files safely, and copies of files and
// folders as the service and the command line make them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// A hidden entry: its name begins with ".", whatever bytes follow. Planning, the albums of gapless
// conversion and the service's folder listings all pass over such names.
bool is_hidden_name(const std::filesystem::path& name);

// Entries every listing and copy passes over: hidden names (is_hidden_name), names beginning
// with "#", "$" or "@" (the recycle bins and index folders of NAS systems), and
// "System Volume Information".
bool is_skipped_name(const std::filesystem::path& name);

// Copies the file or folder `from` to `to`. A folder's entries are copied in path order, skipped
// names left out. A file whose copy at `to` already has its size is not copied again; otherwise
// it goes to ".{name}.kopie" beside `to` in blocks of 4 MiB and is renamed over `to` when whole;
// a temporary by that name (or a link planted there) is removed first and the new one created
// exclusively, so nothing is written through a link. `copied` grows by each block (and by each
// file passed over), and `report`, when given, hears its value after each. The first error ends
// the copy and is thrown as an Error naming the path, with the system's reason as its cause. A
// failed file, or one whose report throws (a copy stopped on its way, with Cancelled), leaves no
// temporary behind.
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to, std::uint64_t& copied,
               const std::function<void(std::uint64_t)>& report = {});

}  // namespace quillmere
