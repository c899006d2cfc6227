#include "engine/detail/dsd_stage.h"

#include <tbb/parallel_for.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "common/joined.h"
#include "common/lang.h"
#include "common/pages.h"
#include "core/spilled.h"
#include "engine/spill.h"
#include "io/dsf.h"

namespace quillmere {

namespace {

// The modulators wait at the job's pause gate, if it has one, and stop with the job.
ModulatorControl control_for(const Track& track) {
    const ConversionJob& job = track.job;
    std::function<void()> hold;
    if (job.pause) hold = [&job] { job.pause->wait(job.stop); };
    return {&job.progress.done, job.stop, std::move(hold)};
}

DsdSetup setup_for(const Track& track, double peak) {
    const Settings& s = track.settings;
    DsdSetup setup = make_dsd_setup(s.dsd, track.stage1_rate, s.dsd_order, s.dsd_hinf, dsd_level(track.gain), peak);
    if (track.log) track.log(stage2_line(setup, s));
    return setup;
}

// The job of channel `i` (the first of a pair) of the track.
ModulationJob job_for(const Track& track, const DsdSetup& setup, std::size_t i, const ModulatorControl& control) {
    return {.setup = setup,
            .channel = i,
            .own = track.range.own,
            .lead_in = track.range.lead_in,
            .album = track.modulator_album,
            .control = control};
}

// The track's own bits, L·lead_in .. L·(lead_in + own), of every channel's output. The lead-in is
// a multiple of 8 Stage 1 samples, so the cut falls on a byte.
KeptBits own_bits(const Track& track, std::uint64_t factor) {
    return {factor * track.range.lead_in / 8, factor * track.range.own};
}

// Keeps only the track's own bits of a channel modulated whole.
void keep_own(ChannelBits& result, const Track& track, std::uint64_t factor) {
    const KeptBits kept = own_bits(track, factor);
    std::vector<std::uint8_t>& data = result.bits;
    data.erase(data.begin(),
               data.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(kept.skip_bytes, data.size())));
    data.resize(kept.bytes());
    if (!data.empty()) data.back() &= kept.last_byte_mask();
    data.shrink_to_fit();
}

// Reports the modulator's resets and refuses a result that has more of them than music could
// cause; runs before the states are handed on, so a failed track leaves the album untouched.
void judge_resets(const Track& track, std::span<const ChannelBits> results) {
    std::uint64_t resets = 0;
    for (const ChannelBits& r : results) resets += r.resets;
    if (resets == 0) return;
    track.log(tr("Achtung: Modulator {}× instabil geworden und zurückgesetzt",
                 "Caution: modulator became unstable {}× and was reset", resets));
    check_modulator_resets(resets, results.size(), static_cast<double>(track.range.own) / track.stage1_rate);
}

// Judges the resets and hands the end states on, before the output is committed: a failed track
// leaves the album untouched.
void hand_on(Track& track, std::vector<ChannelBits>& results) {
    judge_resets(track, results);
    if (track.store_states) track.store_states(results);
    track.check_cancel();
}

Outcome dsd_outcome(const Track& track, const DsdSetup& setup) {
    return {20.0 * std::log10(setup.gain), track.seconds, track.elapsed(), setup.rate};
}

// Judges the resets, hands the end states on and writes the DSF: from the bits in `results`, or,
// for a spilled conversion, from the channels' bit files, one block of each at a time.
Outcome finish(Track& track, std::vector<ChannelBits>& results, const DsdSetup& setup,
               SpilledBits* on_disk = nullptr) {
    hand_on(track, results);
    const std::uint64_t samples = setup.factor * track.range.own;
    if (on_disk) {
        const DsfBlockSource source = [&](std::size_t channel, std::uint64_t, std::span<std::uint8_t> out) {
            try {
                on_disk->read(channel, out);
            } catch (const Error&) {
                fail_on_disk();
            }
        };
        write_output(track, [&](OutputFile& file) {
            write_dsf(file, setup.rate, samples, track.channels(), source, track.source.tags, track.source.pictures);
        });
    } else {
        std::vector<std::vector<std::uint8_t>> bits;
        bits.reserve(results.size());
        for (ChannelBits& r : results) bits.push_back(std::move(r.bits));
        write_output(track, [&](OutputFile& file) {
            write_dsf(file, setup.rate, samples, bits, track.source.tags, track.source.pictures);
        });
    }
    return dsd_outcome(track, setup);
}

// Every channel's kept bits as its modulator makes them, for a DSF written meanwhile. The arrays
// have their full size from the start and each channel's modulator appends to its own; the
// writer takes a block once its channel has made it. Progress is published every 64 KiB, so the
// writer wakes a few thousand times per channel rather than once per piece.
class BitsInFlight {
public:
    // The channels' arrays are not zeroed: every kept byte is appended before it is read, and
    // zeroing them here would hold up the modulators' start.
    BitsInFlight(std::size_t channels, KeptBits kept) : kept_(kept), bits_(channels), seen_(channels, 0), ready_(channels, 0) {
        for (auto& kept_bits : bits_) kept_bits.resize(kept.bytes());
    }

