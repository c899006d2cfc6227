// FLAC frame-level pieces after RFC 9639: the header and frame checksums, and the rewrite of a
// frame header to a new frame number and sample rate.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quillmere {

// CRC-8, polynomial x^8 + x^2 + x + 1 (0x07), initial value 0: covers a frame header.
std::uint8_t flac_crc8(std::span<const std::uint8_t> bytes);

// CRC-16, polynomial x^16 + x^15 + x^2 + 1 (0x8005), initial value 0: covers a whole frame.
std::uint16_t flac_crc16(std::span<const std::uint8_t> bytes);

// Appends `frame` (one complete frame of a fixed-block-size stream) to `out` with a new header:
// coded frame number `number`, and sample-rate code 14 with rate / 10 when `rate` is a multiple
// of 10, else code 0 (the rate is taken from STREAMINFO); then fresh CRC-8 and CRC-16. The
// subframes are copied unchanged. Returns the size of the new frame. A frame that does not
// parse fails with "FLAC write: {}".
std::size_t rewrite_flac_frame(std::span<const std::uint8_t> frame, std::uint64_t number, std::uint32_t rate,
                               std::vector<std::uint8_t>& out);

}  // namespace quillmere
