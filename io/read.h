// Reading source files: WAV (RIFF/RF64), AIFF, FLAC and MP4/M4A holding FLAC, Apple Lossless or
// plain PCM. Nothing else in the service parses audio containers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "io/tags.h"

namespace quillmere {

// A whole decoded source. Samples are at nominal full scale -1.0 .. +1.0: signed full scale maps
// to -1.0 exactly, the largest positive code to just below +1.0; no dither, rounding or gain.
struct Decoded {
    std::vector<std::vector<double>> channels;  // one per channel, all of the same length
    TagList tags;                               // canonical keys; names are not consulted
    std::vector<Picture> pictures;              // embedded pictures in the order of the file
    std::optional<std::uint32_t> bits;          // bits per sample when the file states them
    std::uint32_t rate = 0;                     // Hz
};

// What a look at a file learns without decoding it.
struct ProbeInfo {
    std::optional<double> duration;     // seconds; absent when the container states no frame count
    TagList tags;                       // as in Decoded, then completed from folder and file name
    std::vector<Picture> pictures;
    std::optional<std::uint32_t> bits;
    std::size_t channels = 0;           // from the track's channel layout; 0 when it has none
    std::uint32_t rate = 0;             // Hz
};

// Opens and identifies the file and reads its tags and pictures; decodes no audio, so it stays
// cheap enough to run for every file of a listing. Throws Error.
ProbeInfo probe(const std::filesystem::path& path);

// Decodes the whole file into memory (8 bytes per sample per channel). A damaged packet fails the
// whole read; no shortened track is ever returned. Throws Error.
Decoded read_audio(const std::filesystem::path& path);

}  // namespace quillmere
