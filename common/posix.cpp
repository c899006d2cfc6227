/*
 * Out-of-line parts of the owned descriptor, errno as an error code, and a positioned read that
 * loops on pread until the span is full or a call fails.
 */
#include "common/posix.h"

#include <unistd.h>

#include <cerrno>

namespace quillmere {

void Fd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::error_code Fd::close() noexcept {
    if (fd_ < 0) return {};
    // std::exchange empties the Fd before close runs, so even a failed close leaves nothing owned.
    return ::close(std::exchange(fd_, -1)) == 0 ? std::error_code() : last_error();
}

std::error_code last_error() noexcept { return {errno, std::generic_category()}; }

bool read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> into) {
    std::size_t got = 0;
    while (got < into.size()) {
        const ssize_t n = ::pread(fd, into.data() + got, into.size() - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace quillmere
