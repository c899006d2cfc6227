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

#include "common/error.h"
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

void copy_file(const fs::path& from, const fs::path& to, std::uint64_t& copied,
               const std::function<void(std::uint64_t)>& report) {
    std::error_code ec;
    const auto size = fs::file_size(from, ec);
    if (ec) fail_at(from, ec);
    if (auto existing = fs::file_size(to, ec); !ec && existing == size) {
        copied += size;
        if (report) report(copied);
        return;
    }
    fs::create_directories(to.parent_path(), ec);
    if (ec) fail_at(to.parent_path(), ec);

    const Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) fail_at(from, last_error());
    // The temporary is made, removed and renamed by descriptor beneath the folder opened once, so
    // a link swapped in for the folder meanwhile cannot lead these steps anywhere else.
    const Fd folder(::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) fail_at(to.parent_path(), last_error());
    const std::string temporary = "." + to.filename().string() + ".kopie";
    const std::string final_name = to.filename().string();
    // A temporary left by a failed copy is replaced; one that is a link is removed, never
    // written through.
    if (::unlinkat(folder.get(), temporary.c_str(), 0) != 0 && errno != ENOENT)
        fail_at(to.parent_path() / temporary, last_error());
    Fd out(::openat(folder.get(), temporary.c_str(), exclusive_flags, 0666));
    if (!out) fail_at(to.parent_path() / temporary, last_error());
    // A copy that fails, or that its report stops by throwing, leaves no partial file behind.
    struct RemoveUnlessRenamed {
        int folder;
        const std::string& name;
        bool renamed = false;
        ~RemoveUnlessRenamed() {
            if (!renamed) ::unlinkat(folder, name.c_str(), 0);
        }
    } partial{folder.get(), temporary};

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
    if (::renameat(folder.get(), temporary.c_str(), folder.get(), final_name.c_str()) != 0) fail_at(to, last_error());
    partial.renamed = true;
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
    auto file = folder / name;
    // unlink removes a link itself, never its target; a missing file is the usual case.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return last_error();
    int fd = ::open(file.c_str(), exclusive_flags, 0666);
    if (fd < 0) return last_error();
    std::error_code ec = write_all(fd, content.data(), content.size());
    if (::close(fd) != 0 && !ec) ec = last_error();
    ::unlink(file.c_str());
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

void copy_tree(const fs::path& from, const fs::path& to, std::uint64_t& copied,
               const std::function<void(std::uint64_t)>& report) {
    std::error_code ec;
    const auto kind = fs::status(from, ec);
    if (ec) fail_at(from, ec);
    if (!fs::is_directory(kind)) return copy_file(from, to, copied, report);

    fs::create_directories(to, ec);
    if (ec) fail_at(to, ec);
    std::vector<fs::path> entries;
    for (auto it = fs::directory_iterator(from, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (!is_skipped_name(it->path().filename())) entries.push_back(it->path());
    if (ec) fail_at(from, ec);
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) copy_tree(entry, to / entry.filename(), copied, report);
}

}  // namespace quillmere
