#include "io/dsf.h"

#include <algorithm>

#include "common/error.h"
#include "io/byte_order.h"
#include "io/id3.h"
#include "io/output_file.h"

namespace quillmere {

namespace {

constexpr std::uint64_t kDsdChunkBytes = 28;
constexpr std::uint64_t kFmtChunkBytes = 52;
constexpr std::uint64_t kDataChunkHeaderBytes = 12;
constexpr std::uint32_t kFormatVersion = 1;
constexpr std::uint32_t kFormatDsdRaw = 0;
constexpr std::uint32_t kBitsPerSample = 1;

struct Fields {
    std::array<std::uint8_t, kDsfHeaderBytes> out{};
    std::size_t at = 0;
    void tag(const char (&text)[5]) {
        std::copy(text, text + 4, out.begin() + at);
        at += 4;
    }
    void le(std::uint64_t value, int size) {
        store_le(out.data() + at, value, size);
        at += static_cast<std::size_t>(size);
    }
};

std::uint64_t blocks_per_channel(std::uint64_t samples) {
    const std::uint64_t bytes = (samples + 7) / 8;
    return (bytes + kDsfBlockBytes - 1) / kDsfBlockBytes;
}

}  // namespace

std::array<std::uint8_t, kDsfHeaderBytes> dsf_header(std::uint32_t rate, std::uint64_t samples,
                                                     std::size_t channel_count, std::uint64_t tag_bytes) {
    const std::uint64_t data = kDsfBlockBytes * blocks_per_channel(samples) * channel_count;
    Fields f;
    f.tag("DSD ");
    f.le(kDsdChunkBytes, 8);
    f.le(kDsfHeaderBytes + data + tag_bytes, 8);
    f.le(tag_bytes > 0 ? kDsfHeaderBytes + data : 0, 8);  // where the tag starts
    f.tag("fmt ");
    f.le(kFmtChunkBytes, 8);
    f.le(kFormatVersion, 4);
    f.le(kFormatDsdRaw, 4);
    f.le(channel_count, 4);  // channel type: 1 mono, 2 stereo
    f.le(channel_count, 4);
    f.le(rate, 4);
    f.le(kBitsPerSample, 4);
    f.le(samples, 8);
    f.le(kDsfBlockBytes, 4);
    f.le(0, 4);
    f.tag("data");
    f.le(data + kDataChunkHeaderBytes, 8);
    return f.out;
}

void require_dsf_channels(std::size_t channel_count) {
    if (channel_count != 1 && channel_count != 2) throw Error("DSF output supports mono or stereo");
}

namespace {

void require_writable(std::uint64_t samples, std::span<const std::vector<std::uint8_t>> channels) {
    require_dsf_channels(channels.size());
    if (samples == 0) throw Error("no DSD samples to write");
    const std::uint64_t bytes = (samples + 7) / 8;
    for (const auto& channel : channels)
        if (channel.size() < bytes) throw Error("channel data shorter than sample count");
}

}  // namespace

void write_dsf(const std::filesystem::path& path, std::uint32_t rate, std::uint64_t samples,
               std::span<const std::vector<std::uint8_t>> channels, const TagList& tags,
               std::span<const Picture> pictures) {
    require_writable(samples, channels);
    OutputFile file(path);
    write_dsf(file, rate, samples, channels, tags, pictures);
    file.close();
}

void write_dsf(OutputFile& file, std::uint32_t rate, std::uint64_t samples,
               std::span<const std::vector<std::uint8_t>> channels, const TagList& tags,
               std::span<const Picture> pictures) {
    require_writable(samples, channels);
    auto copy = [&](std::size_t channel, std::uint64_t block, std::span<std::uint8_t> out) {
        const auto first = channels[channel].begin() + static_cast<std::ptrdiff_t>(block * kDsfBlockBytes);
        std::copy(first, first + static_cast<std::ptrdiff_t>(out.size()), out.begin());
    };
    write_dsf(file, rate, samples, channels.size(), copy, tags, pictures);
}

void write_dsf(OutputFile& file, std::uint32_t rate, std::uint64_t samples, std::size_t channel_count,
               const DsfBlockSource& source, const TagList& tags, std::span<const Picture> pictures) {
    require_dsf_channels(channel_count);
    if (samples == 0) throw Error("no DSD samples to write");
    const std::uint64_t bytes = (samples + 7) / 8;
    const auto tag = id3v2_tag(tags, pictures);
    file.write(dsf_header(rate, samples, channel_count, tag.size()));
    const std::uint64_t blocks = blocks_per_channel(samples);
    for (std::uint64_t k = 0; k < blocks; ++k) {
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
    file.write(tag);
}

}  // namespace quillmere
