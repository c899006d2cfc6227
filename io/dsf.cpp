/*
 * Builds, parses and writes DSF files. A file starts with the fixed header, made of the "DSD ",
 * "fmt " and "data" chunk headers in a row. After it comes the sample data, where block k of each
 * channel follows block k of the channel before. An ID3v2 tag is appended at the end. The path
 * overload opens an OutputFile, and the vector overload wraps its vectors in a block-copying
 * callback. Both end in the callback writer, which fills each block in place and pads it with the
 * idle byte.
 */
#include "io/dsf.h"

#include <fcntl.h>

#include <algorithm>
#include <string_view>

#include "common/error.h"
#include "common/posix.h"
#include "io/byte_order.h"
#include "io/id3.h"
#include "io/output_file.h"

namespace quillmere {

namespace {

// The chunk holds its id (4 bytes), its size (8), the total file size (8) and the tag offset (8).
constexpr std::uint64_t kDsdChunkBytes = 28;
// The chunk holds its id, size, version, format, channel type, channel count, rate and bits (4 or
// 8 bytes each), then the sample count (8), block size (4) and a reserved word (4).
constexpr std::uint64_t kFmtChunkBytes = 52;
constexpr std::uint64_t kDataChunkHeaderBytes = 12;
constexpr std::uint32_t kFormatVersion = 1;
constexpr std::uint32_t kFormatDsdRaw = 0;
constexpr std::uint32_t kBitsPerSample = 1;

// Writes the header's fields in the order they are called, with `at` moving on by each field's
// width. dsf_header's sequence of calls is the layout.
struct Fields {
    std::array<std::uint8_t, kDsfHeaderBytes> out{};
    std::size_t at = 0;
    // A literal such as "DSD " has five chars counting its terminator, and only the four letters
    // are copied.
    void tag(const char (&text)[5]) {
        std::copy(text, text + 4, out.begin() + at);
        at += 4;
    }
    void le(std::uint64_t value, int size) {
        store_le(out.data() + at, value, size);
        at += static_cast<std::size_t>(size);
    }
};

constexpr std::uint32_t kMaxChannels = 6;

// The little-endian number of `size` bytes at `at`.
std::uint64_t load_le(std::span<const std::uint8_t> bytes, std::size_t at, int size) {
    std::uint64_t value = 0;
    // Reads from the last byte down, so each shift lifts the bytes already read. For size 2, the
    // bytes 0x34 0x12 give 0x1234. Bounds rest on the size check in parse_dsf_header.
    for (int i = size - 1; i >= 0; --i) value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
    return value;
}

bool tag_at(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view tag) {
    return std::equal(tag.begin(), tag.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// Rounds bits up to bytes, then bytes up to whole blocks: 10 samples make 2 bytes and so one
// block.
std::uint64_t blocks_per_channel(std::uint64_t samples) {
    const std::uint64_t bytes = (samples + 7) / 8;
    return (bytes + kDsfBlockBytes - 1) / kDsfBlockBytes;
}

}  // namespace

std::array<std::uint8_t, kDsfHeaderBytes> dsf_header(std::uint32_t rate, std::uint64_t samples,
                                                     std::size_t channel_count, std::uint64_t tag_bytes) {
    // The data size counts whole blocks per channel, so the padding of each channel's last block
    // is included.
    const std::uint64_t data = kDsfBlockBytes * blocks_per_channel(samples) * channel_count;
    Fields f;
    f.tag("DSD ");
    f.le(kDsdChunkBytes, 8);
    // The stated file size is the header, the data and the tag together.
    f.le(kDsfHeaderBytes + data + tag_bytes, 8);
    // An offset of 0 says the file has no tag.
    f.le(tag_bytes > 0 ? kDsfHeaderBytes + data : 0, 8);  // where the tag starts
    f.tag("fmt ");
    f.le(kFmtChunkBytes, 8);
    f.le(kFormatVersion, 4);
    f.le(kFormatDsdRaw, 4);
    // The channel type equals the count only for mono and stereo, the only counts that get this
    // far.
    f.le(channel_count, 4);  // channel type: 1 mono, 2 stereo
    f.le(channel_count, 4);
    f.le(rate, 4);
    f.le(kBitsPerSample, 4);
    f.le(samples, 8);
    f.le(kDsfBlockBytes, 4);
    f.le(0, 4);
    f.tag("data");
    // The data chunk's size counts its own 12-byte header as well.
    f.le(data + kDataChunkHeaderBytes, 8);
    return f.out;
}

// Accepts a header only if the chunk ids and sizes, the version and the raw format match. It then
// bounds the channel count to 1–6, the bits to 1 or 8, and requires a nonzero rate and block size.
// The stated file size, tag offset and data size are not checked against each other.
std::optional<DsfHeader> parse_dsf_header(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kDsfHeaderBytes) return std::nullopt;
    // The "fmt " chunk starts where the "DSD " chunk ends, and "data" where "fmt " ends.
    constexpr std::size_t fmt = kDsdChunkBytes, data = kDsdChunkBytes + kFmtChunkBytes;
    if (!tag_at(bytes, 0, "DSD ") || load_le(bytes, 4, 8) != kDsdChunkBytes) return std::nullopt;
    if (!tag_at(bytes, fmt, "fmt ") || load_le(bytes, fmt + 4, 8) != kFmtChunkBytes) return std::nullopt;
    if (!tag_at(bytes, data, "data")) return std::nullopt;
    // fmt+12 and fmt+16 are the version and format, after the chunk id and its 8-byte size.
    if (load_le(bytes, fmt + 12, 4) != kFormatVersion || load_le(bytes, fmt + 16, 4) != kFormatDsdRaw)
        return std::nullopt;
    DsfHeader h;
    h.file_bytes = load_le(bytes, 12, 8);
    h.metadata_offset = load_le(bytes, 20, 8);
    h.channel_type = static_cast<std::uint32_t>(load_le(bytes, fmt + 20, 4));
    h.channel_count = static_cast<std::uint32_t>(load_le(bytes, fmt + 24, 4));
    h.rate = static_cast<std::uint32_t>(load_le(bytes, fmt + 28, 4));
    h.bits_per_sample = static_cast<std::uint32_t>(load_le(bytes, fmt + 32, 4));
    h.samples = load_le(bytes, fmt + 36, 8);
    h.block_bytes = static_cast<std::uint32_t>(load_le(bytes, fmt + 44, 4));
    h.data_bytes = load_le(bytes, data + 4, 8);
    if (h.channel_count == 0 || h.channel_count > kMaxChannels) return std::nullopt;
    if (h.bits_per_sample != 1 && h.bits_per_sample != 8) return std::nullopt;
    if (h.rate == 0 || h.block_bytes == 0) return std::nullopt;
    return h;
}

std::optional<DsfHeader> read_dsf_header(const std::filesystem::path& path) {
    const Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::array<std::uint8_t, kDsfHeaderBytes> bytes{};
    // A file that cannot be opened or is shorter than the header gives nothing, as a malformed
    // header does.
    if (!in || !read_at(in.get(), 0, bytes)) return std::nullopt;
    return parse_dsf_header(bytes);
}

void require_dsf_channels(std::size_t channel_count) {
    if (channel_count != 1 && channel_count != 2) throw Error("DSF output supports mono or stereo");
}

namespace {

void require_writable(std::uint64_t samples, std::span<const std::vector<std::uint8_t>> channels) {
    require_dsf_channels(channels.size());
    if (samples == 0) throw Error("no DSD samples to write");
    // Each channel needs at least ceil(samples / 8) bytes, and any extra bytes are ignored.
    const std::uint64_t bytes = (samples + 7) / 8;
    for (const auto& channel : channels)
        if (channel.size() < bytes) throw Error("channel data shorter than sample count");
}

}  // namespace

void write_dsf(const std::filesystem::path& path, std::uint32_t rate, std::uint64_t samples,
               std::span<const std::vector<std::uint8_t>> channels, const TagList& tags,
               std::span<const Picture> pictures) {
    // The input is checked before the OutputFile is constructed.
    require_writable(samples, channels);
    OutputFile file(path);
    write_dsf(file, rate, samples, channels, tags, pictures);
    file.close();
}

void write_dsf(OutputFile& file, std::uint32_t rate, std::uint64_t samples,
               std::span<const std::vector<std::uint8_t>> channels, const TagList& tags,
               std::span<const Picture> pictures) {
    require_writable(samples, channels);
    // Block k starts k block lengths into the channel. The span is only `used` bytes long, so the
    // last block reads no further than the byte count checked above.
    auto copy = [&](std::size_t channel, std::uint64_t block, std::span<std::uint8_t> out) {
        const auto first = channels[channel].begin() + static_cast<std::ptrdiff_t>(block * kDsfBlockBytes);
        std::copy(first, first + static_cast<std::ptrdiff_t>(out.size()), out.begin());
    };
    write_dsf(file, rate, samples, channels.size(), copy, tags, pictures);
}

void write_dsf(OutputFile& file, std::uint32_t rate, std::uint64_t samples, std::size_t channel_count,
               const DsfBlockSource& source, const TagList& tags, std::span<const Picture> pictures) {
    // With a callback there is no data to measure, so only the channel count and sample count are
    // checked.
    require_dsf_channels(channel_count);
    if (samples == 0) throw Error("no DSD samples to write");
    const std::uint64_t bytes = (samples + 7) / 8;
    // The tag is built first because the header states its size and offset.
    const auto tag = id3v2_tag(tags, pictures);
    file.write(dsf_header(rate, samples, channel_count, tag.size()));
    const std::uint64_t blocks = blocks_per_channel(samples);
    for (std::uint64_t k = 0; k < blocks; ++k) {
        // Every block is full except perhaps the last one. If the bytes come to 2.5 blocks, block
        // 2 uses half a block.
        const std::size_t used =
            static_cast<std::size_t>(std::min<std::uint64_t>(kDsfBlockBytes, bytes - k * kDsfBlockBytes));
        for (std::size_t channel = 0; channel < channel_count; ++channel) {
            // Each block is filled straight into the file's buffer, the idle end behind it.
            const std::span<std::uint8_t> room = file.room(kDsfBlockBytes).first(kDsfBlockBytes);
            source(channel, k, room.first(used));
            std::fill(room.begin() + static_cast<std::ptrdiff_t>(used), room.end(), kDsdIdleByte);
            file.advance(kDsfBlockBytes);
        }
    }
    // The tag goes right after the data, at the offset the header recorded: the header size plus
    // the data size.
    file.write(tag);
}

}  // namespace quillmere
