// Our own table from the metadata keys the container library hands out (Vorbis comments, ID3v2
// frames, MP4 items, RIFF INFO, mostly already renamed by the library to its generic names such as
// "album_artist" or "track") to the canonical keys we write, and the rules that decide which of the
// remaining keys survive.
#pragma once

#include <string_view>

#include "io/tags.h"

namespace quillmere {

// Where a metadata block comes from: the whole file, or the audio track itself. Track-level
// blocks of MP4 carry header fields (the track's language code) that are not tags.
enum class TagLevel { File, Track };

// Adds one metadata entry as read from a container to `tags`:
// - keys are compared upper-cased (ASCII letters only);
// - replay-gain values are dropped (any key containing "REPLAYGAIN"): the level they describe no
//   longer holds after conversion;
// - recognised keys go in under their canonical key; number-valued ones are written as plain
//   decimal numbers, and "3/12" becomes the number 3 and the total 12;
// - other keys are kept upper-cased only when made of ASCII letters, digits, space, '-' and '_';
// - an identical (key, value) pair is not added twice.
// Values that are not valid UTF-8 are repaired with replacement characters.
void collect_tag(std::string_view raw_key, std::string_view value, TagLevel level, TagList& tags);

}  // namespace quillmere