    // The next bytes of `channel`, from its modulator only; of those the kept ones stay. Throws
    // Cancelled once the writer failed, which ends the modulators early.
    void append(std::size_t channel, std::span<const std::uint8_t> bytes) {
        if (writer_failed_.load(std::memory_order_relaxed)) throw Cancelled();
        std::uint64_t& seen = seen_[channel];
        const KeptBits::Part part = kept_.part_of(seen, bytes);
        if (!part.bytes.empty()) {
            auto& kept = bits_[channel];
            std::memcpy(kept.data() + part.at, part.bytes.data(), part.bytes.size());
            const std::uint64_t have = part.end();
            const bool last = have == kept_.bytes();
            if (last) kept.back() &= kept_.last_byte_mask();
            if (last || have / publish_bytes != part.at / publish_bytes) publish(channel, have);
        }
        seen += bytes.size();
    }

    void failed(std::exception_ptr failure) {
        {
            const std::lock_guard lock(mutex_);
            if (!failure_) failure_ = failure;
        }
        changed_.notify_all();
    }

    void writer_failed() { writer_failed_.store(true, std::memory_order_relaxed); }

    // Rethrows a modulator's failure, once they have all ended.
    void rethrow_failure() {
        const std::lock_guard lock(mutex_);
        if (failure_) std::rethrow_exception(failure_);
    }

    // The writer's block source: `out` from block `block` of `channel`, once that channel has
    // made it; rethrows a modulator's failure.
    void read(std::size_t channel, std::uint64_t block, std::span<std::uint8_t> out) {
        const std::uint64_t first = block * kDsfBlockBytes;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return failure_ || ready_[channel] >= first + out.size(); });
            if (failure_) std::rethrow_exception(failure_);
        }
        std::memcpy(out.data(), bits_[channel].data() + first, out.size());
    }

private:
    static constexpr std::uint64_t publish_bytes = std::uint64_t{64} << 10;

    void publish(std::size_t channel, std::uint64_t have) {
        {
            const std::lock_guard lock(mutex_);
            ready_[channel] = have;
        }
        changed_.notify_all();
    }

    const KeptBits kept_;
    std::vector<std::vector<std::uint8_t, UnsetAllocator<std::uint8_t>>> bits_;
    std::vector<std::uint64_t> seen_;  // each touched by its channel's modulator only
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint64_t> ready_;
    std::exception_ptr failure_;
    std::atomic<bool> writer_failed_{false};
};

// The level of the whole track has to be known before the first channel is modulated, so Auto
// costs a reconstruction pass of every channel that keeps nothing but the peak.
double search_peak(Track& track) {
    if (track.shared_peak) return *track.shared_peak;
    if (track.gain.kind != Gain::Kind::Auto) return 1.0;  // not used by the level rule
    track.progress.set_stage(
        tr("Stufe 1a: Spitzenpegel suchen, Kanal für Kanal", "Stage 1a: finding the peak, channel by channel"), 0);
    const auto began = std::chrono::steady_clock::now();
    double peak = 0.0;
    for (const auto& channel : track.source.channels) {
        double channel_peak = 0.0;
        reconstruct_stream(channel, track.params, peak_sink(channel_peak));
        if (channel_peak > peak) peak = channel_peak;
    }
    track.log(tr("Spitzenpegel {:+.2f} dBFS, gesucht in {:.1f} s", "Peak {:+.2f} dBFS, found in {:.1f} s",
                 20.0 * std::log10(peak), seconds_since(began)));
    return peak;
}

void set_modulator_stage(Track& track, std::size_t i, std::uint64_t samples) {
    track.progress.set_stage(tr("Kanal {} von {}: Modulator", "Channel {} of {}: modulator", i + 1, track.channels()),
                             samples);
}

