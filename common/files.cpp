#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>

#include <fmt/format.h>

namespace quillmere {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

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

}  // namespace quillmere
