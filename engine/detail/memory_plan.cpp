#include "engine/detail/memory_plan.h"

#include "common/lang.h"

namespace quillmere {

namespace {

// Room for the buffers of the spilled path: its read-back buffers, the modulator's windows and
// the buffers of the bit files.
constexpr std::uint64_t spill_buffer_allowance_bytes = std::uint64_t{128} << 20;
// Quantised output per Stage 1 sample: the 32-bit integers and what the writers hold beside them.
constexpr std::uint64_t pcm_output_bytes_per_sample = 12;
// All channels are rebuilt at once only while they take less than 70 % of the available memory,
// leaving the rest to the system and the other programs; beyond 90 % the system starts to swap.
// In tenths, so that the limits are exact integer arithmetic on byte counts.
constexpr std::uint64_t parallel_limit_tenths = 7;
constexpr std::uint64_t swap_limit_tenths = 9;

}  // namespace

MemoryPlan plan_memory(const MemoryInputs& in) {
    const std::uint64_t c = in.channels;
    const std::uint64_t q = in.dsf ? 0 : pcm_output_bytes_per_sample * in.stage1_samples;
    const std::uint64_t w = in.estimate + q;
    const std::uint64_t s1 = sizeof(double) * in.stage1_samples;
    const std::uint64_t src = sizeof(double) * in.frames * c;
    const std::uint64_t all = c * w;
    const std::uint64_t l70 = parallel_limit_tenths * in.available / 10;
    const std::uint64_t l90 = swap_limit_tenths * in.available / 10;
    const std::uint64_t dsd_bytes = in.dsf ? c * (in.dsd_factor * in.stage1_samples / 8) : 0;
    const std::uint64_t others = c > 0 ? (c - 1) * s1 : 0;

    MemoryPlan plan;
    plan.stage1_bytes = s1;
    plan.mode = all < l70 ? MemoryMode::Parallel : MemoryMode::Sequential;
    if (in.dsf && c >= 2) {
        if (in.force_spill)
            plan.mode = MemoryMode::Spilled;
        else if (in.force_channels || (all >= l70 && others + w + src > l90))
            plan.mode = MemoryMode::ChannelByChannel;
        if (plan.mode == MemoryMode::ChannelByChannel && dsd_bytes + w + src > l90) plan.mode = MemoryMode::Spilled;
    }

    switch (plan.mode) {
    case MemoryMode::Parallel: plan.needed = src + all; break;
    case MemoryMode::Sequential: plan.needed = src + others + w; break;
    case MemoryMode::ChannelByChannel: plan.needed = dsd_bytes + w + src; break;
    case MemoryMode::Spilled:
        // The Stage 1 result and the bits stay on disk; everything else of one channel is held.
        plan.needed = (w > s1 ? w - s1 : 0) + src + spill_buffer_allowance_bytes;
        // Every channel's Stage 1 result is on disk before the modulators read them together;
        // where the disk has not that much room, the channels go one at a time.
        plan.disk_bytes = c * s1 + dsd_bytes;
        plan.disk_bytes_one_at_a_time = s1 + dsd_bytes;
        break;
    }
    plan.beyond_free = plan.needed > l90;
    return plan;
}

bool channel_by_channel(MemoryMode mode) {
    return mode == MemoryMode::ChannelByChannel || mode == MemoryMode::Spilled;
}

std::string mode_text(MemoryMode mode) {
    switch (mode) {
    case MemoryMode::Parallel: return tr("Kanäle parallel", "channels in parallel");
    case MemoryMode::Sequential: return tr("Kanäle nacheinander", "channels one after the other");
    case MemoryMode::ChannelByChannel:
        return tr("Kanäle einzeln für lange Stücke, dauert etwas länger",
                  "channels one by one for long tracks, takes a little longer");
    case MemoryMode::Spilled:
        return tr("Kanäle einzeln, Zwischenergebnis auf der Festplatte", "channels one by one, intermediate on disk");
    }
    return {};
}

}  // namespace quillmere
