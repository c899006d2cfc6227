/*
 * Writes 24- or 32-bit PCM as WAVE_FORMAT_EXTENSIBLE. wav_header lays out RIFF, or RF64 with a
 * ds64 chunk when wav_uses_rf64 says so. write_wav packs the channels interleaved, little-endian,
 * straight into the OutputFile buffer. An ID3v2 tag, when there is one, follows the data in an
 * "id3 " chunk whose padded size wav_trailer_bytes supplies, so every header size is known before
 * any sample is written.
 */
#include "io/wav.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/check.h"
#include "common/error.h"
#include "io/byte_order.h"
#include "io/id3.h"
#include "io/output_file.h"

namespace quillmere {

namespace {

constexpr std::uint16_t kFormatExtensible = 0xFFFE;
constexpr std::uint32_t kFormatChunkBytes = 40;  // size field of the extensible "fmt " chunk
constexpr std::uint16_t kExtensionBytes = 22;
constexpr std::uint32_t kMaskFrontCentre = 0x4;
constexpr std::uint32_t kMaskFrontLeftRight = 0x3;
// KSDATAFORMAT_SUBTYPE_PCM as stored in the file.
constexpr std::array<std::uint8_t, 16> kSubFormatPcm = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                        0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// Counts "WAVE" (4), the fmt chunk (8 + 40) and the data chunk header (8): 4 + 48 + 8 = 60.
constexpr std::uint64_t kRiffHeaderAfterSize = 60;  // RIFF size = data bytes + this
// The same 60 plus the ds64 chunk, 8 header bytes and a 28-byte body: 96.
constexpr std::uint64_t kRf64HeaderAfterSize = 96;  // ds64 RIFF size = data bytes + this
constexpr std::uint32_t kSizeInDs64 = 0xFFFFFFFF;
constexpr std::size_t kMaxBlockAlign = 0xFFFF;  // bytes per frame; the field has 16 bits
constexpr std::uint64_t kChunkHeaderBytes = 8;  // four-character id and 32-bit size

struct Bytes {
    std::vector<std::uint8_t> out;
    void tag(const char (&text)[5]) { out.insert(out.end(), text, text + 4); }
    void le(std::uint64_t value, int size) { append_le(out, value, size); }
};

void format_chunk(Bytes& b, std::uint32_t rate, std::uint32_t bits, std::size_t channel_count) {
    const auto align = static_cast<std::uint16_t>(bits / 8 * channel_count);
    // A speaker mask is set only for mono (centre) and stereo (left, right); any other count gets
    // 0, assigning no positions.
    const std::uint32_t mask = channel_count == 1 ? kMaskFrontCentre
                               : channel_count == 2 ? kMaskFrontLeftRight
                                                    : 0;
    b.tag("fmt ");
    b.le(kFormatChunkBytes, 4);
    b.le(kFormatExtensible, 2);
    b.le(channel_count, 2);
    b.le(rate, 4);
    b.le(static_cast<std::uint32_t>(std::uint64_t{rate} * align), 4);
    b.le(align, 2);
    b.le(bits / 8 * 8, 2);
    b.le(kExtensionBytes, 2);
    b.le(bits, 2);
    b.le(mask, 4);
    b.out.insert(b.out.end(), kSubFormatPcm.begin(), kSubFormatPcm.end());
}

template <int Bytes>
void pack(std::uint8_t* out, std::span<const UnsetPcm> channels, std::size_t first, std::size_t count) {
    for (std::size_t f = first; f < first + count; ++f) {
        for (const auto& channel : channels) {
            // The low Bytes bytes of each value cast to uint32_t go out least significant first,
            // one channel after another within a frame, so the output is interleaved.
            const auto v = static_cast<std::uint32_t>(channel[f]);
            for (int i = 0; i < Bytes; ++i) *out++ = static_cast<std::uint8_t>(v >> (8 * i));
        }
    }
}

// The "id3 " chunk's id and size; the tag itself follows.
std::array<std::uint8_t, kChunkHeaderBytes> id3_chunk_header(std::uint64_t tag_bytes) {
    Bytes b;
    b.tag("id3 ");
    b.le(tag_bytes, 4);
    std::array<std::uint8_t, kChunkHeaderBytes> out{};
    std::copy(b.out.begin(), b.out.end(), out.begin());
    return out;
}

}  // namespace

std::uint64_t wav_trailer_bytes(std::uint64_t data_bytes, std::uint64_t tag_bytes) {
    // Without a tag there is no chunk and no padding. Otherwise the trailer holds a pad byte after
    // odd-length data, the 8-byte chunk header, the tag, and a pad byte after an odd tag. For
    // example, 9 data bytes and a 101-byte tag give 1 + 8 + 101 + 1 = 111.
    if (tag_bytes == 0) return 0;
    return data_bytes % 2 + kChunkHeaderBytes + tag_bytes + tag_bytes % 2;
}

std::vector<std::uint8_t> wav_header(std::uint32_t rate, std::uint32_t bits, std::size_t channel_count,
                                     std::uint64_t frames, std::uint64_t tag_bytes) {
    check(bits == 24 || bits == 32, "wav_header: bits must be 24 or 32");
    check(bits / 8 * channel_count <= kMaxBlockAlign, "wav_header: too many channels for a WAV frame");
    const auto align = static_cast<std::uint16_t>(bits / 8 * channel_count);
    const std::uint64_t data = frames * align;
    const std::uint64_t trailer = wav_trailer_bytes(data, tag_bytes);
    Bytes b;
    // The choice counts the trailer too, since the RIFF size must cover everything after the data.
    if (!wav_uses_rf64(data + trailer)) {
        b.tag("RIFF");
        b.le(data + trailer + kRiffHeaderAfterSize, 4);
        b.tag("WAVE");
        format_chunk(b, rate, bits, channel_count);
        b.tag("data");
        b.le(data, 4);
        return b.out;
    }
    b.tag("RF64");
    // In RF64 the 32-bit RIFF and data sizes hold 0xFFFFFFFF, and readers take the real values
    // from ds64.
    b.le(kSizeInDs64, 4);
    b.tag("WAVE");
    b.tag("ds64");
    // The ds64 body holds the RIFF size, data size and frame count of 8 bytes each, plus a 4-byte
    // table count: 28 bytes.
    b.le(28, 4);
    b.le(data + trailer + kRf64HeaderAfterSize, 8);
    b.le(data, 8);
    b.le(frames, 8);
    b.le(0, 4);  // no table entries
    format_chunk(b, rate, bits, channel_count);
    b.tag("data");
    b.le(kSizeInDs64, 4);
    return b.out;
}

void write_wav(const std::filesystem::path& path, std::uint32_t rate, std::uint32_t bits,
               std::span<const UnsetPcm> channels, const TagList& tags,
               std::span<const Picture> pictures) {
    // Checked before the file is created, so an unsupported depth leaves no empty file behind.
    if (bits != 24 && bits != 32) throw Error("WAV output supports 24 or 32 bit");
    OutputFile file(path);
    write_wav(file, rate, bits, channels, tags, pictures);
    file.close();
}

void write_wav(OutputFile& file, std::uint32_t rate, std::uint32_t bits,
               std::span<const UnsetPcm> channels, const TagList& tags,
               std::span<const Picture> pictures, const FramesAwait& await) {
    if (bits != 24 && bits != 32) throw Error("WAV output supports 24 or 32 bit");
    check(bits / 8 * channels.size() <= kMaxBlockAlign, "write_wav: too many channels for a WAV frame");
    // The frame count is the first channel's length; longer channels are accepted, but their extra
    // samples are not written.
    const std::size_t frames = channels.empty() ? 0 : channels.front().size();
    for (const auto& channel : channels) check(channel.size() >= frames, "write_wav: channel shorter than the first");

    const std::vector<std::uint8_t> tag = id3v2_tag(tags, pictures);
    file.write(wav_header(rate, bits, channels.size(), frames, tag.size()));
    const std::size_t frame_bytes = bits / 8 * channels.size();
    std::size_t done = 0;
    while (done < frames) {
        // Asks for room for at least one frame and fills as many whole frames as fit, so no frame
        // is split across a drain. For example, 6-byte frames in an empty 4 MiB buffer take 699050
        // frames.
        auto room = file.room(frame_bytes);
        const std::size_t count = std::min(frames - done, room.size() / frame_bytes);
        // await receives the total frames needed before they are packed, so channels still being
        // filled are read only where already complete.
        if (await) await(done + count);
        if (bits == 24)
            pack<3>(room.data(), channels, done, count);
        else
            pack<4>(room.data(), channels, done, count);
        file.advance(count * frame_bytes);
        done += count;
    }
    // With an empty tag the file ends at the data, matching a header computed with tag_bytes 0.
    if (tag.empty()) return;
    const std::uint64_t data = std::uint64_t{frames} * frame_bytes;
    if (data % 2 != 0) file.write_fill(0, 1);  // chunks start on even offsets
    file.write(id3_chunk_header(tag.size()));
    file.write(tag);
    if (tag.size() % 2 != 0) file.write_fill(0, 1);
}

}  // namespace quillmere
