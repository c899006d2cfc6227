#include "engine/pipeline.h"

#include <tbb/parallel_for.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <numeric>

#include "common/error.h"
#include "common/lang.h"
#include "common/text.h"
#include "engine/detail/dsd_stage.h"
#include "engine/detail/gapless.h"
#include "engine/detail/mem.h"
#include "engine/detail/memory_plan.h"
#include "engine/detail/pcm_stage.h"
#include "engine/detail/track.h"
#include "io/dsf.h"
#include "io/flac.h"
#include "io/names.h"

namespace quillmere {

namespace {

namespace fs = std::filesystem;

using Channels = std::vector<std::vector<double>>;

// DSF is built from Stage 1 at 16 times the family base rate, then interpolated.
constexpr TargetChoice dsf_stage1_target{dsd_stage1_multiple, 0};

void complete_tags(const fs::path& input, Decoded& source, const LogSink& log) {
    const std::vector<std::string> added = fill_from_path(input, source.tags);
    if (!added.empty())
        log(tr("Fehlende Angaben aus Ordner- und Dateiname ergänzt: {}", "Missing tags filled in from folder and file name: {}",
               fmt::join(added, ", ")));
    if (!source.pictures.empty() || !input.has_parent_path()) return;
    if (auto cover = folder_cover(input.parent_path())) {
        log(tr("Cover aus dem Ordner übernommen ({} × {})", "Cover taken from the folder ({} × {})", cover->width,
               cover->height));
        source.pictures.push_back(std::move(*cover));
    }
}

std::uint32_t stage1_rate(const Settings& settings, const TargetChoice& target, std::uint32_t source_rate,
                          const LogSink& log) {
    if (settings.format != Format::Dsf) {
        const std::uint32_t rate = target_rate(target, source_rate, settings.family);
        if (settings.format == Format::Flac && rate > kFlacMaxRate) fail_flac_rate(rate);
        return rate;
    }
    if (settings.family == Family::Auto && source_rate % 44100 != 0)
        log(tr("DSD in der üblichen 44,1er-Familie: die Quelle gehört zur 48er-Familie, deren DSD-Raten kaum ein Gerät abspielt",
               "DSD in the usual 44.1 family: the source belongs to the 48 kHz family, whose DSD rates hardly any device plays"));
    return target_rate(dsf_stage1_target, source_rate, dsd_family(settings.family));
}

std::string ratio_text(std::uint32_t target, std::uint32_t source) {
    const std::uint32_t g = std::gcd(target, source);
    if (g == source) return fmt::format("×{}", target / source);
    return fmt::format("×{}/{}", target / g, source / g);
}

void log_source_line(const Track& track) {
    const Decoded& s = track.source;
    const std::string bits = s.bits ? std::to_string(*s.bits) : "?";
    const bool dsf = track.settings.format == Format::Dsf;
    const std::size_t n = s.channels.size();
    const std::string channels = n == 1 ? tr("1 Kanal", "1 channel") : tr("{} Kanäle", "{} channels", n);
    track.log(tr("Quelle: {} Hz, {} Bit, {}, {:.1f} s → {} {} Hz ({})",
                 "Source: {} Hz, {} bit, {}, {:.1f} s → {} {} Hz ({})", s.rate, bits, channels,
                 track.seconds, dsf ? tr("Stufe 1", "stage 1") : tr("Ziel", "target"), track.stage1_rate,
                 ratio_text(track.stage1_rate, s.rate)));
}

FilterShape shape_for(Filter filter) {
    switch (filter) {
    case Filter::Nyquist: return FilterShape::nyquist();
    case Filter::Steep: return FilterShape::steep();
    case Filter::Gentle: return FilterShape::gentle();
    case Filter::Brickwall: return FilterShape::brickwall();
    }
    return FilterShape::nyquist();
}

std::uint64_t first_channel_frames(const Decoded& source) {
    return source.channels.empty() ? 0 : source.channels.front().size();
}

// What a DSF album track hands its modulators: the link to the neighbouring tracks and the hooks
// that point into it. Owned by the track's store_states callback, so it lives as long as the track.
struct AlbumJoin {
    AlbumLink link;
    AlbumHooks hooks;
};

// Joins the album of the input's folder: the channels become the extended ones, the range picks
// the track's own span out of them, the level may be the album's, and for DSF the modulators
// continue from the previous track. A file that is no part of an album stays on its own.
void join_album(Track& track, const fs::path& input, AlbumSession& session) {
    const bool dsf = track.settings.format == Format::Dsf;
    const bool level_auto = track.gain.kind == Gain::Kind::Auto;
    std::optional<AlbumContext> album =
        prepare_album(input, track.source, track.settings, track.params, dsf, dsd_interpolation_factor(track.settings.dsd),
                      level_auto, session, track.progress, track.job.stop, track.log);
    if (!album) return;
    track.range = album->range;
    track.seconds = album->seconds;
    if (album->peak_valid) track.shared_peak = album->peak;
    if (!album->link) return;
    auto join = std::make_shared<AlbumJoin>();
    join->link = std::move(*album->link);
    join->hooks = join->link.hooks();
    track.modulator_album = &join->hooks;
    track.store_states = [join, &session](std::span<const ChannelBits> results) {
        store_states(session, join->link, results);
    };
}

struct MemoryDecision {
    MemoryMode mode = MemoryMode::Parallel;
    std::optional<SpillPlace> spill;
};

MemoryDecision decide_memory(const Track& track) {
    const std::uint64_t frames = first_channel_frames(track.source);
    MemoryInputs in;
    in.frames = frames;
    in.channels = track.channels();
    in.stage1_samples = frames * track.params.up / track.params.down;
    in.estimate = estimate_bytes(frames, track.params);
    in.dsf = track.settings.format == Format::Dsf;
    in.dsd_factor = dsd_interpolation_factor(track.settings.dsd);
    in.available = memory().available;
    in.force_spill = std::getenv("QUILLMERE_AUSLAGERN") != nullptr;
    in.force_channels = std::getenv("QUILLMERE_KANALWEISE") != nullptr;
    const MemoryPlan plan = plan_memory(in);

    MemoryDecision decision{plan.mode, std::nullopt};
    if (plan.mode == MemoryMode::Spilled) {
        decision.spill = choose_spill(plan.disk_bytes, plan.disk_bytes_one_at_a_time);
        track.log(tr("Langes Stück: Zwischenergebnis der Stufe 1 ({:.1f} GB je Kanal) kommt vorübergehend auf die Festplatte ({})",
                     "Long track: stage-1 intermediate ({:.1f} GB per channel) goes to disk for the time being ({})",
                     static_cast<double>(plan.stage1_bytes) / 1e9, path_text(decision.spill->folder)));
    }
    track.log(tr("Speicherbedarf ca. {:.1f} GB, frei {:.1f} GB ({})", "Memory needed about {:.1f} GB, free {:.1f} GB ({})",
                 static_cast<double>(plan.needed) / 1e9, static_cast<double>(in.available) / 1e9, mode_text(plan.mode)));
    if (plan.beyond_free)
        track.log(tr("Hinweis: mehr als der freie Speicher, das System wird auslagern und es wird langsamer.",
                     "Note: more than the free memory, the system will swap and slow down."));
    return decision;
}

struct Stage1 {
    std::vector<UnsetSamples> channels;
    double peak = 0.0;  // over all channels
};

// Each channel's peak is taken while its reconstruction is stored, so no pass of its own reads
// the whole result again.
Stage1 stage1_in_memory(Track& track, bool parallel) {
    track.check_cancel();
    track.progress.set_stage(tr("Stufe 1: Rekonstruktion über den ganzen Titel", "Stage 1: reconstruction over the whole track"),
                             0);
    const auto began = std::chrono::steady_clock::now();
    Channels& source = track.source.channels;
    Stage1 result{std::vector<UnsetSamples>(source.size())};
    std::vector<double> peaks(source.size(), 0.0);
    auto one = [&](std::size_t i) {
        // A channel's transform cannot stop half-way; a stop is seen before each channel.
        track.check_cancel();
        result.channels[i] =
            upsample_range(source[i], track.params, track.range.first(), track.range.count(), &peaks[i]);
        release(source[i]);
    };
    if (parallel)
        tbb::parallel_for(std::size_t{0}, source.size(), one);
    else
        for (std::size_t i = 0; i < source.size(); ++i) one(i);
    for (double p : peaks)
        if (p > result.peak) result.peak = p;
    track.log(tr("Stufe 1 fertig in {:.1f} s", "Stage 1 done in {:.1f} s", seconds_since(began)));
    return result;
}

}  // namespace

double seconds_since(std::chrono::steady_clock::time_point since) {
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - since;
    return d.count() > 0.0 ? d.count() : 0.0;
}

double Track::elapsed() const { return seconds_since(started); }

void write_output(const Track& track, const std::function<void(OutputFile&)>& write) {
    track.progress.set_stage(tr("Schreiben", "Writing"), 0);
    OutputFile file(track.part.fd(), track.part.path());
    write(file);
    file.close();
    track.part.commit();
}

namespace {

// Runs `step`, a check of what the source states (its rate, its channels, the room its length
// needs); a refusal names the source, since the step's own message speaks only of numbers.
template <typename Step>
auto about_source(const fs::path& input, Step step) {
    try {
        return step();
    } catch (const Error&) {
        fail_with_current(path_text(input));
    }
}

Outcome convert_file(const fs::path& input, const fs::path& output, const Settings& settings, const ConversionJob& job,
                     Existing existing) {
    const auto started = std::chrono::steady_clock::now();
    const CheckedSettings checked = settings.validate();
    // A job stopped before it began ends here, before its part file exists.
    job.throw_if_stopped();
    Progress& progress = job.progress;
    const LogSink& log = job.log;
    progress.set_stage(tr("Einlesen", "Reading"), 0);

    // Before any work: an output that exists, cannot be written or is being written by another
    // conversion fails now rather than after minutes of computing.
    PartFile part(output, input, existing, job.beneath);
    Track track(output, part, settings, checked.gain, job, started);
    track.source = read_audio(input);
    if (settings.format == Format::Dsf)
        about_source(input, [&] { require_dsf_channels(track.source.channels.size()); });
    track.check_cancel();
    complete_tags(input, track.source, log);
    const std::uint64_t frames = first_channel_frames(track.source);
    track.seconds = static_cast<double>(frames) / track.source.rate;
    track.stage1_rate = about_source(input, [&] { return stage1_rate(settings, checked.target, track.source.rate, log); });
    log_source_line(track);

    track.params = ReconstructParams::make(track.source.rate, track.stage1_rate, shape_for(settings.filter));
    track.range.own = frames * track.params.up / track.params.down;
    if (settings.gapless) {
        // Without a session of the caller's, the album is still joined (its neighbours and one
        // level), but no modulator state can pass to a later call.
        std::optional<AlbumSession> own;
        join_album(track, input, job.album ? *job.album : own.emplace());
    }

    const MemoryDecision memory = about_source(input, [&] { return decide_memory(track); });
    if (channel_by_channel(memory.mode)) return run_channel_by_channel(track, memory.spill);

    Stage1 stage1 = stage1_in_memory(track, memory.mode == MemoryMode::Parallel);
    const double peak = track.shared_peak ? *track.shared_peak : stage1.peak;
    if (settings.format == Format::Dsf) return run_dsd_stage(track, std::move(stage1.channels), peak);
    return run_pcm_stage(track, std::move(stage1.channels), peak);
}

}  // namespace

Outcome process_file(const fs::path& input, const fs::path& output, const Settings& settings, const ConversionJob& job,
                     Existing existing) {
    try {
        return convert_file(input, output, settings, job, existing);
    } catch (const std::bad_alloc&) {
        // Memory the system refused after the budget was made (a limit on the address space,
        // another program taking memory meanwhile). The part file is gone with the stack; the
        // service goes on with the next job.
        throw Error(tr("nicht genug Arbeitsspeicher für {}", "not enough memory for {}", path_text(input)));
    } catch (const Cancelled&) {
        throw;  // not a failure: the caller asked for it
    } catch (const Error&) {
        throw;  // ours, already says what failed
    } catch (const std::exception&) {
        // The system refusing something else, a thread above all (std::system_error, or the
        // thread pool's own runtime_error): the source it happened to, and the system's words.
        fail_with_current(tr("Umwandlung von {} fehlgeschlagen", "converting {} failed", path_text(input)));
    }
}

}  // namespace quillmere
