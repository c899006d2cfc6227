#include "engine/part_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/lang.h"
#include "common/posix.h"
#include "common/text.h"

namespace quillmere {

namespace {

namespace fs = std::filesystem;

bool exists_at(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

[[noreturn]] void refuse_source(const fs::path& written) {
    throw Error(tr("Quelle und Ziel sind dieselbe Datei: {}", "source and target are the same file: {}",
                   path_text(written)));
}

// The folder a part file works beneath: the caller's, else the nearest existing folder of the
// output's own (the folders below it are made beneath it).
fs::path root_for(const fs::path& output, const fs::path& beneath) {
    if (!beneath.empty()) return beneath;
    fs::path folder = output.parent_path();
    while (!folder.empty() && !exists_at(folder) && folder != folder.parent_path()) folder = folder.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

bool exists_in(int folder, const std::string& name) {
    struct stat st {};
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Moves `from` to `to` in `folder` unless something is at `to`; EEXIST then. Falls back to a look
// and a plain rename where the file system cannot do it in one step.
std::error_code rename_no_replace(int folder, const std::string& from, const std::string& to) {
#if defined(__linux__)
    if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return last_error();
#elif defined(__APPLE__)
    if (::renameatx_np(folder, from.c_str(), folder, to.c_str(), RENAME_EXCL) == 0) return {};
    if (errno != ENOTSUP) return last_error();
#endif
    if (exists_in(folder, to)) return std::make_error_code(std::errc::file_exists);
    if (::renameat(folder, from.c_str(), folder, to.c_str()) != 0) return last_error();
    return {};
}

[[noreturn]] void output_exists(const fs::path& output) {
    throw OutputExists(tr("existiert schon: {}", "already exists: {}", path_text(output)));
}

// Same file as the source, by device and inode; an unreadable source counts as another file
// (reading it fails on its own).
bool is_source(const struct stat& written, const fs::path& source) {
    struct stat st {};
    return ::stat(source.c_str(), &st) == 0 && st.st_dev == written.st_dev && st.st_ino == written.st_ino;
}

}  // namespace

fs::path part_path(const fs::path& output) {
    fs::path part = output;
    part += ".part";
    return part;
}

PartFile::PartFile(const fs::path& output, const fs::path& source, Existing existing, const fs::path& beneath)
    : output_(output), path_(part_path(output)), existing_(existing), root_(root_for(output, beneath)) {
    const fs::path relative = root_.relative(output);
    name_ = relative.filename().native();
    part_name_ = name_ + ".part";
    std::error_code ec;
    if (existing == Existing::Replace && fs::equivalent(source, output, ec)) refuse_source(output);

    try {
        folder_ = root_.make_folders(relative.parent_path(), &created_);
        if (existing == Existing::Keep && exists_in(folder_.get(), name_)) output_exists(output);
        // Not truncated before the lock is ours: the file may be another conversion's. Without
        // blocking, so a named pipe in its place fails instead of waiting for a reader.
        fd_.reset(::openat(folder_.get(), part_name_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                           0666));
        if (!fd_)
            fail_with_cause(tr("{} lässt sich nicht anlegen", "cannot create {}", path_text(path_)), last_error());
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0)
            fail_with_cause(tr("{} lässt sich nicht anlegen", "cannot create {}", path_text(path_)), last_error());
        if (is_source(st, source)) refuse_source(path_);
        if (!S_ISREG(st.st_mode))
            fail_with_cause(tr("{} lässt sich nicht anlegen", "cannot create {}", path_text(path_)),
                            tr("keine gewöhnliche Datei", "not a regular file"));
        if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
            // A file system without locks (some network shares) cannot tell; it is written anyway.
            if (errno == EWOULDBLOCK)
                throw Error(tr("{} wird gerade von einer anderen Umwandlung geschrieben",
                               "{} is being written by another conversion", path_text(output)));
            if (errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOLCK)
                fail_with_cause(tr("{} lässt sich nicht sperren", "cannot lock {}", path_text(path_)), last_error());
        }
        if (::ftruncate(fd_.get(), 0) != 0)
            fail_with_cause(tr("{} lässt sich nicht anlegen", "cannot create {}", path_text(path_)), last_error());
    } catch (...) {
        fd_.reset();
        folder_.reset();
        remove_created_folders();
        throw;
    }
}

PartFile::~PartFile() {
    if (committed_) return;
    if (fd_) {
        ::unlinkat(folder_.get(), part_name_.c_str(), 0);
        fd_.reset();
    }
    folder_.reset();
    remove_created_folders();
}

void PartFile::commit() {
    std::error_code ec;
    if (existing_ == Existing::Keep) {
        ec = rename_no_replace(folder_.get(), part_name_, name_);
        if (ec == std::errc::file_exists) output_exists(output_);
    } else if (::renameat(folder_.get(), part_name_.c_str(), folder_.get(), name_.c_str()) != 0) {
        ec = last_error();
    }
    if (ec) fail_with_cause(path_text(output_), ec);
    committed_ = true;
    // Some network file systems report a failed write only when the file is closed; the renamed
    // file is then incomplete and must not stay under the output's name.
    if (const std::error_code code = fd_.close()) {
        ::unlinkat(folder_.get(), name_.c_str(), 0);
        fail_with_cause(tr("{} lässt sich nicht schreiben", "cannot write {}", path_text(output_)), code);
    }
}

void PartFile::remove_created_folders() noexcept {
    // Each by its holder's descriptor, opened beneath the root: a link swapped in on the way is
    // never followed, and AT_REMOVEDIR removes only an empty folder, never a link.
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
        const Fd holder(open_beneath(root_.fd(), it->parent_path(), O_RDONLY | O_DIRECTORY));
        if (!holder || ::unlinkat(holder.get(), it->filename().c_str(), AT_REMOVEDIR) != 0)
            break;  // not empty (or gone): whatever is above it stays too
    }
    created_.clear();
}

}  // namespace quillmere
