#include "core/dsd.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <tbb/task_group.h>

#include "common/check.h"
#include "common/joined.h"

namespace quillmere {

namespace {

constexpr std::uint64_t interpolator_taps_per_phase = 16;
constexpr double interpolator_beta = 16.0;
// The modulator sees half the level, which leaves room for the loop's own out-of-band swing.
constexpr double modulator_input_scale = 0.5;
// Output samples interpolated in one go; a multiple of 64 and of every factor, and a divisor of
// the 2^20 progress step, so progress points fall on its ends.
constexpr std::uint64_t chunk_samples = 4096;
constexpr std::uint64_t block_samples = 64;

bool supported_factor(std::uint64_t factor) {
    return factor == 2 || factor == 4 || factor == 8 || factor == 16 || factor == 32 || factor == 64;
}

double dsd_gain(DsdLevel level, double peak) {
    switch (level.kind) {
    case DsdLevel::Kind::None: return 1.0;
    case DsdLevel::Kind::Db: return std::pow(10.0, level.db / 20.0);
    case DsdLevel::Kind::Auto: break;
    }
    // min(0.45 / (0.5*peak), 1.0); written as a comparison so a peak of 0 gives 1.0 directly.
    return modulator_input_scale * peak > dsd_auto_peak ? dsd_auto_peak / (modulator_input_scale * peak) : 1.0;
}

// Hands out windows of the input with zeros outside 0..count-1, reading the channel once, in
// order. Windows may overlap but never start earlier than the previous one.
class InputFeed {
public:
    InputFeed(std::uint64_t count, const SampleReader& read) : count_(count), read_(read) {}

    void window(std::int64_t first, std::size_t length, double* out) {
        const std::uint64_t keep_from = first < 0 ? 0 : static_cast<std::uint64_t>(first);
        const std::int64_t end = first + static_cast<std::int64_t>(length);
        const std::uint64_t want_end = std::min<std::uint64_t>(end < 0 ? 0 : static_cast<std::uint64_t>(end), count_);
        if (keep_from > start_) {
            const std::uint64_t drop = std::min<std::uint64_t>(keep_from - start_, buffer_.size());
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(drop));
            start_ += drop;
            skip_to(std::min(keep_from, count_));
        }
        const std::uint64_t have_end = start_ + buffer_.size();
        if (want_end > have_end) {
            const std::size_t old = buffer_.size();
            buffer_.resize(old + (want_end - have_end));
            read_(std::span<double>(buffer_.data() + old, want_end - have_end));
        }
        for (std::size_t i = 0; i < length; ++i) {
            const std::int64_t index = first + static_cast<std::int64_t>(i);
            out[i] = index >= 0 && static_cast<std::uint64_t>(index) < count_
                         ? buffer_[static_cast<std::uint64_t>(index) - start_]
                         : 0.0;
        }
    }

private:
    // Reads and forgets the samples up to `target` (the buffer is empty here).
    void skip_to(std::uint64_t target) {
        std::vector<double> scratch;
        while (start_ < target) {
            const std::uint64_t n = std::min<std::uint64_t>(target - start_, chunk_samples);
            scratch.resize(n);
            read_(scratch);
            start_ += n;
        }
    }

    std::uint64_t count_;
    const SampleReader& read_;
    std::vector<double> buffer_;  // input samples start_ .. start_ + size
    std::uint64_t start_ = 0;
};

// The next out.size() samples of `input` from `position` on, which moves past them.
void read_span(std::span<const double> input, std::size_t& position, std::span<double> out) {
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(position), out.size(), out.begin());
    position += out.size();
}

void store_word(std::span<std::uint8_t> bytes, std::uint64_t bit_index, std::uint64_t word) {
    const std::size_t first = bit_index / 8;
    const std::size_t n = std::min<std::size_t>(8, bytes.size() - first);
    for (std::size_t b = 0; b < n; ++b) bytes[first + b] = static_cast<std::uint8_t>(word >> (8 * b));
}