ChannelBits channel_in_memory(Track& track, std::size_t i, const DsdSetup& setup, const ModulatorControl& control) {
    std::vector<double>& source = track.source.channels[i];
    const UnsetSamples stage1 = upsample_range(source, track.params, track.range.first(), track.range.count());
    release(source);
    set_modulator_stage(track, i, setup.factor * stage1.size());
    return modulate_channel(job_for(track, setup, i, control), ChannelIo::of(stage1));
}

// Stage 1 of channel `i` into a spill folder, with its peak.
Spilled stage1_on_disk(Track& track, std::size_t i, const std::filesystem::path& folder) {
    const std::size_t count = track.channels();
    track.progress.set_stage(tr("Kanal {} von {}: Rekonstruktion", "Channel {} of {}: reconstruction", i + 1, count), 0);
    const auto began = std::chrono::steady_clock::now();
    std::vector<double>& source = track.source.channels[i];
    std::optional<Spilled> spilled;
    try {
        spilled.emplace(upsample_range_to_disk(source, track.params, track.range.first(), track.range.count(), folder,
                                               track.job.stop));
    } catch (const Error&) {
        fail_on_disk();
    }
    release(source);
    track.log(tr("Kanal {} von {}: Stufe 1 auf der Festplatte in {:.1f} s", "Channel {} of {}: stage 1 on disk in {:.1f} s",
                 i + 1, count, seconds_since(began)));
    return std::move(*spilled);
}

std::optional<SpilledBits> bits_on_disk(const Track& track, const DsdSetup& setup, const std::filesystem::path& folder) {
    try {
        return std::optional<SpilledBits>(std::in_place, folder, track.channels(), own_bits(track, setup.factor));
    } catch (const Error&) {
        fail_on_disk();
    }
}

// Modulates channel `i` from its spilled Stage 1 into its bit file.
ChannelBits modulate_to_disk(const Track& track, const DsdSetup& setup, Spilled& input, SpilledBits& bits,
                             std::size_t i, const ModulatorControl& control) {
    const ChannelIo io{input.count(), [&](std::span<double> out) { input.read(out); },
                       [&](std::span<const std::uint8_t> piece) { bits.append(i, piece); }};
    try {
        ChannelBits result = modulate_channel(job_for(track, setup, i, control), io);
        bits.finish(i);
        return result;
    } catch (const Error&) {
        // A spilled sample that cannot be read back must fail the file, never become silence.
        fail_on_disk();
    }
}

// The same for channels `i` and `i` + 1, side by side (see modulate_channel_pair).
std::array<ChannelBits, 2> modulate_pair_to_disk(const Track& track, const DsdSetup& setup,
                                                 std::array<Spilled*, 2> input, SpilledBits& bits, std::size_t i,
                                                 const ModulatorControl& control) {
    const std::array<ChannelIo, 2> io{
        ChannelIo{input[0]->count(), [&](std::span<double> out) { input[0]->read(out); },
                  [&](std::span<const std::uint8_t> piece) { bits.append(i, piece); }},
        ChannelIo{input[1]->count(), [&](std::span<double> out) { input[1]->read(out); },
                  [&](std::span<const std::uint8_t> piece) { bits.append(i + 1, piece); }}};
    try {
        std::array<ChannelBits, 2> result = modulate_channel_pair(job_for(track, setup, i, control), io);
        bits.finish(i);
        bits.finish(i + 1);
        return result;
    } catch (const Error&) {
        fail_on_disk();
    }
}

// Modulates `count` channels, two at a time side by side where there are two (the last one alone
// when their number is odd), the pairs and that one in parallel: single(i) does channel i,
// pair(i) channels i and i + 1.
template <typename Single, typename Pair>
void modulate_in_pairs(std::size_t count, Single single, Pair pair) {
    tbb::parallel_for(std::size_t{0}, (count + 1) / 2, [&](std::size_t unit) {
        const std::size_t i = 2 * unit;
        if (i + 1 < count)
            pair(i);
        else
            single(i);
    });
}

