#include "common/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <cerrno>

#include "common/error.h"
#include "common/lang.h"
#include "common/text.h"

namespace quillmere {

namespace {

namespace fs = std::filesystem;

// Folders on the way are opened only to go on from them; O_RDONLY rather than O_PATH, which
// macOS lacks. A link in a folder's place fails with ELOOP (or ENOTDIR on some systems).
constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool is_link_failure(int error) { return error == ELOOP || error == ENOTDIR || error == EMLINK; }

// "/a/out/" and "/a/./out" as "/a/out", so that paths below compare part by part.
fs::path plain(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

// The parts of a relative path, "." and empty parts dropped; false for an absolute path or one
// with "..", which could leave the root.
bool parts_of(const fs::path& relative, std::vector<std::string>& parts) {
    if (relative.is_absolute()) return false;
    for (const auto& part : relative) {
        if (part.empty() || part == ".") continue;
        if (part == "..") return false;
        parts.push_back(part.native());
    }
    return true;
}

}  // namespace

int open_beneath_by_walk(int root, const fs::path& relative, int flags, mode_t mode) {
    std::vector<std::string> parts;
    if (!parts_of(relative, parts)) {
        errno = EXDEV;
        return -1;
    }
    if (parts.empty()) return ::openat(root, ".", flags | O_CLOEXEC, mode);
    Fd folder;
    int at = root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        folder.reset(::openat(at, parts[i].c_str(), folder_flags));
        if (!folder) return -1;
        at = folder.get();
    }
    return ::openat(at, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

int open_beneath(int root, const fs::path& relative, int flags, mode_t mode) {
    std::vector<std::string> parts;
    if (!parts_of(relative, parts)) {
        errno = EXDEV;
        return -1;
    }
#if defined(__linux__) && defined(SYS_openat2)
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // A mode is allowed only where a file is made (O_TMPFILE shares its bits with O_DIRECTORY).
    how.mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const char* name = relative.empty() ? "." : relative.c_str();
    const long fd = ::syscall(SYS_openat2, root, name, &how, sizeof how);
    // Kernels before 5.6 have no openat2; some container filters answer EPERM for a system call
    // they do not know. The walk is as safe, only slower.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
    return open_beneath_by_walk(root, relative, flags, mode);
#elif defined(__APPLE__) && defined(O_NOFOLLOW_ANY)
    // ".." was refused above, so nothing can lead above the root but a link, and O_NOFOLLOW_ANY
    // refuses every link on the way.
    return ::openat(root, relative.empty() ? "." : relative.c_str(), flags | O_NOFOLLOW_ANY | O_CLOEXEC, mode);
#else
    return open_beneath_by_walk(root, relative, flags, mode);
#endif
}

void fail_at_link(const fs::path& link) {
    throw Error(tr("{} ist ein Verweis; Quillmere schreibt nicht durch Verweise",
                   "{} is a link; Quillmere does not write through links", path_text(link)));
}

Beneath::Beneath(const fs::path& root) : root_(plain(root)) {
    fd_.reset(::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd_) fail_with_cause(path_text(root), last_error());
}

fs::path Beneath::relative(const fs::path& path, bool allow_root) const {
    const fs::path inside = plain(path).lexically_relative(root_);
    std::vector<std::string> parts;
    if (inside.empty() || !parts_of(inside, parts) || (parts.empty() && !allow_root))
        throw Error(tr("{} liegt nicht in {}", "{} does not lie in {}", path_text(path), path_text(root_)));
    fs::path clean;
    for (const auto& part : parts) clean /= part;
    return clean;
}

Fd Beneath::open(const fs::path& relative, int flags, mode_t mode) const {
    Fd fd(open_beneath(fd_.get(), relative, flags, mode));
    if (!fd) fail(relative, last_error());
    return fd;
}

Fd Beneath::make_folders(const fs::path& relative, std::vector<fs::path>* made) const {
    std::vector<std::string> parts;
    if (!parts_of(relative, parts)) fail(relative, std::make_error_code(std::errc::cross_device_link));
    // Usually the folder is there already: one look beneath the root. Only a missing folder is
    // walked to, part by part, making what is missing.
    Fd folder(open_beneath(fd_.get(), relative, O_RDONLY | O_DIRECTORY));
    if (folder) return folder;
    if (errno != ENOENT) fail(relative, last_error());
    folder.reset(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) fail_with_cause(path_text(root_), last_error());
    fs::path walked;
    for (const auto& part : parts) {
        walked /= part;
        Fd next(::openat(folder.get(), part.c_str(), folder_flags));
        if (!next && errno == ENOENT) {
            if (::mkdirat(folder.get(), part.c_str(), 0777) == 0) {
                if (made) made->push_back(walked);
            } else if (errno != EEXIST) {  // made by someone else meanwhile: opened below
                fail(walked, last_error());
            }
            next.reset(::openat(folder.get(), part.c_str(), folder_flags));
        }
        if (!next) fail(walked, last_error());
        folder = std::move(next);
    }
    return folder;
}

std::optional<fs::path> Beneath::link_on_the_way(const fs::path& relative) const {
    fs::path walked;
    for (const auto& part : relative) {
        if (part.empty() || part == ".") continue;
        walked /= part;
        struct stat info {};
        if (::fstatat(fd_.get(), walked.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
        if (S_ISLNK(info.st_mode)) return walked;
    }
    return std::nullopt;
}

void Beneath::fail(const fs::path& relative, std::error_code code) const {
    if (is_link_failure(code.value()))
        if (const auto link = link_on_the_way(relative)) fail_at_link(root_ / *link);
    fail_with_cause(path_text(root_ / relative), code);
}

}  // namespace quillmere
