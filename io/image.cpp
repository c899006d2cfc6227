/*
 * Identifies JPEG and PNG by their first bytes and reads the width and height from their headers.
 * A JPEG is walked segment by segment to a start-of-frame marker, and a PNG is read at fixed
 * offsets of its IHDR chunk. image_size tries JPEG first and falls back to PNG.
 */
#include "io/image.h"

#include <algorithm>
#include <array>

namespace quillmere {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Reads `bytes` bytes from `at` as an unsigned big-endian number; the callers check that they lie
// inside `data`.
std::uint32_t big_endian(Bytes data, std::size_t at, std::size_t bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value = (value << 8) | data[at + i];
    return value;
}

// Start-of-frame markers are C0 to CF; in T.81, C4, C8 and CC in that range mark other segments
// and carry no frame size.
bool is_start_of_frame(std::uint8_t marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Walks the JPEG segments to the frame header, which holds the size.
std::optional<ImageSize> jpeg_size(Bytes data) {
    if (data.size() < 3 || data[0] != 0xFF || data[1] != 0xD8 || data[2] != 0xFF) return std::nullopt;
    std::size_t at = 2;
    while (data.size() - at >= 10) {
        if (data[at] != 0xFF) return std::nullopt;
        std::size_t marker_ff = at;
        while (marker_ff + 1 < data.size() && data[marker_ff + 1] == 0xFF) ++marker_ff;  // fill bytes
        // A frame header needs the bytes up to marker + 8: its length at +2, precision at +4,
        // height at +5 and width at +7.
        if (marker_ff + 9 > data.size()) return std::nullopt;
        const std::uint8_t marker = data[marker_ff + 1];
        if (is_start_of_frame(marker))
            return ImageSize{"image/jpeg", big_endian(data, marker_ff + 7, 2), big_endian(data, marker_ff + 5, 2)};
        // The two-byte length counts itself but not the marker, so APP0 at 2 with length 16 moves
        // the walk to 2 + 2 + 16 = 20.
        at = marker_ff + 2 + big_endian(data, marker_ff + 2, 2);
        if (at >= data.size()) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<ImageSize> png_size(Bytes data) {
    static constexpr std::uint8_t kSignature[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    if (data.size() <= 23 || !std::equal(std::begin(kSignature), std::end(kSignature), data.begin())) return std::nullopt;
    return ImageSize{"image/png", big_endian(data, 16, 4), big_endian(data, 20, 4)};
}

}  // namespace

std::optional<std::string> image_type(Bytes bytes) {
    static constexpr std::array<std::uint8_t, 3> jpeg{0xFF, 0xD8, 0xFF};
    static constexpr std::array<std::uint8_t, 4> png{0x89, 0x50, 0x4E, 0x47};
    if (bytes.size() >= jpeg.size() && std::equal(jpeg.begin(), jpeg.end(), bytes.begin())) return "image/jpeg";
    if (bytes.size() >= png.size() && std::equal(png.begin(), png.end(), bytes.begin())) return "image/png";
    return std::nullopt;
}

std::optional<ImageSize> image_size(Bytes bytes) {
    if (auto jpeg = jpeg_size(bytes)) return jpeg;
    return png_size(bytes);
}

}  // namespace quillmere
