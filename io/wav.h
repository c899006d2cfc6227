// WAV output: 24- or 32-bit integer PCM in the extensible format, plain RIFF while the sizes fit
// in 32 bits and RF64 (EBU Tech 3306) beyond that. WAV files carry no tags.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace quillmere {

// The largest data chunk a plain RIFF file takes: its RIFF size, data + 60, must stay at or
// below 0xFFFFFFBF, the limit common readers accept.
inline constexpr std::uint64_t kWavRiffMaxDataBytes = 4'294'967'171;

inline constexpr bool wav_uses_rf64(std::uint64_t data_bytes) { return data_bytes > kWavRiffMaxDataBytes; }

// Everything in front of the samples: 68 bytes for RIFF, 104 for RF64. `bits` is 24 or 32.
std::vector<std::uint8_t> wav_header(std::uint32_t rate, std::uint32_t bits, std::size_t channel_count,
                                     std::uint64_t frames);

// Writes `channels` interleaved. Refuses bits other than 24 and 32 before the file is touched;
// file errors are the system's. The frame count is the first channel's length; every channel
// must be at least that long.
void write_wav(const std::filesystem::path& path, std::uint32_t rate, std::uint32_t bits,
               std::span<const std::vector<std::int32_t>> channels);

}  // namespace quillmere
