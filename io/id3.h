// The ID3v2.3.0 tag that ends our DSF and WAV files, assembled from the track's tags and pictures.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "io/tags.h"

namespace quillmere {

// The whole tag (10-byte header and frames), or nothing when no frame applies. Every tag travels:
// first the frames players know, in a fixed order (TIT2, TPE1, TALB, TPE2, TCOM, TCON, TPE3,
// TCOP, TRCK with TRACKTOTAL, TPOS with DISCTOTAL, TYER with TDAT and TIME from a full date, COMM,
// USLT, TSRC, TCMP); a key that repeats puts all its values into its frame, separated by a zero
// character (TRCK, TPOS and the date take the first value only). Then one TXXX frame per
// remaining key (its canonical name as the description, its values in the order of the list),
// then one APIC frame per picture. A frame that would push the tag past the 28-bit size field is left out
// rather than written with a wrapped size.
std::vector<std::uint8_t> id3v2_tag(const TagList& tags, std::span<const Picture> pictures);

}  // namespace quillmere
