// Working beneath a folder by descriptor: the target, the archive, or the folder a user names
// on the command line. The folder itself is opened once by its path (the user chose it, links in
// its own path included); everything below it is opened, made and renamed relative to that
// descriptor and never through a symbolic link, so a link planted or swapped in below the folder
// cannot lead a write anywhere else.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/posix.h"

namespace quillmere {

// A folder opened to work beneath it.
class Beneath {
public:
    // Opens `root`, following links in its own path. Throws Error naming it with the system's
    // reason when it is no folder or cannot be opened.
    explicit Beneath(const std::filesystem::path& root);

    int fd() const { return fd_.get(); }
    const std::filesystem::path& root() const { return root_; }

    // `path` as a path relative to the root: Error when it does not lie lexically below the root
    // (or is the root itself and `allow_root` is false). "." parts are dropped; ".." refused.
    std::filesystem::path relative(const std::filesystem::path& path, bool allow_root = false) const;

    // Opens `relative` beneath the root with `flags` (O_CLOEXEC is added), never through a link
    // and never above the root. Throws Error: a link on the way names the link ("… ist ein
    // Verweis; Quillmere schreibt nicht durch Verweise" / "… is a link; Quillmere does not write
    // through links"), anything else names the path with the system's reason.
    Fd open(const std::filesystem::path& relative, int flags, mode_t mode = 0) const;

    // Opens the folder `relative` beneath the root (the root itself for an empty or "." path),
    // making each missing folder on the way with mkdirat (0777, the process mask applies).
    // The folders it made are appended to `made`, outermost first, relative to the root. Throws
    // as open() does.
    Fd make_folders(const std::filesystem::path& relative, std::vector<std::filesystem::path>* made = nullptr) const;

    // The first part of `relative` that is a symbolic link, relative to the root; nothing when
    // none is (looked at without following, for the messages).
    std::optional<std::filesystem::path> link_on_the_way(const std::filesystem::path& relative) const;

    // Throws the Error for `relative` that failed with `code`: the link message when a link is
    // on the way, else the path and the system's reason.
    [[noreturn]] void fail(const std::filesystem::path& relative, std::error_code code) const;

private:
    std::filesystem::path root_;
    Fd fd_;
};

// "{} ist ein Verweis; Quillmere schreibt nicht durch Verweise" for `link`.
[[noreturn]] void fail_at_link(const std::filesystem::path& link);

// Opens `relative` beneath the folder `root` (a descriptor), never through a link nor above it:
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS on Linux (the walk below where the kernel
// lacks it), O_NOFOLLOW_ANY on macOS. `relative` must be relative and free of "..". Returns the
// descriptor, or -1 with errno set (ELOOP for a link on the way).
int open_beneath(int root, const std::filesystem::path& relative, int flags, mode_t mode = 0);

// The same as a walk: each folder on the way opened with O_NOFOLLOW | O_DIRECTORY from the one
// before, the last part with O_NOFOLLOW. What open_beneath falls back on; given its own name so
// that both ways are tested.
int open_beneath_by_walk(int root, const std::filesystem::path& relative, int flags, mode_t mode = 0);

}  // namespace quillmere
