/*
 * Opens a file through Source and gathers its tags and pictures, either from native FLAC blocks or
 * from the demuxer's dictionaries and attached-picture streams. probe stops after the metadata and
 * fills gaps from the path. read_audio first decodes the chosen track into one vector of doubles
 * per channel, then reads the metadata from the same Source. Decoding accepts only codec ids in
 * kLosslessCodecs and makes the decoder check CRCs and fail on damage. It also rejects a FLAC
 * stream whose decoded length differs from its stated frame count.
 */
#include "io/read.h"

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "common/error.h"
#include "common/text.h"
#include "io/detail/flac_blocks.h"
#include "io/detail/picture_rules.h"
#include "io/detail/samples.h"
#include "io/detail/source.h"
#include "io/names.h"
#include "io/tag_keys.h"

namespace quillmere {

namespace {

// Stated frame counts come from the file and may lie; reserving beyond this only grows on demand.
constexpr std::int64_t kMaxReservedFrames = std::int64_t{1} << 27;

constexpr std::string_view kUnsupportedCodec =
    "unsupported codec (only lossless: FLAC, WAV, AIFF, Apple Lossless; no AAC)";

// Only these ids ever reach avcodec_find_decoder; any other id fails with kUnsupportedCodec even
// where the library has a decoder for it.
constexpr std::array kLosslessCodecs = {
    AV_CODEC_ID_FLAC,       AV_CODEC_ID_ALAC,       AV_CODEC_ID_PCM_U8,     AV_CODEC_ID_PCM_S8,
    AV_CODEC_ID_PCM_S16LE,  AV_CODEC_ID_PCM_S16BE,  AV_CODEC_ID_PCM_U16LE,  AV_CODEC_ID_PCM_U16BE,
    AV_CODEC_ID_PCM_S24LE,  AV_CODEC_ID_PCM_S24BE,  AV_CODEC_ID_PCM_U24LE,  AV_CODEC_ID_PCM_U24BE,
    AV_CODEC_ID_PCM_S32LE,  AV_CODEC_ID_PCM_S32BE,  AV_CODEC_ID_PCM_U32LE,  AV_CODEC_ID_PCM_U32BE,
    AV_CODEC_ID_PCM_S64LE,  AV_CODEC_ID_PCM_S64BE,  AV_CODEC_ID_PCM_F32LE,  AV_CODEC_ID_PCM_F32BE,
    AV_CODEC_ID_PCM_F64LE,  AV_CODEC_ID_PCM_F64BE,  AV_CODEC_ID_PCM_S8_PLANAR, AV_CODEC_ID_PCM_S16LE_PLANAR,
    AV_CODEC_ID_PCM_S16BE_PLANAR, AV_CODEC_ID_PCM_S24LE_PLANAR, AV_CODEC_ID_PCM_S32LE_PLANAR,
};

void collect_tags(const AVDictionary* metadata, TagLevel level, TagList& tags) {
    const AVDictionaryEntry* entry = nullptr;
    // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and handing back the previous
    // entry continues after it, so this walks the whole dictionary in order; a null dictionary
    // yields nothing.
    while ((entry = av_dict_get(metadata, "", entry, AV_DICT_IGNORE_SUFFIX)))
        collect_tag(entry->key, entry->value, level, tags);
}

// The media type the stream states, else the one of its image codec, else sniffed.
std::string picture_mime(const AVStream& stream, const std::vector<std::uint8_t>& data) {
    // An empty stated type falls through to the codec table instead of being returned.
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

void collect_pictures(const AVFormatContext& format, std::vector<Picture>& pictures) {
    for (unsigned i = 0; i < format.nb_streams; ++i) {
        const AVStream& stream = *format.streams[i];
        // Only streams marked as an attached picture and holding a non-empty packet become
        // pictures; the audio track is skipped here.
        if (!(stream.disposition & AV_DISPOSITION_ATTACHED_PIC) || stream.attached_pic.size <= 0) continue;
        Picture picture;
        picture.data.assign(stream.attached_pic.data, stream.attached_pic.data + stream.attached_pic.size);
        picture.mime = picture_mime(stream, picture.data);
        const AVDictionaryEntry* usage = av_dict_get(stream.metadata, "comment", nullptr, 0);
        // The stream's "comment" entry names the picture's use; without one, picture_kind_of_usage
        // receives nullopt.
        picture.kind = picture_kind_of_usage(usage ? std::optional<std::string_view>(usage->value) : std::nullopt);
        // Negative dimensions become 0, the value Picture uses for unknown.
        picture.width = static_cast<std::uint32_t>(std::max(stream.codecpar->width, 0));
        picture.height = static_cast<std::uint32_t>(std::max(stream.codecpar->height, 0));
        pictures.push_back(std::move(picture));
    }
}

// Tags of the whole file first, then those of the chosen track; then the embedded pictures.
void read_metadata(const Source& source, TagList& tags, std::vector<Picture>& pictures) {
    // Native FLAC reads its metadata blocks straight from the descriptor, so the file-level
    // dictionary and the attached-picture streams are not consulted; only the track dictionary is
    // still added after them.
    if (source.is_native_flac()) {
        read_flac_blocks(source.fd(), tags, pictures);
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
    // Frames are decoded on two threads where they can be had, since a track is decoded whole
    // before anything else can start; where the system refuses the threads, on one.
    int result = 0;
    // Each attempt builds a fresh context. A failure to copy the parameters ends the loop at once,
    // since it does not depend on the thread count, and its code is what the failure reports.
    for (const int threads : {2, 1}) {
        std::unique_ptr<AVCodecContext, CodecContextFree> decoder(avcodec_alloc_context3(codec));
        if (!decoder) throw std::bad_alloc();
        result = avcodec_parameters_to_context(decoder.get(), &params);
        if (result < 0) break;
        // FLAC frames carry a CRC-16 that the decoder ignores unless asked; a damaged frame would
        // otherwise come out as wrong samples without any error.
        decoder->err_recognition |= AV_EF_CRCCHECK | AV_EF_EXPLODE;
        decoder->thread_count = threads;
        decoder->thread_type = FF_THREAD_FRAME;
        result = avcodec_open2(decoder.get(), codec, nullptr);
        if (result >= 0) return decoder;
    }
    fail_with_cause(std::string(kUnsupportedCodec), av_error_text(result));
}

[[noreturn]] void fail_decoding(int code) {
    // Invalid data is reported as corrupt audio; any other code carries only the library's text.
    if (code == AVERROR_INVALIDDATA) throw Error(fmt::format("corrupt audio data: {}", av_error_text(code)));
    throw Error(av_error_text(code));
}

// Takes every buffer the decoder has ready.
void drain(AVCodecContext& decoder, AVFrame& frame, std::vector<std::vector<double>>& channels) {
    while (true) {
        int result = avcodec_receive_frame(&decoder, &frame);
        // EAGAIN means the decoder wants another packet and EOF that it is fully flushed; both end
        // this round without error.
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
    // Reserves only once the first decoded frame has produced the channels, since their count is
    // unknown before that. The stated count is capped, so a claim of 2^40 frames reserves only
    // 2^27 (134217728) samples per channel.
    auto reserve = [&] {
        if (auto frames = source.stated_frames())
            for (auto& channel : channels) channel.reserve(static_cast<std::size_t>(std::min(*frames, kMaxReservedFrames)));
    };
    while (true) {
        int result = av_read_frame(source.format(), packet.get());
        if (result == AVERROR_EOF) break;
        if (result < 0) throw Error(av_error_text(result));
        // Packets of other streams, such as an attached cover, are released and skipped.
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
    // A null packet switches the decoder to flushing; the drain after it collects the frames it
    // still held back.
    int result = avcodec_send_packet(decoder.get(), nullptr);
    if (result < 0) fail_decoding(result);
    drain(*decoder, *frame, channels);
    if (channels.empty()) throw Error("no audio decoded");
    // A FLAC file cut at a frame boundary decodes without any error, only shorter than it says.
    auto decoded = static_cast<std::int64_t>(channels.front().size());
    // When the Source gives a FLAC frame count, any mismatch fails: 441000 stated against 440000
    // decoded throws instead of returning the shorter track.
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
    // Only probe completes the tags from folder and file names; read_audio returns the file's own
    // tags alone.
    fill_from_path(path, info.tags);
    info.channels = source.channels();
    info.rate = source.rate();
    info.bits = source.bits();
    // Stated frames over rate, e.g. 13230000 frames at 44100 Hz give 300 seconds; with no stated
    // count the duration stays absent.
    if (auto frames = source.stated_frames()) info.duration = static_cast<double>(*frames) / info.rate;
    return info;
}

Decoded read_audio(const std::filesystem::path& path) {
    Source source(path);
    Decoded decoded;
    try {
        // Only errors from decoding are rewrapped under "cannot decode {path}"; opening the Source
        // and reading metadata throw unchanged.
        decoded.channels = decode_track(source);
    } catch (const Error&) {
        fail_with_current(fmt::format("cannot decode {}", path_text(path)));
    }
    read_metadata(source, decoded.tags, decoded.pictures);
    decoded.bits = source.bits();
    decoded.rate = source.rate();
    return decoded;
}

}  // namespace quillmere
