/*
 * Buffers sequential writes to one descriptor. write() and write_fill() copy into the buffer
 * through room() and advance(). drain() sends the filled bytes out with write_all whenever room
 * runs short, and again at close(). Every failure is raised with the file's path.
 */
#include "io/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "common/error.h"
#include "common/files.h"
#include "common/posix.h"
#include "common/text.h"

namespace quillmere {

OutputFile::OutputFile(const std::filesystem::path& path) : path_(path), buffer_(new std::uint8_t[kBufferBytes]) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0)
        fail_with_cause(fmt::format("cannot create {}", path_text(path)), last_error());
}

OutputFile::OutputFile(int fd, std::filesystem::path path)
    : fd_(fd), owned_(false), path_(std::move(path)), buffer_(new std::uint8_t[kBufferBytes]) {}

OutputFile::~OutputFile() {
    if (fd_ >= 0 && owned_) ::close(fd_);
}

void OutputFile::fail_writing(int code) const {
    fail_with_cause(fmt::format("cannot write {}", path_text(path_)), std::error_code(code, std::generic_category()));
}

void OutputFile::drain() {
    if (const std::error_code ec = write_all(fd_, buffer_.get(), used_)) fail_writing(ec.value());
    used_ = 0;
}

std::span<std::uint8_t> OutputFile::room(std::size_t at_least) {
    // Drains only when the free tail is smaller than the request capped at kBufferBytes, so a
    // request larger than the buffer still gets the whole emptied buffer instead of draining
    // forever.
    if (kBufferBytes - used_ < std::min(at_least, kBufferBytes)) drain();
    return {buffer_.get() + used_, kBufferBytes - used_};
}

void OutputFile::write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        auto free = room(1);
        std::size_t n = std::min(free.size(), bytes.size());
        std::memcpy(free.data(), bytes.data(), n);
        advance(n);
        bytes = bytes.subspan(n);
    }
}

void OutputFile::write_fill(std::uint8_t byte, std::size_t count) {
    while (count > 0) {
        auto free = room(1);
        std::size_t n = std::min(free.size(), count);
        std::memset(free.data(), byte, n);
        advance(n);
        count -= n;
    }
}

void OutputFile::close() {
    drain();
    int fd = fd_;
    // fd_ is reset before the system close, so the destructor never closes the descriptor a second
    // time, even when that close fails.
    fd_ = -1;
    if (owned_ && ::close(fd) != 0) fail_writing(errno);
}

}  // namespace quillmere
