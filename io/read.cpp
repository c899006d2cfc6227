#include "io/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include "common/error.h"
#include "common/text.h"
#include "io/detail/flac_metadata.h"
#include "io/names.h"
#include "io/tag_keys.h"

namespace quillmere {

namespace {

constexpr int kIoBufferBytes = 64 * 1024;
constexpr int kFlacStreamInfoBytes = 34;

// Stated frame counts come from the file and may lie; reserving beyond this only grows on demand.
constexpr std::int64_t kMaxReservedFrames = std::int64_t{1} << 27;

constexpr std::string_view kUnsupportedCodec =
    "unsupported codec (only lossless: FLAC, WAV, AIFF, Apple Lossless; no AAC)";

// The demuxers we let parse a file. Probing looks at every format the library knows, but only
// these get to read beyond the first bytes. The MP4 reader's name lists all its spellings.
constexpr std::array<std::string_view, 4> kReadableContainers = {"wav", "aiff", "flac", "mov,mp4,m4a,3gp,3g2,mj2"};

constexpr std::array kLosslessCodecs = {
    AV_CODEC_ID_FLAC,       AV_CODEC_ID_ALAC,       AV_CODEC_ID_PCM_U8,     AV_CODEC_ID_PCM_S8,
    AV_CODEC_ID_PCM_S16LE,  AV_CODEC_ID_PCM_S16BE,  AV_CODEC_ID_PCM_U16LE,  AV_CODEC_ID_PCM_U16BE,
    AV_CODEC_ID_PCM_S24LE,  AV_CODEC_ID_PCM_S24BE,  AV_CODEC_ID_PCM_U24LE,  AV_CODEC_ID_PCM_U24BE,
    AV_CODEC_ID_PCM_S32LE,  AV_CODEC_ID_PCM_S32BE,  AV_CODEC_ID_PCM_U32LE,  AV_CODEC_ID_PCM_U32BE,
    AV_CODEC_ID_PCM_S64LE,  AV_CODEC_ID_PCM_S64BE,  AV_CODEC_ID_PCM_F32LE,  AV_CODEC_ID_PCM_F32BE,
    AV_CODEC_ID_PCM_F64LE,  AV_CODEC_ID_PCM_F64BE,  AV_CODEC_ID_PCM_S8_PLANAR, AV_CODEC_ID_PCM_S16LE_PLANAR,
    AV_CODEC_ID_PCM_S16BE_PLANAR, AV_CODEC_ID_PCM_S24LE_PLANAR, AV_CODEC_ID_PCM_S32LE_PLANAR,
};

// Picture usages as the library names them, indexed by the ID3v2 / FLAC picture type number.
constexpr std::array<std::string_view, 21> kPictureUsages = {
    "Other", "32x32 pixels 'file icon'", "Other file icon", "Cover (front)", "Cover (back)",
    "Leaflet page", "Media (e.g. label side of CD)", "Lead artist/lead performer/soloist",
    "Artist/performer", "Conductor", "Band/Orchestra", "Composer", "Lyricist/text writer",
    "Recording Location", "During recording", "During performance", "Movie/video screen capture",
    "A bright coloured fish", "Illustration", "Band/artist logotype", "Publisher/Studio logotype"};
constexpr std::uint32_t kFrontCover = 3;
constexpr std::uint32_t kBrightColouredFish = 17;

std::string av_error_text(int code) {
    std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
    av_strerror(code, text.data(), text.size());
    return text.data();
}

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

// One opened source: the file, its buffered stream and the identified container with its default
// audio track. Everything is released on every path out.
class Source {
public:
    explicit Source(const std::filesystem::path& path) {
        silence_library_log();
        try {
            open(path);
        } catch (...) {
            release();  // a constructor that throws gets no destructor call
            throw;
        }
    }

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
    void check_io() const {
        if (io_->error < 0) throw Error(av_error_text(io_->error));
    }

private:
    void open(const std::filesystem::path& path) {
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

    void release() {
        avformat_close_input(&format_);
        if (io_) av_freep(&io_->buffer);
        avio_context_free(&io_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // The library's pick passes over an audio track without a rate or channels; such a track is
    // still the file's audio and then fails with what it lacks.
    AVStream* default_audio_track() const {
        int index = av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (index >= 0) return format_->streams[index];
        for (unsigned i = 0; i < format_->nb_streams; ++i)
            if (format_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return format_->streams[i];
        return nullptr;
    }

    void open_file(const std::filesystem::path& path) {
        std::string message = fmt::format("cannot open {}", path_text(path));
        // Opened without blocking: a named pipe or a device would otherwise wait for a writer
        // before we could even look at what it is.
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd_ < 0) fail_with_cause(message, std::error_code(errno, std::generic_category()));
        struct stat st {};
        if (::fstat(fd_, &st) != 0) fail_with_cause(message, std::error_code(errno, std::generic_category()));
        if (S_ISDIR(st.st_mode)) fail_with_cause(message, std::make_error_code(std::errc::is_a_directory));
        if (!S_ISREG(st.st_mode)) fail_with_cause(message, "not a regular file");
        const int flags = ::fcntl(fd_, F_GETFL);
        if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0)
            fail_with_cause(message, std::error_code(errno, std::generic_category()));
    }

    void identify(const std::filesystem::path& path) {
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
    void complete_flac_parameters(const std::filesystem::path& path) {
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
    std::optional<std::uint32_t> stated_bits() const {
        if (params().bits_per_raw_sample > 0) return static_cast<std::uint32_t>(params().bits_per_raw_sample);
        if (params().bits_per_coded_sample > 0) return static_cast<std::uint32_t>(params().bits_per_coded_sample);
        return std::nullopt;
    }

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

void collect_tags(const AVDictionary* metadata, TagLevel level, TagList& tags) {
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_get(metadata, "", entry, AV_DICT_IGNORE_SUFFIX)))
        collect_tag(entry->key, entry->value, level, tags);
}

// For a picture that states no media type: PNG by its signature, else taken as JPEG.
std::string sniffed_mime(const std::vector<std::uint8_t>& data) {
    static constexpr std::uint8_t kPngStart[] = {0x89, 0x50, 0x4E, 0x47};
    bool png = data.size() > 3 && std::equal(std::begin(kPngStart), std::end(kPngStart), data.begin());
    return png ? "image/png" : "image/jpeg";
}

std::string picture_mime(const AVStream& stream, const std::vector<std::uint8_t>& data) {
    if (const AVDictionaryEntry* stated = av_dict_get(stream.metadata, "mimetype", nullptr, 0))
        if (*stated->value) return stated->value;
    switch (stream.codecpar->codec_id) {
        case AV_CODEC_ID_MJPEG: return "image/jpeg";
        case AV_CODEC_ID_PNG: return "image/png";
        case AV_CODEC_ID_BMP: return "image/bmp";
        case AV_CODEC_ID_GIF: return "image/gif";
        case AV_CODEC_ID_TIFF: return "image/tiff";
        case AV_CODEC_ID_WEBP: return "image/webp";
        default: break;
    }
    return sniffed_mime(data);
}

// The picture type number from the usage the library names. "Other" and the fish say nothing
// useful about the picture, and a picture without a usage is taken as the front cover.
std::uint32_t picture_kind(const AVStream& stream) {
    const AVDictionaryEntry* usage = av_dict_get(stream.metadata, "comment", nullptr, 0);
    if (!usage) return kFrontCover;
    auto it = std::find(kPictureUsages.begin(), kPictureUsages.end(), std::string_view(usage->value));
    if (it == kPictureUsages.end()) return kFrontCover;
    auto kind = static_cast<std::uint32_t>(it - kPictureUsages.begin());
    return kind == 0 || kind == kBrightColouredFish ? kFrontCover : kind;
}

std::uint32_t big_endian(const std::uint8_t* bytes, int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
    return value;
}

bool read_at(int fd, std::int64_t offset, std::uint8_t* to, std::size_t count) {
    while (count > 0) {
        ssize_t got = ::pread(fd, to, count, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        to += got;
        offset += got;
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

// One PICTURE block body (RFC 9639, 8.8): type, media type, description, width, height, colour
// depth, palette size, then the image. Nothing when the lengths do not fit or the picture is a
// link ("-->") instead of an image.
std::optional<Picture> parse_flac_picture(std::vector<std::uint8_t> block) {
    std::size_t at = 0;
    auto field = [&](std::uint32_t& value) {
        if (block.size() - at < 4) return false;
        value = big_endian(block.data() + at, 4);
        at += 4;
        return true;
    };
    auto text = [&](std::string& value) {
        std::uint32_t length;
        if (!field(length) || block.size() - at < length) return false;
        value = lossy_utf8(std::string_view(reinterpret_cast<const char*>(block.data() + at), length));
        at += length;
        return true;
    };
    std::uint32_t type, depth, colours, length;
    std::string mime, description;
    Picture picture;
    if (!field(type) || !text(mime) || !text(description) || !field(picture.width) || !field(picture.height) ||
        !field(depth) || !field(colours) || !field(length) || block.size() - at < length || mime == "-->")
        return std::nullopt;
    // The image is most of the block: keep the block's memory rather than copy it.
    block.erase(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(at));
    block.resize(length);
    picture.data = std::move(block);
    picture.mime = mime.empty() ? sniffed_mime(picture.data) : mime;
    picture.kind = type == 0 || type == kBrightColouredFish || type >= kPictureUsages.size() ? kFrontCover : type;
    return picture;
}

// One VORBIS_COMMENT block body (RFC 9639, 8.6; little-endian lengths): vendor string, then
// "KEY=value" entries.
void parse_vorbis_comments(const std::vector<std::uint8_t>& block, TagList& tags) {
    std::size_t at = 0;
    auto length = [&](std::uint32_t& value) {
        if (block.size() - at < 4) return false;
        value = block[at] | block[at + 1] << 8 | block[at + 2] << 16 | static_cast<std::uint32_t>(block[at + 3]) << 24;
        at += 4;
        return true;
    };
    std::uint32_t vendor, count;
    if (!length(vendor) || block.size() - at < vendor) return;
    at += vendor;
    if (!length(count)) return;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t size;
        if (!length(size) || block.size() - at < size) return;
        std::string_view comment(reinterpret_cast<const char*>(block.data() + at), size);
        at += size;
        size_t equals = comment.find('=');
        if (equals != std::string_view::npos)
            collect_tag(comment.substr(0, equals), comment.substr(equals + 1), TagLevel::File, tags);
    }
}

void collect_pictures(const AVFormatContext& format, std::vector<Picture>& pictures) {
    for (unsigned i = 0; i < format.nb_streams; ++i) {
        const AVStream& stream = *format.streams[i];
        if (!(stream.disposition & AV_DISPOSITION_ATTACHED_PIC) || stream.attached_pic.size <= 0) continue;
        Picture picture;
        picture.data.assign(stream.attached_pic.data, stream.attached_pic.data + stream.attached_pic.size);
        picture.mime = picture_mime(stream, picture.data);
        picture.kind = picture_kind(stream);
        picture.width = static_cast<std::uint32_t>(std::max(stream.codecpar->width, 0));
        picture.height = static_cast<std::uint32_t>(std::max(stream.codecpar->height, 0));
        pictures.push_back(std::move(picture));
    }
}

// Tags of the whole file first, then those of the chosen track; then the embedded pictures.
void read_metadata(const Source& source, TagList& tags, std::vector<Picture>& pictures) {
    if (source.is_native_flac()) {
        detail::read_flac_blocks(source.fd(), tags, pictures);
        collect_tags(source.track()->metadata, TagLevel::Track, tags);
        return;
    }
    collect_tags(source.format()->metadata, TagLevel::File, tags);
    collect_tags(source.track()->metadata, TagLevel::Track, tags);
    collect_pictures(*source.format(), pictures);
}

struct CodecContextFree {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

std::unique_ptr<AVCodecContext, CodecContextFree> open_decoder(const AVCodecParameters& params) {
    bool lossless = std::find(kLosslessCodecs.begin(), kLosslessCodecs.end(), params.codec_id) != kLosslessCodecs.end();
    const AVCodec* codec = lossless ? avcodec_find_decoder(params.codec_id) : nullptr;
    if (!codec)
        fail_with_cause(std::string(kUnsupportedCodec),
                        fmt::format("unsupported audio codec: {}", avcodec_get_name(params.codec_id)));
    std::unique_ptr<AVCodecContext, CodecContextFree> decoder(avcodec_alloc_context3(codec));
    if (!decoder) throw std::bad_alloc();
    int result = avcodec_parameters_to_context(decoder.get(), &params);
    // FLAC frames carry a CRC-16 that the decoder ignores unless asked; a damaged frame would
    // otherwise come out as wrong samples without any error.
    if (result >= 0) {
        decoder->err_recognition |= AV_EF_CRCCHECK | AV_EF_EXPLODE;
        result = avcodec_open2(decoder.get(), codec, nullptr);
    }
    if (result < 0) fail_with_cause(std::string(kUnsupportedCodec), av_error_text(result));
    return decoder;
}

[[noreturn]] void fail_decoding(int code) {
    if (code == AVERROR_INVALIDDATA) throw Error(fmt::format("corrupt audio data: {}", av_error_text(code)));
    throw Error(av_error_text(code));
}

// Converts `count` samples of type T starting at `in`, `stride` apart, with `scale`.
template <typename T, typename Scale>
void convert(const std::uint8_t* in, std::size_t stride, std::size_t count, double* out, Scale scale) {
    const T* samples = reinterpret_cast<const T*>(in);
    for (std::size_t i = 0; i < count; ++i) out[i] = scale(samples[i * stride]);
}

// Appends one decoded buffer to the output channels. The divisions are by exact powers of two,
// so signed full scale is exactly -1.0. The library delivers 24-bit audio in the upper bits of
// 32-bit samples and unsigned 16/24/32-bit audio already offset to signed, so the 32-bit and
// 16-bit rules give the same values as scaling the stored codes would.
void append_frame(const AVFrame& frame, std::vector<std::vector<double>>& channels) {
    auto format = static_cast<AVSampleFormat>(frame.format);
    auto count = static_cast<std::size_t>(frame.nb_samples);
    auto frame_channels = static_cast<std::size_t>(frame.ch_layout.nb_channels);
    if (channels.empty()) channels.resize(frame_channels);
    if (frame_channels != channels.size())
        throw Error(fmt::format("corrupt audio data: the channel count changes from {} to {} within the stream",
                                channels.size(), frame_channels));
    bool planar = av_sample_fmt_is_planar(format);
    auto bytes = static_cast<std::size_t>(av_get_bytes_per_sample(format));
    std::size_t stride = planar ? 1 : frame_channels;
    for (std::size_t c = 0; c < frame_channels; ++c) {
        const std::uint8_t* in = planar ? frame.extended_data[c] : frame.extended_data[0] + c * bytes;
        std::vector<double>& out = channels[c];
        std::size_t start = out.size();
        out.resize(start + count);
        double* to = out.data() + start;
        switch (av_get_packed_sample_fmt(format)) {
            case AV_SAMPLE_FMT_U8:
                convert<std::uint8_t>(in, stride, count, to, [](std::uint8_t x) { return x / 128.0 - 1.0; });
                break;
            case AV_SAMPLE_FMT_S16:
                convert<std::int16_t>(in, stride, count, to, [](std::int16_t x) { return x / 32768.0; });
                break;
            case AV_SAMPLE_FMT_S32:
                convert<std::int32_t>(in, stride, count, to, [](std::int32_t x) { return x / 2147483648.0; });
                break;
            case AV_SAMPLE_FMT_S64:
                convert<std::int64_t>(in, stride, count, to,
                                      [](std::int64_t x) { return static_cast<double>(x) / 9223372036854775808.0; });
                break;
            case AV_SAMPLE_FMT_FLT:
                convert<float>(in, stride, count, to, [](float x) { return static_cast<double>(x); });
                break;
            case AV_SAMPLE_FMT_DBL:
                convert<double>(in, stride, count, to, [](double x) { return x; });
                break;
            default:
                throw Error(fmt::format("unsupported sample format {}", av_get_sample_fmt_name(format)));
        }
    }
}

// Takes every buffer the decoder has ready.
void drain(AVCodecContext& decoder, AVFrame& frame, std::vector<std::vector<double>>& channels) {
    while (true) {
        int result = avcodec_receive_frame(&decoder, &frame);
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
        if (result < 0) fail_decoding(result);
        append_frame(frame, channels);
        av_frame_unref(&frame);
    }
}

std::vector<std::vector<double>> decode_track(const Source& source) {
    auto decoder = open_decoder(source.params());
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    if (!packet || !frame) throw std::bad_alloc();

    std::vector<std::vector<double>> channels;
    auto reserve = [&] {
        if (auto frames = source.stated_frames())
            for (auto& channel : channels) channel.reserve(static_cast<std::size_t>(std::min(*frames, kMaxReservedFrames)));
    };
    while (true) {
        int result = av_read_frame(source.format(), packet.get());
        if (result == AVERROR_EOF) break;
        if (result < 0) throw Error(av_error_text(result));
        if (packet->stream_index != source.track()->index) {
            av_packet_unref(packet.get());
            continue;
        }
        result = avcodec_send_packet(decoder.get(), packet.get());
        av_packet_unref(packet.get());
        if (result < 0) fail_decoding(result);
        bool first = channels.empty();
        drain(*decoder, *frame, channels);
        if (first && !channels.empty()) reserve();
    }
    source.check_io();
    int result = avcodec_send_packet(decoder.get(), nullptr);
    if (result < 0) fail_decoding(result);
    drain(*decoder, *frame, channels);
    if (channels.empty()) throw Error("no audio decoded");
    // A FLAC file cut at a frame boundary decodes without any error, only shorter than it says.
    auto decoded = static_cast<std::int64_t>(channels.front().size());
    if (auto stated = source.flac_frames(); stated && *stated != decoded)
        throw Error(fmt::format("corrupt audio data: decoded {} frames, the stream information states {}", decoded,
                                *stated));
    return channels;
}

}  // namespace

ProbeInfo probe(const std::filesystem::path& path) {
    Source source(path);
    ProbeInfo info;
    read_metadata(source, info.tags, info.pictures);
    fill_from_path(path, info.tags);
    info.channels = source.channels();
    info.rate = source.rate();
    info.bits = source.bits();
    if (auto frames = source.stated_frames()) info.duration = static_cast<double>(*frames) / info.rate;
    return info;
}

Decoded read_audio(const std::filesystem::path& path) {
    Source source(path);
    Decoded decoded;
    try {
        decoded.channels = decode_track(source);
    } catch (const Error&) {
        fail_with_current(fmt::format("cannot decode {}", path_text(path)));
    }
    read_metadata(source, decoded.tags, decoded.pictures);
    decoded.bits = source.bits();
    decoded.rate = source.rate();
    return decoded;
}

namespace detail {

// The comments and pictures of a native FLAC stream, read from its metadata blocks as stored. The
// library's FLAC reader joins repeated comments into one value with ";", drops a picture whose
// media type is empty and reports only the image codec of the others.
void read_flac_blocks(int fd, TagList& tags, std::vector<Picture>& pictures) {
    constexpr std::uint8_t kVorbisCommentBlock = 4;
    constexpr std::uint8_t kPictureBlock = 6;
    std::uint8_t head[10];
    std::int64_t offset = 0;
    // An ID3v2 tag in front (ID3v2.4 structure, 3.1) is skipped as the library skips it.
    if (read_at(fd, 0, head, sizeof head) && std::memcmp(head, "ID3", 3) == 0) {
        offset = 10 + ((head[6] & 0x7F) << 21 | (head[7] & 0x7F) << 14 | (head[8] & 0x7F) << 7 | (head[9] & 0x7F));
        if (head[5] & 0x10) offset += 10;  // footer
    }
    if (!read_at(fd, offset, head, 4) || std::memcmp(head, "fLaC", 4) != 0) return;
    offset += 4;
    bool last = false;
    while (!last && read_at(fd, offset, head, 4)) {
        last = head[0] & 0x80;
        std::uint8_t type = head[0] & 0x7F;
        std::uint32_t length = big_endian(head + 1, 3);
        if (type == kVorbisCommentBlock || type == kPictureBlock) {
            std::vector<std::uint8_t> block(length);
            if (!read_at(fd, offset + 4, block.data(), length)) return;
            if (type == kVorbisCommentBlock) parse_vorbis_comments(block, tags);
            else if (auto picture = parse_flac_picture(std::move(block))) pictures.push_back(std::move(*picture));
        }
        offset += 4 + length;
    }
}

}  // namespace detail

}  // namespace quillmere
