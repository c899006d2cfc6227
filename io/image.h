// JPEG and PNG images as the covers need them: which of the two a byte string is, and the size
// its header states. No pixel is decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quillmere {

// "image/jpeg" for bytes beginning FF D8 FF, "image/png" for 89 50 4E 47; nothing otherwise.
// Covers are answered with this type rather than the one a file states, so a browser is never
// told to take image bytes for anything else.
std::optional<std::string> image_type(std::span<const std::uint8_t> bytes);

struct ImageSize {
    std::string mime;  // "image/jpeg" or "image/png"
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The type and size of a JPEG from its frame header (ITU T.81, B.1.1), or of a PNG from the
// IHDR chunk that must follow its signature (ISO/IEC 15948, 5.2 and 11.2.2); nothing when the
// bytes are neither or end before the size.
std::optional<ImageSize> image_size(std::span<const std::uint8_t> bytes);

}  // namespace quillmere
