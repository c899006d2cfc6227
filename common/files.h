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

// Copies the file or folder `from` to `to`, which must lie below the folder `beneath` (or be it,
// when `from` is a folder). Everything at the destination is made and written by descriptor
// beneath that folder's own descriptor (see common/beneath.h): missing folders one by one, and
// never through a link, so a link in the way fails the copy with a message naming it. A folder's
// entries are copied in path order, skipped names left out, and so is every entry tree_size passes
// over: a link to a folder is never followed (no loop can arise), a link to a file is copied as
// the file it names, and what is neither file nor folder is left out. A file whose copy at `to`
// already has its size is not copied again; otherwise it goes to ".{name}.kopie" beside `to` in
// blocks of 4 MiB and is renamed over `to` when whole; a temporary by that name (or a link planted
// there) is removed first and the new one created exclusively. `copied` grows by each block (and
// by each file passed over), and `report`, when given, hears its value after each. The first error
// ends the copy and is thrown as an Error naming the path, with the system's reason as its cause.
// A failed file, or one whose report throws (a copy stopped on its way, with Cancelled), leaves no
// temporary behind.
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to,
               const std::filesystem::path& beneath, std::uint64_t& copied,
               const std::function<void(std::uint64_t)>& report = {});

// The same below the folder that holds `to`, which is made first (with links in its own path
// followed): the command line's way, where the user names the folder written into.
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to, std::uint64_t& copied,
               const std::function<void(std::uint64_t)>& report = {});

// The bytes copy_tree copies from `path`: a file's size, or the sizes of the files below a
// folder, counted as copy_tree goes (skipped names, links to folders and what is neither file nor
// folder left out; a link to a file counts its file). `path` itself is followed when it is a link.
// Whatever cannot be read counts 0.
std::uint64_t tree_size(const std::filesystem::path& path);

}  // namespace quillmere