// Where the bits of one chunk go: straight into the whole channel's array, or into a buffer of one
// chunk that is handed to the sink once the chunk is done.
class BitOutput {
public:
    BitOutput(std::uint64_t total, const BitSink* sink, std::vector<std::uint8_t>& whole)
        : sink_(sink), whole_(whole) {
        if (sink_)
            piece_.resize(chunk_samples / 8);
        else
            whole_.assign((total + 7) / 8, 0);
    }

    // The bytes of output samples chunk .. chunk_end − 1, all 0; sample n is bit n − chunk.
    std::span<std::uint8_t> open(std::uint64_t chunk, std::uint64_t chunk_end) {
        const std::size_t count = static_cast<std::size_t>((chunk_end - chunk + 7) / 8);
        if (!sink_) return std::span<std::uint8_t>(whole_).subspan(static_cast<std::size_t>(chunk / 8), count);
        std::fill_n(piece_.begin(), count, std::uint8_t{0});
        return std::span<std::uint8_t>(piece_).first(count);
    }

    void close(std::span<const std::uint8_t> done) {
        if (sink_) (*sink_)(done);
    }

private:
    const BitSink* sink_;
    std::vector<std::uint8_t>& whole_;
    std::vector<std::uint8_t> piece_;
};

// Counts the 2^20 steps passed between the two output positions and honours pause and stop.
void report_progress(const ModulatorControl& control, std::uint64_t from, std::uint64_t to) {
    const std::uint64_t steps = to / modulator_progress_step - from / modulator_progress_step;
    if (steps == 0) return;
    if (control.done) control.done->fetch_add(steps * modulator_progress_step, std::memory_order_relaxed);
    if (control.hold) control.hold();
    if (control.stop.stop_requested()) throw Cancelled();
}

// Where an album track's modulator takes over the previous track's end state (the first of its
// own output samples after the lead-in) and where it leaves its own for the next track (the end
// of its own part), in output samples.
class AlbumSeams {
public:
    AlbumSeams(const AlbumHooks* album, std::size_t channel, std::uint64_t factor, std::uint64_t own,
               std::uint64_t lead_in)
        : album_(album), channel_(channel) {
        const bool restoring = album && !album->saved.empty();
        check(!restoring || channel < album->saved.size(), "no saved modulator state for this channel");
        restore_pending_ = restoring;
        save_pending_ = album && album->save;
        start_at_ = restoring ? factor * lead_in : 0;
        save_at_ = save_pending_ ? factor * (own + lead_in) : 0;
    }

    // Output samples before this one are modulated only after the state is restored.
    std::uint64_t start_at() const { return start_at_; }
    // Whether the end state is still to be taken before output sample `end`.
    bool save_before(std::uint64_t end) const { return save_pending_ && save_at_ < end; }
    // The next point in (n, end) at which the state is taken, or `end`.
    std::uint64_t next_stop(std::uint64_t n, std::uint64_t end) const {
        return save_pending_ && save_at_ > n && save_at_ < end ? save_at_ : end;
    }
    std::uint64_t resets_before() const { return resets_before_; }

    // The hooks at output index `n`, in their order: restore, then save.
    void at(std::uint64_t n, ModulatorState& state, ChannelBits& result) {
        if (restore_pending_ && n == start_at_) {
            state = album_->saved[channel_];
            resets_before_ = state.resets;
            restore_pending_ = false;
        }
        if (save_pending_ && n == save_at_) {
            result.saved = state;
            save_pending_ = false;
        }
    }

private:
    const AlbumHooks* album_;
    std::size_t channel_;
    bool restore_pending_ = false;
    bool save_pending_ = false;
    std::uint64_t start_at_ = 0;
    std::uint64_t save_at_ = 0;
    std::uint64_t resets_before_ = 0;
};

