// FLAC output: libFLAC compresses, everything around it is ours: the refusals, the metadata
// blocks, the true sample rate in STREAMINFO and in every frame header, the MD5 signature, and
// encoding in parallel segments (libFLAC 1.4 has no threads of its own).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "common/unset_allocator.h"
#include "io/output_file.h"
#include "io/tags.h"

namespace quillmere {

inline constexpr std::uint32_t kFlacMaxBits = 24;
inline constexpr std::uint32_t kFlacMaxRate = 655'350;  // 65 535 x 10 Hz, the most a frame header states
inline constexpr std::uint32_t kFlacBlockFrames = 4096;
// Blocks per parallel segment: long enough that setting up an encoder costs nothing, short
// enough that a track splits into many more segments than there are cores. The output does not
// depend on it.
inline constexpr std::uint64_t kFlacSegmentBlocks = 64;

// The complete file in memory. The channels are split into segments of `segment_blocks` blocks
// of 4096 frames that are encoded in parallel, taken in order, and joined. With `await`, the
// channels may still be filling: every frame is read only after await has been called with a
// count beyond it.
std::vector<std::uint8_t> encode_flac(std::uint32_t rate, std::uint32_t bits,
                                      std::span<const UnsetPcm> channels, const TagList& tags,
                                      std::span<const Picture> pictures,
                                      std::uint64_t segment_blocks = kFlacSegmentBlocks, const FramesAwait& await = {});

// Encodes and writes the file in one write. Refuses more than 24 bits and rates above
// 655 350 Hz before anything is written. The frame count is the first channel's length; every
// channel must be at least that long, with values in the range of `bits`.
void write_flac(const std::filesystem::path& path, std::uint32_t rate, std::uint32_t bits,
                std::span<const UnsetPcm> channels, const TagList& tags,
                std::span<const Picture> pictures);

// The same into a file the caller opened; it writes everything but leaves close() to the caller.
// `await` as for encode_flac.
void write_flac(OutputFile& file, std::uint32_t rate, std::uint32_t bits,
                std::span<const UnsetPcm> channels, const TagList& tags,
                std::span<const Picture> pictures, const FramesAwait& await = {});

}  // namespace quillmere
