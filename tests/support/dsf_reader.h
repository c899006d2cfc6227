// Reading back the DSF files the writer makes (DSF file format 1.01): the header through
// parse_dsf_header and each channel's bits, from blocks of one channel after another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/dsf.h"
#include "tests/support/temp_dir.h"

namespace quillmere::testing {

// The header of a DSF file's bytes; throws, failing the test, when they hold none.
inline DsfHeader dsf_header_of(const std::string& file) {
    const auto header = parse_dsf_header(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
    if (!header) throw std::runtime_error("not a DSF header");
    return *header;
}

// The samples per channel the "fmt " chunk states.
inline std::uint64_t dsf_samples(const std::string& file) { return dsf_header_of(file).samples; }

struct DsfBits {
    std::uint64_t samples = 0;
    std::vector<std::vector<std::uint8_t>> channels;  // packed, least significant bit first
};

// The data follow the header, in blocks of the stated size, one of each channel in turn.
inline DsfBits read_dsf_bits(const std::filesystem::path& path) {
    const std::string bytes = read_file(path);
    const DsfHeader header = dsf_header_of(bytes);
    DsfBits dsd;
    const std::size_t channels = header.channel_count;
    dsd.samples = header.samples;
    const std::uint64_t block = header.block_bytes;
    const std::uint64_t used = (dsd.samples + 7) / 8;
    dsd.channels.assign(channels, {});
    for (std::size_t c = 0; c < channels; ++c) {
        std::vector<std::uint8_t>& out = dsd.channels[c];
        for (std::uint64_t b = 0; out.size() < used; ++b) {
            const std::size_t from = kDsfHeaderBytes + (b * channels + c) * block;
            const std::size_t n = std::min<std::uint64_t>(block, used - out.size());
            out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from),
                       bytes.begin() + static_cast<std::ptrdiff_t>(from + n));
        }
    }
    return dsd;
}

}  // namespace quillmere::testing