// Stage 1 interpolated to the DSD rate and scaled for the loop, up to `length` output samples at
// a time, into one of `slots` buffers: a result stays valid while the others are filled.
class ChunkInterpolator {
public:
    ChunkInterpolator(const DsdSetup& setup, InputFeed& feed, std::uint64_t length = chunk_samples,
                      std::size_t slots = 1)
        : interpolator_(setup.interpolator),
          feed_(feed),
          factor_(setup.factor),
          taps_(interpolator_.taps_per_phase()),
          delay_(interpolator_.delay()),
          scale_(setup.gain * modulator_input_scale),
          window_(length / factor_ + 2 + taps_ - 1),
          interpolated_(slots, std::vector<double>((length / factor_ + 2) * factor_)) {}

    // Output samples chunk .. chunk_end - 1; output sample n is at the result's [n - chunk].
    const double* run(std::uint64_t chunk, std::uint64_t chunk_end, std::size_t slot = 0) {
        // Produced sample j = n + delay comes from input step j / L, phase j % L.
        const std::uint64_t first_produced = chunk + delay_;
        const std::uint64_t first_step = first_produced / factor_;
        const std::uint64_t steps = (chunk_end - 1 + delay_) / factor_ - first_step + 1;
        feed_.window(static_cast<std::int64_t>(first_step) - static_cast<std::int64_t>(taps_ - 1), steps + taps_ - 1,
                     window_.data());
        std::vector<double>& out = interpolated_[slot];
        interpolator_.run(window_.data(), steps, scale_, out.data());
        return out.data() + (first_produced - first_step * factor_);
    }

private:
    const Interpolator& interpolator_;
    InputFeed& feed_;
    const std::uint64_t factor_;
    const std::uint64_t taps_;
    const std::uint64_t delay_;
    const double scale_;
    std::vector<double> window_;
    std::vector<std::vector<double>> interpolated_;
};

// The bits of output samples block .. block_end - 1, sample n in bit n - block, with x holding
// output sample n at x[n - block]. A whole block without a seam takes the unrolled loop; one with
// a seam is modulated in runs that stop at it, and samples before the restore stay 0.
std::uint64_t modulate_block(ModulatorState& state, const double* x, std::uint64_t block, std::uint64_t block_end,
                             AlbumSeams& seams, ChannelBits& result) {
    if (block >= seams.start_at()) seams.at(block, state, result);
    const bool boundary_inside = block < seams.start_at() || seams.save_before(block_end);
    if (!boundary_inside && block_end - block == block_samples) return modulate_block64(state, x);
    std::uint64_t word = 0;
    std::uint64_t n = std::max(block, std::min(seams.start_at(), block_end));
    while (n < block_end) {
        seams.at(n, state, result);
        const std::uint64_t stop = seams.next_stop(n, block_end);
        word |= modulate_run(state, x + (n - block), stop - n) << (n - block);
        n = stop;
    }
    return word;
}

// The contracts of every modulation: a factor the interpolator supports, the same in both.
void check_modulation(const DsdSetup& setup, const ModulatorControl&) {
    const std::uint64_t factor = setup.factor;
    if (!supported_factor(factor)) contract_violation(fmt::format("interpolation factor {} not supported", factor));
    check(setup.interpolator.factor == factor, "interpolator factor differs from the DSD setup's");
}

// The sink of `io`, when it has one.
const BitSink* sink_of(const ChannelIo& io) { return io.sink ? &io.sink : nullptr; }

