// SipHash-1-3 (one compression round per block, three finalisation rounds), the 64-bit keyed
// hash of Aumasson and Bernstein, "SipHash: a fast short-input PRF" (2012), with fewer rounds.
#pragma once

#include <cstdint>
#include <string_view>

namespace quillmere {

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

}  // namespace quillmere
