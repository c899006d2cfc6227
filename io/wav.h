// WAV output: 24- or 32-bit integer PCM in the extensible format, plain RIFF while the sizes fit
// in 32 bits and RF64 (EBU Tech 3306) beyond that. Tags and pictures travel in an "id3 " chunk
// after the samples holding the same ID3v2.3 tag as our DSF files; the common players and taggers
// read it there, and a reader that does not know the chunk skips it by its size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "common/unset_allocator.h"
#include "io/output_file.h"
#include "io/tags.h"

namespace quillmere {

// The largest data chunk a plain RIFF file takes: its RIFF size, data + 60, must stay at or
// below 0xFFFFFFBF, the limit common readers accept.
inline constexpr std::uint64_t kWavRiffMaxDataBytes = 4'294'967'171;

inline constexpr bool wav_uses_rf64(std::uint64_t data_bytes) { return data_bytes > kWavRiffMaxDataBytes; }

// What follows the data chunk when there is a tag of `tag_bytes` (0: none, and nothing follows):
// the data chunk's pad byte when its size is odd, the "id3 " chunk header, the tag and its pad.
std::uint64_t wav_trailer_bytes(std::uint64_t data_bytes, std::uint64_t tag_bytes);

// Everything in front of the samples: 68 bytes for RIFF, 104 for RF64. `bits` is 24 or 32. The
// sizes count a trailing "id3 " chunk for a tag of `tag_bytes`, and the layout is RF64 when the
// samples and that chunk together would not fit plain RIFF.
std::vector<std::uint8_t> wav_header(std::uint32_t rate, std::uint32_t bits, std::size_t channel_count,
                                     std::uint64_t frames, std::uint64_t tag_bytes = 0);

// Writes `channels` interleaved, then the tag chunk when `tags` or `pictures` give a tag. Refuses
// bits other than 24 and 32 before the file is touched; file errors name the file. The frame
// count is the first channel's length; every channel must be at least that long.
void write_wav(const std::filesystem::path& path, std::uint32_t rate, std::uint32_t bits,
               std::span<const UnsetPcm> channels, const TagList& tags = {},
               std::span<const Picture> pictures = {});

// The same into a file the caller opened; it writes everything but leaves close() to the caller.
// With `await`, the channels may still be filling while they are written: every frame is read
// only after await has been called with a count beyond it.
void write_wav(OutputFile& file, std::uint32_t rate, std::uint32_t bits,
               std::span<const UnsetPcm> channels, const TagList& tags = {},
               std::span<const Picture> pictures = {}, const FramesAwait& await = {});

}  // namespace quillmere
