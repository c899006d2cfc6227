#include "engine/detail/pcm_stage.h"

#include <tbb/parallel_for.h>

#include <cmath>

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

std::vector<Quantized> quantize_all(Track& track, std::vector<std::vector<double>>& stage1, double gain) {
    const Settings& s = track.settings;
    std::optional<Ntf> ntf;
    if (s.noise_shaping && track.stage1_rate >= noise_shaping_min_rate_hz)
        ntf = Ntf::design(noise_shaping_order, noise_shaping_band_hz / track.stage1_rate, noise_shaping_hinf);
    track.log(tr("Quantisierung: {} Bit, {}, {}", "Quantisation: {} bit, {}, {}", s.bits,
                 s.dither ? tr("TPDF-Dither", "TPDF dither") : tr("ohne Dither", "no dither"),
                 shaping_text(ntf ? &*ntf : nullptr)));
    std::vector<Quantized> out(stage1.size());
    tbb::parallel_for(std::size_t{0}, stage1.size(), [&](std::size_t i) {
        out[i] = quantize(stage1[i], s.bits, s.dither, ntf ? &*ntf : nullptr, dither_seed + i, gain);
        release(stage1[i]);
    });
    return out;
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

Outcome run_pcm_stage(Track& track, std::vector<std::vector<double>> stage1, double peak) {
    const double gain = pcm_gain(track.gain, peak);
    track.log(tr("Spitzenpegel nach Rekonstruktion {:+.2f} dBFS, Verstärkung {:+.2f} dB",
                 "Peak after reconstruction {:+.2f} dBFS, gain {:+.2f} dB", 20.0 * std::log10(peak),
                 20.0 * std::log10(gain)));
    track.check_cancel();

    track.progress.set_stage(tr("Quantisieren", "Quantising"), 0);
    std::vector<Quantized> quantized = quantize_all(track, stage1, gain);
    std::uint64_t clipped = 0;
    std::vector<std::vector<std::int32_t>> channels;
    channels.reserve(quantized.size());
    for (Quantized& q : quantized) {
        clipped += q.clipped;
        channels.push_back(std::move(q.samples));
    }
    if (clipped > 0) track.log(tr("Achtung: {} Samples begrenzt (übersteuert)", "Caution: {} samples clipped", clipped));
    track.check_cancel();

    const Settings& s = track.settings;
    write_output(track, [&](OutputFile& file) {
        if (s.format == Format::Wav)
            write_wav(file, track.stage1_rate, s.bits, channels, track.source.tags, track.source.pictures);
        else
            write_flac(file, track.stage1_rate, s.bits, channels, track.source.tags, track.source.pictures);
    });
    return {20.0 * std::log10(gain), track.seconds, track.elapsed(), track.stage1_rate};
}

}  // namespace quillmere