ChannelBits modulate(const ModulationJob& job, std::uint64_t count, InputFeed& feed, const BitSink* sink) {
    const DsdSetup& setup = job.setup;
    const ModulatorControl& control = job.control;
    ModulatorState state = ModulatorState::from_ntf(setup.ntf);
    const std::uint64_t factor = setup.factor;
    check_modulation(setup, control);

    AlbumSeams seams(job.album, job.channel, factor, job.own, job.lead_in);
    const std::uint64_t total = count * factor;
    ChannelBits result;
    BitOutput output(total, sink, result.bits);
    ChunkInterpolator interpolated(setup, feed);

    for (std::uint64_t chunk = 0; chunk < total; chunk += chunk_samples) {
        const std::uint64_t chunk_end = std::min(chunk + chunk_samples, total);
        const std::span<std::uint8_t> bits = output.open(chunk, chunk_end);
        if (chunk_end > seams.start_at()) {
            const double* x = interpolated.run(chunk, chunk_end);
            for (std::uint64_t block = chunk; block < chunk_end; block += block_samples) {
                const std::uint64_t block_end = std::min(block + block_samples, chunk_end);
                store_word(bits, block - chunk,
                           modulate_block(state, x + (block - chunk), block, block_end, seams, result));
            }
        }
        output.close(bits);
        report_progress(control, chunk, chunk_end);
    }
    // Hooks at the very end of the output (an album track whose own part ends there, or that has
    // no samples at all) see the state after the last sample.
    seams.at(total, state, result);
    result.resets = state.resets - seams.resets_before();
    return result;
}

// Output samples interpolated ahead, on another thread, while two channels are modulated side by
// side: long enough that handing a stretch over costs next to nothing, short enough for the
// caches. A multiple of the chunk.
constexpr std::uint64_t stretch_samples = 4 * chunk_samples;

// modulate_block for both channels of a pair, whose seams lie at the same output samples. A whole
// block without a seam goes through the two-lane loop; the rest of a block after a reset, and any
// block with a seam, goes channel by channel.
std::array<std::uint64_t, 2> modulate_pair_block(std::array<ModulatorState, 2>& state,
                                                 const std::array<const double*, 2>& x, std::uint64_t block,
                                                 std::uint64_t block_end, std::array<AlbumSeams, 2>& seams,
                                                 std::array<ChannelBits, 2>& result) {
    const bool whole =
        block >= seams[0].start_at() && !seams[0].save_before(block_end) && block_end - block == block_samples;
    if (!whole)
        return {modulate_block(state[0], x[0], block, block_end, seams[0], result[0]),
                modulate_block(state[1], x[1], block, block_end, seams[1], result[1])};
    for (std::size_t c = 0; c < 2; ++c) seams[c].at(block, state[c], result[c]);
    std::array<std::uint64_t, 2> words{};
    const std::size_t done = modulate_pair_block64(state[0], state[1], x[0], x[1], words[0], words[1]);
    if (done < block_samples)
        for (std::size_t c = 0; c < 2; ++c)
            words[c] |= modulate_run(state[c], x[c] + done, block_samples - done) << done;
    return words;
}

