#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "common/beneath.h"
#include "common/error.h"
#include "common/lang.h"
#include "common/posix.h"
#include "common/text.h"

namespace quillmere {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t copy_block_bytes = 4'194'304;

// O_EXCL refuses any existing entry, a symbolic link included, and O_NOFOLLOW keeps that true
// on systems that would otherwise follow a dangling link on creation. 0666: the process mask
// applies as for every file the service makes.
constexpr int exclusive_flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// A name nobody else picks: 64 random bits. Another writer (or a planted entry) under the same
// name only makes this try again.
int create_unique(const std::filesystem::path& path, std::filesystem::path& created) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    constexpr int attempts = 16;
    for (int i = 0; i < attempts; ++i) {
        created = path;
        created += fmt::format(".{:016x}.part", random());
        int fd = ::open(created.c_str(), exclusive_flags, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

void sync_folder(const std::filesystem::path& folder) {
    int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

// Throws Error(path) with the system's reason as its cause.
[[noreturn]] void fail_at(const fs::path& path, std::error_code code) { fail_with_cause(path_text(path), code); }

// What a copy makes of an entry. The entry a caller names is followed when it is a link; below it
// only a link to a file is, so no link can lead a copy (or its count) round in a loop.
enum class Kind { File, Folder, Other };

struct Look {
    Kind kind = Kind::Other;
    std::uint64_t size = 0;
    std::error_code error;  // the entry itself could not be looked at
};

Look look_at(const fs::path& path, bool named) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return {Kind::Other, 0, last_error()};
    if (S_ISLNK(info.st_mode)) {
        if (::stat(path.c_str(), &info) != 0) return named ? Look{Kind::Other, 0, last_error()} : Look{};  // dangling
        // A link to a folder below the named entry is passed over, never walked.
        if (!named && S_ISDIR(info.st_mode)) return {};
    }
    if (S_ISREG(info.st_mode)) return {Kind::File, static_cast<std::uint64_t>(info.st_size), {}};
    if (S_ISDIR(info.st_mode)) return {Kind::Folder, 0, {}};
    return {};
}

// The entries of the folder `from` a copy takes, in path order.
std::vector<fs::path> entries_of(const fs::path& from) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (auto it = fs::directory_iterator(from, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (!is_skipped_name(it->path().filename())) entries.push_back(it->path());
    if (ec) fail_at(from, ec);
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Refuses `name` in `folder` when it is a link: whatever is written under that name goes into
// the folder itself, never to where a link points.
void refuse_link(int folder, const std::string& name, const fs::path& shown) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) fail_at_link(shown);
}

// Copies the file `from` to `name` in the open folder `folder` (`to` is that name as a path, for
// messages).
void copy_file(const fs::path& from, std::uint64_t size, int folder, const std::string& name, const fs::path& to,
               std::uint64_t& copied, const std::function<void(std::uint64_t)>& report) {
    struct stat existing {};
    if (::fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(existing.st_mode)) fail_at_link(to);
        if (S_ISREG(existing.st_mode) && static_cast<std::uint64_t>(existing.st_size) == size) {
            copied += size;
            if (report) report(copied);
            return;
        }
    }

    const Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) fail_at(from, last_error());
    // The temporary is made, removed and renamed by descriptor in the folder opened once, so a
    // link swapped in for the folder meanwhile cannot lead these steps anywhere else.
    const std::string temporary = "." + name + ".kopie";
    // A temporary left by a failed copy is replaced; one that is a link is removed, never
    // written through.
    if (::unlinkat(folder, temporary.c_str(), 0) != 0 && errno != ENOENT)
        fail_at(to.parent_path() / temporary, last_error());
    Fd out(::openat(folder, temporary.c_str(), exclusive_flags, 0666));
    if (!out) fail_at(to.parent_path() / temporary, last_error());
    // A copy that fails, or that its report stops by throwing, leaves no partial file behind.
    struct RemoveUnlessRenamed {
        int folder;
        const std::string& name;
        bool renamed = false;
        ~RemoveUnlessRenamed() {
            if (!renamed) ::unlinkat(folder, name.c_str(), 0);
        }
    } partial{folder, temporary};

    auto block = std::make_unique<char[]>(copy_block_bytes);
    while (true) {
        std::size_t filled = 0;
        while (filled < copy_block_bytes) {
            const ssize_t n = ::read(in.get(), block.get() + filled, copy_block_bytes - filled);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail_at(from, last_error());
            if (n == 0) break;
            filled += static_cast<std::size_t>(n);
        }
        if (filled == 0) break;
        if (const std::error_code write_ec = write_all(out.get(), block.get(), filled)) fail_at(to, write_ec);
        copied += filled;
        if (report) report(copied);
        if (filled < copy_block_bytes) break;
    }
    if (::fsync(out.get()) != 0) fail_at(to, last_error());
    if (const std::error_code close_ec = out.close()) fail_at(to, close_ec);
    if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) fail_at(to, last_error());
    partial.renamed = true;
}

