// Decoded sample buffers as the service holds them: doubles at nominal full scale, one vector
// per channel.
#pragma once

#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

namespace quillmere {

// Appends one decoded buffer to the output channels. The divisions are by exact powers of two,
// so signed full scale is exactly -1.0. The library delivers 24-bit audio in the upper bits of
// 32-bit samples and unsigned 16/24/32-bit audio already offset to signed, so the 32-bit and
// 16-bit rules give the same values as scaling the stored codes would.
// Fails on a change of the channel count or a sample format the library should never deliver.
void append_frame(const AVFrame& frame, std::vector<std::vector<double>>& channels);

}  // namespace quillmere