// Long tracks: Stage 1 of every channel goes to disk, one channel after the other, its peak taken
// on the way, so the level is known without a search of its own. Then all channels are modulated
// at once from disk (two side by side in one loop where they pair up), each into its bit file,
// and the DSF is put together from those: memory holds one channel's reconstruction at a time
// and, later, the read-back buffers.
Outcome run_spilled_together(Track& track, const std::filesystem::path& folder) {
    const std::size_t count = track.channels();
    std::vector<std::optional<Spilled>> stage1(count);
    double peak = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        track.check_cancel();
        stage1[i].emplace(stage1_on_disk(track, i, folder));
        peak = std::max(peak, stage1[i]->peak());
    }
    track.check_cancel();
    if (track.shared_peak)
        peak = *track.shared_peak;
    else if (track.gain.kind == Gain::Kind::Auto)
        track.log(tr("Spitzenpegel {:+.2f} dBFS", "Peak {:+.2f} dBFS", 20.0 * std::log10(peak)));
    const DsdSetup setup = setup_for(track, peak);
    std::optional<SpilledBits> bits = bits_on_disk(track, setup, folder);
    track.progress.set_stage("Modulator", count * setup.factor * stage1.front()->count());
    const ModulatorControl control = control_for(track);
    const auto began = std::chrono::steady_clock::now();
    std::vector<ChannelBits> results(count);
    modulate_in_pairs(
        count,
        [&](std::size_t i) {
            results[i] = modulate_to_disk(track, setup, *stage1[i], *bits, i, control);
            stage1[i].reset();
        },
        [&](std::size_t i) {
            std::array<ChannelBits, 2> pair =
                modulate_pair_to_disk(track, setup, {&*stage1[i], &*stage1[i + 1]}, *bits, i, control);
            for (std::size_t c = 0; c < 2; ++c) {
                results[i + c] = std::move(pair[c]);
                stage1[i + c].reset();
            }
        });
    track.check_cancel();
    track.log(tr("Modulator fertig in {:.1f} s", "Modulator done in {:.1f} s", seconds_since(began)));
    return finish(track, results, setup, &*bits);
}

// The same where the disk holds one channel's Stage 1 result at a time: each channel is rebuilt
// and modulated before the next, so the level has to be found first.
Outcome run_spilled_one_at_a_time(Track& track, const std::filesystem::path& folder) {
    const double peak = search_peak(track);
    const DsdSetup setup = setup_for(track, peak);
    std::optional<SpilledBits> bits = bits_on_disk(track, setup, folder);
    const ModulatorControl control = control_for(track);
    const std::size_t count = track.channels();
    std::vector<ChannelBits> results;
    for (std::size_t i = 0; i < count; ++i) {
        track.check_cancel();
        const auto began = std::chrono::steady_clock::now();
        Spilled stage1 = stage1_on_disk(track, i, folder);
        set_modulator_stage(track, i, setup.factor * stage1.count());
        results.push_back(modulate_to_disk(track, setup, stage1, *bits, i, control));
        track.check_cancel();
        track.log(tr("Kanal {} von {} fertig in {:.1f} s", "Channel {} of {} done in {:.1f} s", i + 1, count,
                     seconds_since(began)));
    }
    return finish(track, results, setup, &*bits);
}

}  // namespace

std::string stage2_line(const DsdSetup& setup, const Settings& settings) {
    return tr("Stufe 2: ×{} auf {} Hz (DSD{}), Modulator {}. Ordnung, H∞ {:.2f}, Verstärkung {:+.2f} dB",
              "Stage 2: ×{} to {} Hz (DSD{}), modulator of order {}, H∞ {:.2f}, gain {:+.2f} dB", setup.factor,
              setup.rate, settings.dsd, settings.dsd_order, settings.dsd_hinf, 20.0 * std::log10(setup.gain));
}

DsdLevel dsd_level(const Gain& gain) {
    switch (gain.kind) {
    case Gain::Kind::Auto: return {DsdLevel::Kind::Auto, 0.0};
    case Gain::Kind::Db: return {DsdLevel::Kind::Db, gain.db};
    case Gain::Kind::None: return {DsdLevel::Kind::None, 0.0};
    }
    return {};
}

