#include "engine/detail/pcm_stage.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>

#include "common/joined.h"
#include "common/lang.h"
#include "core/quantize.h"
#include "io/flac.h"
#include "io/wav.h"

namespace quillmere {

namespace {

// The loudest level Auto lets through, about −0.05 dBFS; this exact decimal value is the rule,
// not 10^(−0.05/20).
constexpr double auto_ceiling = 0.9942600748;
// Noise shaping pays off only where the rate leaves room above the audible band.
constexpr std::uint32_t noise_shaping_min_rate_hz = 352800;
constexpr std::uint64_t noise_shaping_order = 7;
constexpr double noise_shaping_band_hz = 24000.0;
constexpr double noise_shaping_hinf = 10.0;
constexpr std::uint64_t dither_seed = 0x5EED;  // plus the channel index

std::string shaping_text(const Ntf* ntf) {
    if (!ntf) return tr("ohne Noise Shaping", "no noise shaping");
    return tr("Noise Shaping {}. Ordnung", "noise shaping of order {}", noise_shaping_order);
}

std::optional<Ntf> shaping_for(const Track& track) {
    const Settings& s = track.settings;
    std::optional<Ntf> ntf;
    if (s.noise_shaping && track.stage1_rate >= noise_shaping_min_rate_hz)
        ntf = Ntf::design(noise_shaping_order, noise_shaping_band_hz / track.stage1_rate, noise_shaping_hinf);
    track.log(tr("Quantisierung: {} Bit, {}, {}", "Quantisation: {} bit, {}, {}", s.bits,
                 s.dither ? tr("TPDF-Dither", "TPDF dither") : tr("ohne Dither", "no dither"),
                 shaping_text(ntf ? &*ntf : nullptr)));
    return ntf;
}

void report_clipped(const Track& track, std::uint64_t clipped) {
    if (clipped > 0) track.log(tr("Achtung: {} Samples begrenzt (übersteuert)", "Caution: {} samples clipped", clipped));
}

// How far each channel's quantiser is, shared between the quantising threads and the writer.
class Followed {
public:
    explicit Followed(std::size_t channels) : ready_(channels, 0) {}

    void ready(std::size_t channel, std::uint64_t samples) {
        {
            const std::lock_guard lock(mutex_);
            ready_[channel] = samples;
        }
        changed_.notify_all();
    }

    void failed(std::exception_ptr failure) {
        {
            const std::lock_guard lock(mutex_);
            if (!failure_) failure_ = failure;
        }
        changed_.notify_all();
    }

    // Returns once every channel holds `frames` samples; rethrows a quantiser's failure.
    void await(std::uint64_t frames) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
            return failure_ || std::all_of(ready_.begin(), ready_.end(), [&](std::uint64_t r) { return r >= frames; });
        });
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint64_t> ready_;
    std::exception_ptr failure_;
};

// The file is written while it is quantised: one thread per channel fills its samples and tells
// how far it is, and the writer (WAV packing, FLAC encoding and its MD5) takes each stretch once
// every channel holds it, so writing no longer waits for the slowest channel's last sample.
// Cancel is looked at between stretches; the quantisers then finish their channels and the file
// is dropped.
void quantise_while_writing(Track& track, std::vector<UnsetSamples>& stage1, const Ntf* ntf, double gain) {
    const Settings& s = track.settings;
    const std::size_t count = stage1.size();
    std::vector<UnsetPcm> channels(count);
    for (std::size_t i = 0; i < count; ++i) channels[i].resize(stage1[i].size());
    Followed followed(count);
    std::vector<std::uint64_t> clipped(count, 0);
    {
        // Joined on every way out, the writer's failures included.
        Joined quantisers;
        quantisers.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            quantisers.start([&, i] {
                try {
                    const QuantizeProgress tell = [&](std::uint64_t samples) { followed.ready(i, samples); };
                    clipped[i] = quantize_into(stage1[i], channels[i], s.bits, s.dither, ntf, dither_seed + i, gain, tell);
                } catch (...) {
                    followed.failed(std::current_exception());
                }
                release(stage1[i]);
            });
        }
        const FramesAwait await = [&](std::uint64_t frames) {
            track.check_cancel();
            followed.await(frames);
        };
        write_output(track, [&](OutputFile& file) {
            if (s.format == Format::Wav)
                write_wav(file, track.stage1_rate, s.bits, channels, track.source.tags, track.source.pictures, await);
            else
                write_flac(file, track.stage1_rate, s.bits, channels, track.source.tags, track.source.pictures, await);
        });
    }
    report_clipped(track, std::accumulate(clipped.begin(), clipped.end(), std::uint64_t{0}));
}

}  // namespace

double pcm_gain(const Gain& gain, double peak) {
    switch (gain.kind) {
    case Gain::Kind::Auto: return peak > auto_ceiling ? auto_ceiling / peak : 1.0;
    case Gain::Kind::Db: return std::pow(10.0, gain.db / 20.0);
    case Gain::Kind::None: return 1.0;
    }
    return 1.0;
}

Outcome run_pcm_stage(Track& track, std::vector<UnsetSamples> stage1, double peak) {
    const double gain = pcm_gain(track.gain, peak);
    track.log(tr("Spitzenpegel nach Rekonstruktion {:+.2f} dBFS, Verstärkung {:+.2f} dB",
                 "Peak after reconstruction {:+.2f} dBFS, gain {:+.2f} dB", 20.0 * std::log10(peak),
                 20.0 * std::log10(gain)));
    track.check_cancel();

    track.progress.set_stage(tr("Quantisieren", "Quantising"), 0);
    const std::optional<Ntf> ntf = shaping_for(track);
    track.check_cancel();
    quantise_while_writing(track, stage1, ntf ? &*ntf : nullptr, gain);
    return {20.0 * std::log10(gain), track.seconds, track.elapsed(), track.stage1_rate};
}

}  // namespace quillmere
