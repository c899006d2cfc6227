// The reader of a native FLAC stream's metadata blocks, apart from read.cpp so that the fuzz
// targets and their regression test can feed it damaged streams directly.
#pragma once

#include <vector>

#include "io/tags.h"

namespace quillmere::detail {

// The comments and pictures of the FLAC stream in the open file `fd` (an ID3v2 tag in front is
// passed over), read from its metadata blocks as stored. Lengths come from the file and are
// checked against what it holds; a block that does not fit ends the walk with what was read.
void read_flac_blocks(int fd, TagList& tags, std::vector<Picture>& pictures);

}  // namespace quillmere::detail
