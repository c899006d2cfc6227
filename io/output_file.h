// Sequential output for the writers that stream their samples: one file created with
// permission bits 0666 (before the process mask) behind one 4 MiB buffer, so the samples go
// out in large writes without any per-sample allocation. Every failure names the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

namespace quillmere {

// For writers that follow channels still being filled: called with a frame count before those
// frames are read, it returns once every channel holds them.
using FramesAwait = std::function<void(std::uint64_t frames)>;

class OutputFile {
public:
    static constexpr std::size_t kBufferBytes = std::size_t{4} << 20;

    // Creates or truncates `path`. Fails with "cannot create {path}" and the system's text.
    explicit OutputFile(const std::filesystem::path& path);
    // Writes to `fd`, which the caller opened as `path` and keeps: close() writes out what is
    // buffered but leaves the descriptor open (a caller that holds a lock on it keeps the lock).
    OutputFile(int fd, std::filesystem::path path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(std::span<const std::uint8_t> bytes);
    void write_fill(std::uint8_t byte, std::size_t count);

    // Free room at the end of the buffer, at least `at_least` bytes (at most kBufferBytes);
    // fill some of it and call advance() with the number of bytes filled.
    std::span<std::uint8_t> room(std::size_t at_least);
    void advance(std::size_t bytes) { used_ += bytes; }

    // Writes out what is buffered and closes the file (a borrowed descriptor stays open); a
    // failure is "cannot write {path}" with the system's text. Without close() the destructor
    // closes the file and drops what is still buffered.
    void close();

    const std::filesystem::path& path() const { return path_; }

private:
    void drain();
    [[noreturn]] void fail_writing(int code) const;

    int fd_ = -1;
    bool owned_ = true;
    std::filesystem::path path_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t used_ = 0;
};

}  // namespace quillmere
