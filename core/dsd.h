// Stage 2 of the DSD path: the Stage 1 channel (16 times the family base rate) is interpolated
// by L = DSD multiple / 16, scaled, and driven through the 1-bit modulator, giving one packed bit
// array per channel for the DSF writer.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/cancelled.h"
#include "core/stop.h"
#include "core/interpolator.h"
#include "core/modulator.h"
#include "core/ntf.h"

namespace quillmere {

// Stage 1 of the DSD path runs at this multiple of the family base rate (705.6 or 768 kHz).
constexpr std::uint32_t dsd_stage1_multiple = 16;

// L, the interpolation factor from Stage 1 to the DSD rate of `multiple` (DSD128: 8).
constexpr std::uint64_t dsd_interpolation_factor(std::uint32_t multiple) { return multiple / dsd_stage1_multiple; }

// The modulator's noise transfer function keeps its zeros, and so its noise, out of the audible
// band up to this frequency, in Hz.
constexpr double audible_band_edge_hz = 20000.0;

// Everything Stage 2 needs for one file; built once and read by every channel.
struct DsdSetup {
    Ntf ntf;
    Interpolator interpolator;
    std::uint64_t factor = 0;  // L
    double gain = 1.0;         // linear level applied before the modulator's own factor 0.5
    std::uint32_t rate = 0;    // DSD sample rate, Hz
};

// How the level of the DSD path is chosen; the engine maps its gain setting onto this.
struct DsdLevel {
    enum class Kind { Auto, Db, None };
    Kind kind = Kind::Auto;
    double db = 0.0;  // only for Db
};

// The modulator input peak that Auto aims at: comfortably inside the stable range of an order-8
// loop. Auto never amplifies.
constexpr double dsd_auto_peak = 0.45;

// Builds the setup for DSD `multiple` (64, 128, 256 or 512) from the Stage 1 rate, the NTF order
// and out-of-band gain of the settings, the level rule and the peak found after Stage 1. The
// setup's factor, rate and gain are what the engine reports of Stage 2.
DsdSetup make_dsd_setup(std::uint32_t multiple, std::uint32_t stage1_rate, std::uint64_t order, double hinf,
                        DsdLevel level, double peak);

// One channel's result. `bits`: sample n is bit n % 8 of byte n / 8, 1 meaning +1; bits past the
// end stay 0. `resets`: instability resets during this call only. `saved`: the state at the
// album's save index, when one was asked for and reached.
struct ChannelBits {
    std::vector<std::uint8_t> bits;
    std::uint64_t resets = 0;
    std::optional<ModulatorState> saved;
};

// The part of a channel's packed bits a track keeps: the first `skip_bytes` belong to the album
// lead-in, then come `keep_bits` bits of the track's own; in the last kept byte the bits past
// those are cleared.
struct KeptBits {
    std::uint64_t skip_bytes = 0;
    std::uint64_t keep_bits = 0;

    std::uint64_t bytes() const { return (keep_bits + 7) / 8; }
    // What the last kept byte is and-ed with.
    std::uint8_t last_byte_mask() const {
        return keep_bits % 8 == 0 ? std::uint8_t{0xFF} : static_cast<std::uint8_t>((1u << (keep_bits % 8)) - 1);
    }

    // The kept bytes of a piece of the whole array, and where they go among the kept bytes.
    struct Part {
        std::uint64_t at = 0;
        std::span<const std::uint8_t> bytes;

        std::uint64_t end() const { return at + bytes.size(); }
    };
    // The part of `piece`, which starts at byte `seen` of the whole array, that is kept; empty when
    // none is.
    Part part_of(std::uint64_t seen, std::span<const std::uint8_t> piece) const {
        const std::uint64_t from = std::max(seen, skip_bytes), to = std::min(seen + piece.size(), skip_bytes + bytes());
        if (from >= to) return {};
        return {from - skip_bytes, piece.subspan(from - seen, to - from)};
    }
};

// Modulator state carried across a gapless album (built by the engine from its album link).
struct AlbumHooks {
    // The previous track's end states, one per channel, or empty. When present the channel skips
    // every output sample below L*lead_in and continues from its saved state there.
    std::span<const ModulatorState> saved;
    // Take a copy of the state just before output sample L*(own + lead_in) is modulated (or after
    // the last sample, when that index is the end of the output).
    bool save = false;
};

// Progress, pause and stop as shared with the pipeline.
//  - `done` (may be null) grows by 2^20 (atomically) each time the channel's output position
//    passes a multiple of 2^20 samples; `hold` and `stop` are looked at only then.
//  - `hold` (may be empty) is called at each such point and returns once the job may go on: the
//    engine passes one that waits while the listener has paused the job, which keeps this code
//    free of clocks and threads.
//  - When `stop` is requested at such a point the channel stops and throws Cancelled: its bits
//    are incomplete and must never be written, so no result is returned at all.
struct ModulatorControl {
    std::atomic<std::uint64_t>* done = nullptr;
    StopView stop;
    std::function<void()> hold;
};

constexpr std::uint64_t modulator_progress_step = std::uint64_t{1} << 20;  // output samples

// Fills the whole span with the next samples of the channel, in order; throws on failure.
using SampleReader = std::function<void(std::span<double>)>;

// Receives a channel's packed bits in order, a few hundred bytes at a time, in the layout of
// ChannelBits::bits; the pieces together are exactly that array.
using BitSink = std::function<void(std::span<const std::uint8_t>)>;

// One channel's way through Stage 2: its `count` Stage 1 samples, read in order from `read`, and
// where its bits go. With a `sink` the bits are handed over as they are made and the result's
// `bits` stay empty, so a channel of any length needs no more memory than a short one; without
// one they are kept in the result.
struct ChannelIo {
    std::uint64_t count = 0;
    SampleReader read;
    BitSink sink;

    // A channel held in memory, its bits kept in the result.
    static ChannelIo of(std::span<const double> samples);
};

// What one modulation needs besides the channels' samples. `channel` (the first of a pair)
// selects the saved state of an album; `own` and `lead_in` are the track's own length and its
// lead-in in Stage 1 samples (they matter only with `album`). `control` shares progress, pause and
// cancel with the pipeline.
struct ModulationJob {
    const DsdSetup& setup;
    std::size_t channel = 0;
    std::uint64_t own = 0;
    std::uint64_t lead_in = 0;
    const AlbumHooks* album = nullptr;
    ModulatorControl control{};
};

// Modulates one channel into count*L bits. The interpolator's group delay is dropped and the end
// flushed with zeros, so output sample n lines up with input sample n/L.
// Contracts: NTF order at most 8, L one of 2, 4, 8, 16, 32, 64, a saved state for the channel.
ChannelBits modulate_channel(const ModulationJob& job, const ChannelIo& io);

// Channels `job.channel` and `job.channel` + 1 of one track, of the same length, modulated side by
// side by the calling thread in one loop, while the interpolation of the next stretch runs as a
// task on another thread where one is free. Each result is exactly what modulate_channel gives for
// its channel alone. Progress counts both channels' samples.
std::array<ChannelBits, 2> modulate_channel_pair(const ModulationJob& job, const std::array<ChannelIo, 2>& io);

}  // namespace quillmere
