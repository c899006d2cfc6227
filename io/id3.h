// The ID3v2.3.0 tag that ends our DSF files, assembled from the track's tags and pictures.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "io/tags.h"

namespace quillmere {

// The whole tag (10-byte header and frames), or nothing when no frame applies. Text frames come
// first in a fixed order, then one APIC frame per picture. A frame that would push the tag past
// the 28-bit size field is left out rather than written with a wrapped size.
std::vector<std::uint8_t> id3v2_tag(const TagList& tags, std::span<const Picture> pictures);

}  // namespace quillmere
