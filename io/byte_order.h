// Integers as the file formats store them: little-endian in DSF and WAV (and in FLAC's Vorbis
// comment), written a byte at a time so the host's own byte order never matters.
#pragma once

#include <cstdint>
#include <vector>

namespace quillmere {

// The low `size` bytes of `value`, least significant first, at `at`.
inline void store_le(std::uint8_t* at, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The same appended to `out`.
inline void append_le(std::vector<std::uint8_t>& out, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace quillmere
