// The few POSIX pieces every layer needs: a descriptor that closes itself, the system's reason
// for the last failed call, and a read of exact length at a given offset.
#pragma once

#include <cstdint>
#include <span>
#include <system_error>
#include <utility>

namespace quillmere {

// An owned file descriptor: closed when it goes out of scope, moved but never copied. -1 owns
// nothing.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the one held (its error ignored) and takes `fd`.
    void reset(int fd = -1) noexcept;
    // Closes now and returns the system's reason when closing fails: on some file systems a
    // failed write shows only here. The descriptor is given up either way.
    std::error_code close() noexcept;

private:
    int fd_ = -1;
};

// errno as an error code, for the call that just failed.
std::error_code last_error() noexcept;

// Reads exactly into.size() bytes at `offset`, going on after interruptions and short reads.
// False when the file ends first or reading fails (errno then says why).
bool read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> into);

}  // namespace quillmere
