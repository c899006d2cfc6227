// One audio file opened through FFmpeg: the file itself, its buffered stream and the identified
// container with its default audio track, and what their headers state. Only the lossless
// containers the service reads get past identification. Everything is released on every path
// out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

extern "C" {
#include <libavformat/avformat.h>
}

namespace quillmere {

// The library's text for one of its error codes.
std::string av_error_text(int code);

class Source {
public:
    // Fails with "cannot open {path}" or "unsupported format: {path}" and the cause.
    explicit Source(const std::filesystem::path& path);
    ~Source() { release(); }

    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    AVFormatContext* format() const { return format_; }
    AVStream* track() const { return track_; }
    const AVCodecParameters& params() const { return *track_->codecpar; }

    std::uint32_t rate() const { return rate_; }
    std::optional<std::uint32_t> bits() const { return bits_; }
    std::size_t channels() const { return channels_; }
    // The number of frames the container states for the track, if it states one.
    std::optional<std::int64_t> stated_frames() const { return stated_frames_; }

    bool is_native_flac() const { return std::string_view(format_->iformat->name) == "flac"; }
    int fd() const { return fd_; }

    // The frame count a native FLAC stream states in its STREAMINFO (0 there means unknown).
    std::optional<std::int64_t> flac_frames() const { return flac_frames_; }

    // A read that ended because the file could not be read any further, not because it ended.
    void check_io() const;

private:
    void open(const std::filesystem::path& path);
    void release();
    AVStream* default_audio_track() const;
    void open_file(const std::filesystem::path& path);
    void identify(const std::filesystem::path& path);
    void complete_flac_parameters(const std::filesystem::path& path);
    std::optional<std::uint32_t> stated_bits() const;

    std::uint32_t rate_ = 0;
    std::optional<std::uint32_t> bits_;
    std::size_t channels_ = 0;
    std::optional<std::int64_t> stated_frames_;
    std::optional<std::int64_t> flac_frames_;
    int fd_ = -1;
    AVIOContext* io_ = nullptr;
    AVFormatContext* format_ = nullptr;
    AVStream* track_ = nullptr;
};

}  // namespace quillmere