// The DSF is written while the channels are modulated: the modulators run on a thread of their
// own and hand their bits over as they make them, and the writer takes each block once its channel
// has made it, so writing ends soon after the last sample rather than starting then. The resets
// are judged and the end states handed on before the file is renamed, as finish does; a failure
// on either side ends the other and leaves no output.
Outcome run_dsd_stage(Track& track, std::vector<UnsetSamples> stage1, double peak) {
    const DsdSetup setup = setup_for(track, peak);
    const std::size_t count = stage1.size();
    const std::uint64_t n = stage1.empty() ? 0 : stage1.front().size();
    const ModulatorControl control = control_for(track);
    const std::uint64_t own = track.range.own;
    std::vector<ChannelBits> results(count);
    BitsInFlight bits(count, own_bits(track, setup.factor));
    std::vector<BitSink> sinks;
    for (std::size_t i = 0; i < count; ++i)
        sinks.emplace_back([&bits, i](std::span<const std::uint8_t> piece) { bits.append(i, piece); });
    // Reads channel i of the Stage 1 result in order, `position` keeping its place. What has been
    // read is handed back to the system every 8 MiB, by the thread that interpolates ahead, so
    // the gigabytes of the result are not freed in one piece after the last sample.
    auto reader = [&stage1](std::size_t i, std::size_t& position) {
        return SampleReader([&stage1, i, &position](std::span<double> out) {
            constexpr std::size_t drop_step = (std::size_t{8} << 20) / sizeof(double);
            double* samples = stage1[i].data();
            std::copy_n(samples + position, out.size(), out.begin());
            const std::size_t from = position / drop_step * drop_step;
            position += out.size();
            const std::size_t to = position / drop_step * drop_step;
            if (to > from) drop_pages(samples + from, (to - from) * sizeof(double));
        });
    };
    auto modulate_all = [&] {
        modulate_in_pairs(
            count,
            [&](std::size_t i) {
                std::size_t position = 0;
                results[i] = modulate_channel(job_for(track, setup, i, control), {n, reader(i, position), sinks[i]});
                release(stage1[i]);
            },
            [&](std::size_t i) {
                std::array<std::size_t, 2> position{};
                const std::array<ChannelIo, 2> io{ChannelIo{n, reader(i, position[0]), sinks[i]},
                                                  ChannelIo{n, reader(i + 1, position[1]), sinks[i + 1]}};
                std::array<ChannelBits, 2> pair = modulate_channel_pair(job_for(track, setup, i, control), io);
                for (std::size_t c = 0; c < 2; ++c) {
                    results[i + c] = std::move(pair[c]);
                    release(stage1[i + c]);
                }
            });
    };
    write_output(track, [&](OutputFile& file) {
        track.progress.set_stage("Modulator", count * setup.factor * n);
        {
            // Joined on every way out; when the writer fails, the modulators stop early.
            Joined modulators([&bits] { bits.writer_failed(); });
            modulators.start([&] {
                try {
                    modulate_all();
                } catch (...) {
                    bits.failed(std::current_exception());
                }
            });
            const DsfBlockSource source = [&](std::size_t channel, std::uint64_t block, std::span<std::uint8_t> out) {
                bits.read(channel, block, out);
            };
            write_dsf(file, setup.rate, setup.factor * own, count, source, track.source.tags, track.source.pictures);
        }
        track.progress.set_stage(tr("Schreiben", "Writing"), 0);
        // An album track's modulators go on past its own part, into the lead-out the file does
        // not keep; a failure there fails the file too.
        bits.rethrow_failure();
        hand_on(track, results);
    });
    return dsd_outcome(track, setup);
}

Outcome run_channel_by_channel(Track& track, const std::optional<SpillPlace>& spill) {
    if (spill)
        return spill->one_at_a_time ? run_spilled_one_at_a_time(track, spill->folder)
                                    : run_spilled_together(track, spill->folder);
    const double peak = search_peak(track);
    const DsdSetup setup = setup_for(track, peak);
    const ModulatorControl control = control_for(track);
    const std::size_t count = track.channels();
    std::vector<ChannelBits> results;
    results.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        track.check_cancel();
        track.progress.set_stage(
            tr("Kanal {} von {}: Rekonstruktion", "Channel {} of {}: reconstruction", i + 1, count), 0);
        const auto began = std::chrono::steady_clock::now();
        results.push_back(channel_in_memory(track, i, setup, control));
        track.check_cancel();
        keep_own(results.back(), track, setup.factor);
        track.log(tr("Kanal {} von {} fertig in {:.1f} s", "Channel {} of {} done in {:.1f} s", i + 1, count,
                     seconds_since(began)));
    }
    return finish(track, results, setup);
}

void check_modulator_resets(std::uint64_t resets, std::size_t channels, double seconds) {
    const double allowed = max_resets_per_channel_second * static_cast<double>(channels) * std::max(1.0, seconds);
    if (static_cast<double>(resets) <= allowed) return;
    throw Error(tr("Modulator {}× instabil geworden, öfter als einmal je Sekunde und Kanal: das Ergebnis wäre Rauschen "
                   "statt Musik; kleineres H∞, niedrigere Ordnung oder weniger Verstärkung wählen",
                   "modulator became unstable {}×, more than once per second and channel: the result would be noise, "
                   "not music; choose a smaller H∞, a lower order or less gain",
                   resets));
}

}  // namespace quillmere
