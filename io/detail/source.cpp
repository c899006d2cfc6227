#include "io/detail/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <new>
#include <system_error>

#include <fmt/format.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include "common/error.h"
#include "common/posix.h"
#include "common/text.h"

namespace quillmere {

namespace {

constexpr int kIoBufferBytes = 64 * 1024;
constexpr int kFlacStreamInfoBytes = 34;

// The demuxers we let parse a file. Probing looks at every format the library knows, but only
// these get to read beyond the first bytes. The MP4 reader's name lists all its spellings.
constexpr std::array<std::string_view, 4> kReadableContainers = {"wav", "aiff", "flac", "mov,mp4,m4a,3gp,3g2,mj2"};

// The library reports through its own log; our errors carry what the caller needs.
void silence_library_log() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// The extension of the last path component as a probe hint ("x.flac"), or nothing when the name
// has no extension or only starts with a dot. Detection is by content in any case.
std::string format_hint(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    return "x" + name.substr(dot);
}

int read_file(void* opaque, std::uint8_t* buffer, int size) {
    int fd = *static_cast<int*>(opaque);
    ssize_t got;
    do {
        got = ::read(fd, buffer, static_cast<size_t>(size));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return AVERROR(errno);
    return got == 0 ? AVERROR_EOF : static_cast<int>(got);
}

std::int64_t seek_file(void* opaque, std::int64_t offset, int whence) {
    int fd = *static_cast<int*>(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 ? st.st_size : AVERROR(errno);
    }
    off_t at = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
}

// Channels named by the layout: set speaker bits, a plain count, (order + 1)^2 for an ambisonic
// sound field, or the length of a custom label list.
std::size_t layout_channels(const AVChannelLayout& layout) {
    switch (layout.order) {
        case AV_CHANNEL_ORDER_NATIVE: return static_cast<std::size_t>(std::popcount(layout.u.mask));
        case AV_CHANNEL_ORDER_AMBISONIC: {
            // The layout stores the channel count; the full sphere of order n has (n + 1)^2, and
            // any channels beyond it are not part of the sound field.
            auto root = static_cast<std::size_t>(std::sqrt(static_cast<double>(std::max(layout.nb_channels, 0))));
            return root * root;
        }
        case AV_CHANNEL_ORDER_UNSPEC:
        case AV_CHANNEL_ORDER_CUSTOM:
        default: return static_cast<std::size_t>(std::max(layout.nb_channels, 0));
    }
}

}  // namespace

std::string av_error_text(int code) {
    std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
    av_strerror(code, text.data(), text.size());
    return text.data();
}

Source::Source(const std::filesystem::path& path) {
    silence_library_log();
    try {
        open(path);
    } catch (...) {
        release();  // a constructor that throws gets no destructor call
        throw;
    }
}

void Source::check_io() const {
    if (io_->error < 0) throw Error(av_error_text(io_->error));
}

void Source::open(const std::filesystem::path& path) {
    open_file(path);
    identify(path);
    complete_flac_parameters(path);
    const std::string message = fmt::format("unsupported format: {}", path_text(path));
    track_ = default_audio_track();
    if (!track_) fail_with_cause(message, "no audio track");
    if (!track_->codecpar || track_->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
        fail_with_cause(message, "missing audio codec parameters");
    if (track_->codecpar->sample_rate <= 0) fail_with_cause(message, "unknown sample rate");
    // Reading packets lets the library update the parameters from its parser; what the
    // headers state is taken now.
    rate_ = static_cast<std::uint32_t>(params().sample_rate);
    bits_ = stated_bits();
    channels_ = layout_channels(params().ch_layout);
    if (track_->duration != AV_NOPTS_VALUE && track_->duration >= 0)
        stated_frames_ = av_rescale_q(track_->duration, track_->time_base, AVRational{1, params().sample_rate});
}

void Source::release() {
    avformat_close_input(&format_);
    if (io_) av_freep(&io_->buffer);
    avio_context_free(&io_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// The library's pick passes over an audio track without a rate or channels; such a track is
// still the file's audio and then fails with what it lacks.
AVStream* Source::default_audio_track() const {
    int index = av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index >= 0) return format_->streams[index];
    for (unsigned i = 0; i < format_->nb_streams; ++i)
        if (format_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return format_->streams[i];
    return nullptr;
}

void Source::open_file(const std::filesystem::path& path) {
    std::string message = fmt::format("cannot open {}", path_text(path));
    // Opened without blocking: a named pipe or a device would otherwise wait for a writer
    // before we could even look at what it is.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) fail_with_cause(message, last_error());
    struct stat st {};
    if (::fstat(fd_, &st) != 0) fail_with_cause(message, last_error());
    if (S_ISDIR(st.st_mode)) fail_with_cause(message, std::make_error_code(std::errc::is_a_directory));
    if (!S_ISREG(st.st_mode)) fail_with_cause(message, "not a regular file");
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0)
        fail_with_cause(message, last_error());
}

void Source::identify(const std::filesystem::path& path) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
    if (!buffer) throw std::bad_alloc();
    io_ = avio_alloc_context(buffer, kIoBufferBytes, 0, &fd_, read_file, nullptr, seek_file);
    if (!io_) {
        av_free(buffer);
        throw std::bad_alloc();
    }
    std::string message = fmt::format("unsupported format: {}", path_text(path));
    std::string hint = format_hint(path);
    const AVInputFormat* container = nullptr;
    int result = av_probe_input_buffer2(io_, &container, hint.c_str(), nullptr, 0, 0);
    if (result < 0) fail_with_cause(message, av_error_text(result));
    if (std::find(kReadableContainers.begin(), kReadableContainers.end(), container->name) ==
        kReadableContainers.end())
        fail_with_cause(message, fmt::format("not a WAV, AIFF, FLAC or MP4 file but {}", container->long_name));
    format_ = avformat_alloc_context();
    if (!format_) throw std::bad_alloc();
    format_->pb = io_;
    // On failure the library frees the context and clears our pointer.
    result = avformat_open_input(&format_, "", container, nullptr);
    if (result < 0) fail_with_cause(message, av_error_text(result));
}

// The FLAC reader leaves rate, channels and bit depth to the decoder and accepts any file it is
// handed, so without a STREAMINFO block a text file named .flac would pass as a FLAC stream.
// The block's layout follows RFC 9639, 8.2.
void Source::complete_flac_parameters(const std::filesystem::path& path) {
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
        AVCodecParameters& params = *format_->streams[i]->codecpar;
        if (params.codec_id != AV_CODEC_ID_FLAC) continue;
        if (params.extradata_size < kFlacStreamInfoBytes) {
            if (std::string_view(format_->iformat->name) == "flac")
                fail_with_cause(fmt::format("unsupported format: {}", path_text(path)), "no FLAC stream information");
            continue;
        }
        const std::uint8_t* info = params.extradata;
        int rate = (info[10] << 12) | (info[11] << 4) | (info[12] >> 4);
        int channels = ((info[12] >> 1) & 0x7) + 1;
        int bits = (((info[12] & 0x1) << 4) | (info[13] >> 4)) + 1;
        if (params.sample_rate <= 0) params.sample_rate = rate;
        if (params.ch_layout.nb_channels <= 0) {
            av_channel_layout_uninit(&params.ch_layout);
            av_channel_layout_default(&params.ch_layout, channels);
        }
        if (params.bits_per_raw_sample <= 0) params.bits_per_raw_sample = bits;
        std::int64_t total = (std::int64_t{info[13] & 0xFu} << 32) | (std::int64_t{info[14]} << 24) |
                             (info[15] << 16) | (info[16] << 8) | info[17];
        if (total > 0 && std::string_view(format_->iformat->name) == "flac") flac_frames_ = total;
    }
}

// Bits per sample as the codec parameters state them: the decoded precision where the
// container gives it, else the stored sample size.
std::optional<std::uint32_t> Source::stated_bits() const {
    if (params().bits_per_raw_sample > 0) return static_cast<std::uint32_t>(params().bits_per_raw_sample);
    if (params().bits_per_coded_sample > 0) return static_cast<std::uint32_t>(params().bits_per_coded_sample);
    return std::nullopt;
}

}  // namespace quillmere