void copy_entries(const fs::path& from, int folder, const fs::path& to, std::uint64_t& copied,
                  const std::function<void(std::uint64_t)>& report);

// Copies `from` (looked at as `look`) to `name` in the open folder `folder`.
void copy_entry(const fs::path& from, const Look& look, int folder, const std::string& name, const fs::path& to,
                std::uint64_t& copied, const std::function<void(std::uint64_t)>& report) {
    if (look.kind == Kind::File) return copy_file(from, look.size, folder, name, to, copied, report);
    if (look.kind != Kind::Folder) return;
    if (::mkdirat(folder, name.c_str(), 0777) != 0 && errno != EEXIST) fail_at(to, last_error());
    const Fd inner(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inner) {
        const std::error_code code = last_error();
        refuse_link(folder, name, to);
        fail_at(to, code);
    }
    copy_entries(from, inner.get(), to, copied, report);
}

void copy_entries(const fs::path& from, int folder, const fs::path& to, std::uint64_t& copied,
                  const std::function<void(std::uint64_t)>& report) {
    for (const auto& entry : entries_of(from)) {
        const Look look = look_at(entry, false);
        if (look.error) fail_at(entry, look.error);
        copy_entry(entry, look, folder, entry.filename().native(), to / entry.filename(), copied, report);
    }
}

std::uint64_t size_below(const fs::path& path, bool named) {
    const Look look = look_at(path, named);
    if (look.kind == Kind::File) return look.size;
    if (look.kind != Kind::Folder) return 0;
    std::uint64_t total = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (!is_skipped_name(it->path().filename())) total += size_below(it->path(), false);
    return total;
}

}  // namespace

std::error_code write_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_error();
        if (n == 0) return std::make_error_code(std::errc::io_error);
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

std::error_code write_file_atomically(const std::filesystem::path& path, std::string_view content) {
    struct stat existing {};
    bool exists = ::stat(path.c_str(), &existing) == 0;
    if (exists && ::access(path.c_str(), W_OK) != 0) return last_error();

    std::filesystem::path part;
    int fd = create_unique(path, part);
    if (fd < 0) return last_error();
    std::error_code ec = write_all(fd, content.data(), content.size());
    if (!ec && exists && ::fchmod(fd, existing.st_mode & 07777) != 0) ec = last_error();
    if (!ec && ::fsync(fd) != 0) ec = last_error();
    if (::close(fd) != 0 && !ec) ec = last_error();
    if (!ec && ::rename(part.c_str(), path.c_str()) != 0) ec = last_error();
    if (ec) {
        ::unlink(part.c_str());
        return ec;
    }
    sync_folder(path.parent_path());  // makes the rename itself durable
    return {};
}

std::error_code write_probe(const std::filesystem::path& folder, std::string_view name, std::string_view content) {
    // The folder is opened once; the probe is removed and made relative to it, so nothing below
    // the folder is reached by path text. unlinkat removes a link itself, never its target; a
    // missing file is the usual case.
    Fd holder(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!holder) return last_error();
    const std::string file(name);
    if (::unlinkat(holder.get(), file.c_str(), 0) != 0 && errno != ENOENT) return last_error();
    Fd fd(::openat(holder.get(), file.c_str(), exclusive_flags, 0666));
    if (!fd) return last_error();
    std::error_code ec = write_all(fd.get(), content.data(), content.size());
    if (const std::error_code closed = fd.close(); closed && !ec) ec = closed;
    ::unlinkat(holder.get(), file.c_str(), 0);
    return ec;
}

bool is_hidden_name(const fs::path& name) { return name.native().starts_with('.'); }

bool is_skipped_name(const fs::path& name) {
    if (is_hidden_name(name)) return true;
    const std::string& text = name.native();
    if (text.empty()) return false;
    const char first = text.front();
    return first == '#' || first == '$' || first == '@' || text == "System Volume Information";
}

void copy_tree(const fs::path& from, const fs::path& to, const fs::path& beneath, std::uint64_t& copied,
               const std::function<void(std::uint64_t)>& report) {
    const Look look = look_at(from, true);
    if (look.error) fail_at(from, look.error);
    if (look.kind == Kind::Other)
        fail_with_cause(path_text(from), tr("keine gewöhnliche Datei", "not a regular file"));
    const Beneath root(beneath);
    const fs::path relative = root.relative(to, look.kind == Kind::Folder);
    if (relative.empty()) return copy_entries(from, root.fd(), to, copied, report);
    const Fd folder = root.make_folders(relative.parent_path());
    copy_entry(from, look, folder.get(), relative.filename().native(), to, copied, report);
}

void copy_tree(const fs::path& from, const fs::path& to, std::uint64_t& copied,
               const std::function<void(std::uint64_t)>& report) {
    const fs::path holder = to.parent_path().empty() ? fs::path(".") : to.parent_path();
    std::error_code ec;
    fs::create_directories(holder, ec);
    if (ec) fail_at(holder, ec);
    copy_tree(from, to, holder, copied, report);
}

std::uint64_t tree_size(const fs::path& path) { return size_below(path, true); }

}  // namespace quillmere
