// How much of one conversion is held in memory: all channels of Stage 1 at once, one after
// another, or (DSF with two or more channels) channel by channel, optionally with each channel's
// Stage 1 result on disk. Pure arithmetic on byte counts, so every threshold can be tested.
#pragma once

#include <cstdint>
#include <string>

namespace quillmere {

enum class MemoryMode { Parallel, Sequential, ChannelByChannel, Spilled };

struct MemoryInputs {
    std::uint64_t frames = 0;          // F, source frames per channel
    std::uint64_t channels = 0;        // C
    std::uint64_t stage1_samples = 0;  // O, Stage 1 samples per channel
    std::uint64_t estimate = 0;        // E, one channel's reconstruction working set in bytes
    bool dsf = false;
    std::uint64_t dsd_factor = 0;      // L, dsd_interpolation_factor of the DSD multiple (DSF only)
    std::uint64_t available = 0;       // A, bytes the machine can give now
    bool force_spill = false;          // QUILLMERE_AUSLAGERN is set
    bool force_channels = false;       // QUILLMERE_KANALWEISE is set
};

struct MemoryPlan {
    MemoryMode mode = MemoryMode::Parallel;
    std::uint64_t needed = 0;        // M, bytes the chosen mode needs
    std::uint64_t stage1_bytes = 0;  // S1, one channel's Stage 1 result
    // Spilled only: room on disk for every channel's Stage 1 result and bits at once, and for one
    // channel's Stage 1 result at a time and the bits.
    std::uint64_t disk_bytes = 0;
    std::uint64_t disk_bytes_one_at_a_time = 0;
    bool beyond_free = false;        // M above 90 % of what is available: the system will swap
};

MemoryPlan plan_memory(const MemoryInputs& in);

bool channel_by_channel(MemoryMode mode);

// The mode as the memory line names it, in the display language.
std::string mode_text(MemoryMode mode);

}  // namespace quillmere
