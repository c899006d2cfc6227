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

// The folders create_directories is about to make for `folder`, outermost first.
std::vector<fs::path> missing_folders(const fs::path& folder) {
    std::vector<fs::path> missing;
    for (fs::path p = folder; !p.empty() && !exists_at(p); p = p.parent_path()) {
        missing.insert(missing.begin(), p);
        if (p == p.parent_path()) break;
    }
    return missing;
}

// Moves `from` to `to` unless something is at `to`; EEXIST then. Falls back to a look and a
// plain rename where the file system cannot do it in one step.
std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
#if defined(__linux__)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return last_error();
#elif defined(__APPLE__)
    if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return {};
    if (errno != ENOTSUP) return last_error();
#endif
    if (exists_at(to)) return std::make_error_code(std::errc::file_exists);
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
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

PartFile::PartFile(const fs::path& output, const fs::path& source, Existing existing)
    : output_(output), path_(part_path(output)), existing_(existing) {
    if (existing == Existing::Keep && exists_at(output)) output_exists(output);
    std::error_code ec;
    if (existing == Existing::Replace && fs::equivalent(source, output, ec)) refuse_source(output);

    if (const fs::path folder = output.parent_path(); !folder.empty()) {
        created_ = missing_folders(folder);
        fs::create_directories(folder, ec);
        if (ec) {
            remove_created_folders();
            fail_with_cause(path_text(folder), ec);
        }
    }
    try {
        // Not truncated before the lock is ours: the file may be another conversion's. Without
        // blocking, so a named pipe in its place fails instead of waiting for a reader.
        fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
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
        remove_created_folders();
        throw;
    }
}

PartFile::~PartFile() {
    if (committed_) return;
    if (fd_) {
        ::unlink(path_.c_str());
        fd_.reset();
    }
    remove_created_folders();
}

void PartFile::commit() {
    std::error_code ec;
    if (existing_ == Existing::Keep) {
        ec = rename_no_replace(path_, output_);
        if (ec == std::errc::file_exists) output_exists(output_);
    } else {
        fs::rename(path_, output_, ec);
    }
    if (ec) fail_with_cause(path_text(output_), ec);
    committed_ = true;
    // Some network file systems report a failed write only when the file is closed; the renamed
    // file is then incomplete and must not stay under the output's name.
    if (const std::error_code code = fd_.close()) {
        fs::remove(output_, ec);
        fail_with_cause(tr("{} lässt sich nicht schreiben", "cannot write {}", path_text(output_)), code);
    }
}

void PartFile::remove_created_folders() noexcept {
    std::error_code ec;
    for (auto it = created_.rbegin(); it != created_.rend(); ++it)
        if (!fs::remove(*it, ec)) break;  // not empty (or gone): whatever is above it stays too
    created_.clear();
}

}  // namespace quillmere
