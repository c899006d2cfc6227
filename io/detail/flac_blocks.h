// The metadata blocks of a native FLAC stream (RFC 9639, 8), read as stored: the service takes
// comments and pictures from them rather than from FFmpeg's FLAC reader.
#pragma once

#include <vector>

#include "io/tags.h"

namespace quillmere {

// The comments and pictures of a native FLAC stream, read from its metadata blocks as stored. The
// library's FLAC reader joins repeated comments into one value with ";", drops a picture whose
// media type is empty and reports only the image codec of the others.
// Reads through `fd` at absolute offsets; what cannot be read or parsed is passed over.
void read_flac_blocks(int fd, TagList& tags, std::vector<Picture>& pictures);

}  // namespace quillmere
