// DSF output: 1-bit DSD, mono or stereo, with an ID3v2.3 tag at the end. Byte layout after the
// DSF file format specification (version 1.01): "DSD ", "fmt " and "data" chunks, channel data
// interleaved in blocks of 4096 bytes, least significant bit first.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "io/output_file.h"
#include "io/tags.h"

namespace quillmere {

inline constexpr std::size_t kDsfHeaderBytes = 92;
inline constexpr std::size_t kDsfBlockBytes = 4096;  // per channel
inline constexpr std::uint8_t kDsdIdleByte = 0x69;    // fills the end of the last block

// The three chunks in front of the sample data for `samples` 1-bit samples per channel and a
// tag of `tag_bytes` (0 without a tag).
std::array<std::uint8_t, kDsfHeaderBytes> dsf_header(std::uint32_t rate, std::uint64_t samples,
                                                     std::size_t channel_count, std::uint64_t tag_bytes);

// What the "DSD " and "fmt " chunks of a DSF file state, and the size the "data" chunk gives.
struct DsfHeader {
    std::uint64_t file_bytes = 0;        // the whole file, as stated
    std::uint64_t metadata_offset = 0;   // where the ID3v2 tag starts; 0 without one
    std::uint32_t channel_type = 0;      // 1 mono, 2 stereo, up to 7 (5.1)
    std::uint32_t channel_count = 0;
    std::uint32_t rate = 0;              // Hz
    std::uint32_t bits_per_sample = 0;   // 1 (least significant bit first) or 8
    std::uint64_t samples = 0;           // per channel
    std::uint32_t block_bytes = 0;       // per channel
    std::uint64_t data_bytes = 0;        // the "data" chunk, its 12-byte header included
};

// The facts of the kDsfHeaderBytes at the start of a DSF file, checked: the chunks "DSD " (28
// bytes), "fmt " (52 bytes, format version 1, DSD raw) and the start of "data" in that order, one
// to six channels, 1 or 8 bits per sample, a block size and a rate. Nothing for anything else,
// bytes too few included.
std::optional<DsfHeader> parse_dsf_header(std::span<const std::uint8_t> bytes);

// The same read from the start of `path`; nothing when it cannot be read.
std::optional<DsfHeader> read_dsf_header(const std::filesystem::path& path);

// Refuses a channel count other than one or two, as write_dsf does, so that a conversion can
// fail before any work is spent on a file that could not be written.
void require_dsf_channels(std::size_t channel_count);

// `channels` holds one packed array per channel, sample 8k + i in bit i of byte k; only the
// first ceil(samples / 8) bytes of each are used. Refuses other than one or two channels, no
// samples, or too short an array before the file is touched; file errors are the system's.
void write_dsf(const std::filesystem::path& path, std::uint32_t rate, std::uint64_t samples,
               std::span<const std::vector<std::uint8_t>> channels, const TagList& tags,
               std::span<const Picture> pictures);

// The same into a file the caller opened; it writes everything but leaves close() to the caller.
void write_dsf(OutputFile& file, std::uint32_t rate, std::uint64_t samples,
               std::span<const std::vector<std::uint8_t>> channels, const TagList& tags,
               std::span<const Picture> pictures);

// Fills `out` with the used bytes of block `block` of channel `channel` (all kDsfBlockBytes but
// in the last block); blocks are asked for in file order, block 0 of every channel first.
using DsfBlockSource = std::function<void(std::size_t channel, std::uint64_t block, std::span<std::uint8_t> out)>;

// The same with the channel data handed out block by block, for channels that are not held in
// memory as a whole; `channel_count` is refused as above, before the file is touched.
void write_dsf(OutputFile& file, std::uint32_t rate, std::uint64_t samples, std::size_t channel_count,
               const DsfBlockSource& source, const TagList& tags, std::span<const Picture> pictures);

}  // namespace quillmere
