/*
 * Gives an embedded picture its type number and media type when the stored ones say nothing
 * useful. Stored numbers and FFmpeg usage names both end in picture_kind_of_type, so the two paths
 * always agree.
 */
#include "io/detail/picture_rules.h"

#include <algorithm>
#include <array>

#include "io/image.h"

namespace quillmere {

namespace {

// Picture usages as the library names them, indexed by the ID3v2 / FLAC picture type number.
constexpr std::array<std::string_view, 21> kPictureUsages = {
    "Other", "32x32 pixels 'file icon'", "Other file icon", "Cover (front)", "Cover (back)",
    "Leaflet page", "Media (e.g. label side of CD)", "Lead artist/lead performer/soloist",
    "Artist/performer", "Conductor", "Band/Orchestra", "Composer", "Lyricist/text writer",
    "Recording Location", "During recording", "During performance", "Movie/video screen capture",
    "A bright coloured fish", "Illustration", "Band/artist logotype", "Publisher/Studio logotype"};
constexpr std::uint32_t kBrightColouredFish = 17;

}  // namespace

std::uint32_t picture_kind_of_type(std::uint32_t type) {
    // Type 4 stays 4, while 0, 17 and any number from 21 up become 3.
    return type == 0 || type == kBrightColouredFish || type >= kPictureUsages.size() ? kFrontCover : type;
}

std::uint32_t picture_kind_of_usage(std::optional<std::string_view> usage) {
    if (!usage) return kFrontCover;
    // The match is exact and case-sensitive: "Cover (back)" finds index 4 and gives 4, but "cover
    // (back)" finds nothing and gives 3.
    auto it = std::find(kPictureUsages.begin(), kPictureUsages.end(), *usage);
    if (it == kPictureUsages.end()) return kFrontCover;
    return picture_kind_of_type(static_cast<std::uint32_t>(it - kPictureUsages.begin()));
}

std::string sniffed_mime(const std::vector<std::uint8_t>& data) {
    // Anything image_type does not report as PNG, empty data included, is labelled JPEG.
    return image_type(data) == "image/png" ? "image/png" : "image/jpeg";
}

}  // namespace quillmere