std::array<ChannelBits, 2> modulate_pair(const ModulationJob& job, std::uint64_t count, std::array<InputFeed, 2>& feeds,
                                         const std::array<const BitSink*, 2>& sinks) {
    const DsdSetup& setup = job.setup;
    const ModulatorControl& control = job.control;
    const std::uint64_t factor = setup.factor;
    check_modulation(setup, control);

    std::array<ModulatorState, 2> state;
    state.fill(ModulatorState::from_ntf(setup.ntf));
    std::array<AlbumSeams, 2> seams{AlbumSeams(job.album, job.channel, factor, job.own, job.lead_in),
                                    AlbumSeams(job.album, job.channel + 1, factor, job.own, job.lead_in)};
    const std::uint64_t total = count * factor, start_at = seams[0].start_at();
    std::array<ChannelBits, 2> result;
    std::array<BitOutput, 2> output{BitOutput(total, sinks[0], result[0].bits),
                                    BitOutput(total, sinks[1], result[1].bits)};
    std::array<ChunkInterpolator, 2> interpolated{ChunkInterpolator(setup, feeds[0], stretch_samples, 2),
                                                  ChunkInterpolator(setup, feeds[1], stretch_samples, 2)};

    // Stretch k goes to slot k % 2 of both channels; x[slot][c] is its first output sample.
    std::array<std::array<const double*, 2>, 2> x{};
    auto interpolate = [&](std::uint64_t k) {
        const std::uint64_t from = k * stretch_samples, to = std::min(from + stretch_samples, total);
        if (to <= start_at) return;  // an album lead-in before the restore is not modulated
        for (std::size_t c = 0; c < 2; ++c) x[k % 2][c] = interpolated[c].run(from, to, k % 2);
    };
    tbb::task_group ahead;
    // The tasks use this frame's buffers, so they are waited for however the scope is left.
    Joined joined;
    joined.wait_for([&ahead] { ahead.wait(); });
    const std::uint64_t stretches = (total + stretch_samples - 1) / stretch_samples;
    if (stretches > 0) interpolate(0);
    for (std::uint64_t k = 0; k < stretches; ++k) {
        if (k > 0) ahead.wait();
        if (k + 1 < stretches) ahead.run([&interpolate, k] { interpolate(k + 1); });
        const std::uint64_t from = k * stretch_samples, to = std::min(from + stretch_samples, total);
        for (std::uint64_t chunk = from; chunk < to; chunk += chunk_samples) {
            const std::uint64_t chunk_end = std::min(chunk + chunk_samples, to);
            const std::array<std::span<std::uint8_t>, 2> bits{output[0].open(chunk, chunk_end),
                                                             output[1].open(chunk, chunk_end)};
            if (chunk_end > start_at) {
                for (std::uint64_t block = chunk; block < chunk_end; block += block_samples) {
                    const std::uint64_t block_end = std::min(block + block_samples, chunk_end);
                    const std::array<const double*, 2> at{x[k % 2][0] + (block - from), x[k % 2][1] + (block - from)};
                    const auto words = modulate_pair_block(state, at, block, block_end, seams, result);
                    for (std::size_t c = 0; c < 2; ++c) store_word(bits[c], block - chunk, words[c]);
                }
            }
            for (std::size_t c = 0; c < 2; ++c) output[c].close(bits[c]);
            // Both channels' samples count towards the progress.
            report_progress(control, 2 * chunk, 2 * chunk_end);
        }
    }
    for (std::size_t c = 0; c < 2; ++c) {
        seams[c].at(total, state[c], result[c]);
        result[c].resets = state[c].resets - seams[c].resets_before();
    }
    return result;
}

}  // namespace

DsdSetup make_dsd_setup(std::uint32_t multiple, std::uint32_t stage1_rate, std::uint64_t order, double hinf,
                        DsdLevel level, double peak) {
    const std::uint64_t factor = dsd_interpolation_factor(multiple);
    if (!supported_factor(factor)) contract_violation(fmt::format("interpolation factor {} not supported", factor));
    const std::uint32_t rate = multiple * (stage1_rate / dsd_stage1_multiple);
    DsdSetup setup{Ntf::design(order, audible_band_edge_hz / rate, hinf),
                   Interpolator(factor, interpolator_taps_per_phase, interpolator_beta), factor,
                   dsd_gain(level, peak), rate};
    return setup;
}

ChannelIo ChannelIo::of(std::span<const double> samples) {
    return {samples.size(), [samples, position = std::size_t{0}](std::span<double> out) mutable {
                read_span(samples, position, out);
            }, {}};
}

ChannelBits modulate_channel(const ModulationJob& job, const ChannelIo& io) {
    InputFeed feed(io.count, io.read);
    return modulate(job, io.count, feed, sink_of(io));
}

std::array<ChannelBits, 2> modulate_channel_pair(const ModulationJob& job, const std::array<ChannelIo, 2>& io) {
    check(io[0].count == io[1].count, "the channels of a pair differ in length");
    std::array<InputFeed, 2> feeds{InputFeed(io[0].count, io[0].read), InputFeed(io[1].count, io[1].read)};
    return modulate_pair(job, io[0].count, feeds, {sink_of(io[0]), sink_of(io[1])});
}

}  // namespace quillmere
