// Reading back the DSF files the writer makes (DSF file format 1.01): the header fields the
// tests look at and each channel's bits, from blocks of one channel after another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace quillmere::testing {

// The little-endian number of `size` bytes at `at`.
inline std::uint64_t le_at(const std::string& bytes, std::size_t at, int size) {
    std::uint64_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(bytes.at(at + static_cast<std::size_t>(i)));
    return v;
}

// The "fmt " chunk states the samples per channel at byte 64.
inline std::uint64_t dsf_samples(const std::string& file) { return le_at(file, 64, 8); }

struct DsfBits {
    std::uint64_t samples = 0;
    std::vector<std::vector<std::uint8_t>> channels;  // packed, least significant bit first
};

// The channel count at byte 52 and the block size at byte 72; the data follow the 92-byte header.
inline DsfBits read_dsf_bits(const std::filesystem::path& path) {
    constexpr std::size_t data_start = 92;
    const std::string bytes = read_file(path);
    DsfBits dsd;
    const std::size_t channels = le_at(bytes, 52, 4);
    dsd.samples = dsf_samples(bytes);
    const std::uint64_t block = le_at(bytes, 72, 4);
    const std::uint64_t used = (dsd.samples + 7) / 8;
    dsd.channels.assign(channels, {});
    for (std::size_t c = 0; c < channels; ++c) {
        std::vector<std::uint8_t>& out = dsd.channels[c];
        for (std::uint64_t b = 0; out.size() < used; ++b) {
            const std::size_t from = data_start + (b * channels + c) * block;
            const std::size_t n = std::min<std::uint64_t>(block, used - out.size());
            out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from),
                       bytes.begin() + static_cast<std::ptrdiff_t>(from + n));
        }
    }
    return dsd;
}

}  // namespace quillmere::testing
