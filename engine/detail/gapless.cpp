#include "engine/detail/gapless.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>
#include <utility>

#include "common/error.h"
#include "common/files.h"
#include "common/lang.h"
#include "common/text.h"
#include "engine/plan.h"

namespace quillmere {

namespace {

namespace fs = std::filesystem;

using Shared = std::shared_ptr<const Decoded>;

std::uint64_t frames_of(const Decoded& d) { return d.channels.empty() ? 0 : d.channels.front().size(); }

// The album's tracks: the audio files directly in `folder` (links followed, hidden names left
// out), in path order. Entries whose kind cannot be read are passed over.
std::vector<fs::path> album_tracks(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) fail_with_cause(path_text(folder), ec);
    std::vector<fs::path> tracks;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& entry = it->path();
        if (is_hidden_name(entry.filename())) continue;
        std::error_code status_ec;
        if (!fs::is_regular_file(fs::status(entry, status_ec)) || status_ec) continue;
        if (has_ext(entry, audio_extensions)) tracks.push_back(entry);
    }
    if (ec) fail_with_cause(path_text(folder), ec);
    // All share the folder, so path order is the byte order of the file names.
    std::stable_sort(tracks.begin(), tracks.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().native() < b.filename().native();
    });
    return tracks;
}

void log_mixed_formats(const LogSink& log) {
    log(tr("Album am Stück: Stücke mit unterschiedlichem Format im Ordner, normal gerechnet",
           "Gapless album: tracks of different formats in the folder, computed normally"));
}

bool same_format(const Decoded& track, const Decoded& input) {
    return track.rate == input.rate && track.channels.size() == input.channels.size();
}

// Channel `c` of `prev`'s last `prev_frames` samples, all of `cur`, `next`'s first `next_frames`.
std::vector<double> joined(const Decoded* prev, std::uint64_t prev_frames, const Decoded& cur, const Decoded* next,
                           std::uint64_t next_frames, std::size_t c) {
    std::vector<double> out;
    out.reserve(prev_frames + cur.channels[c].size() + next_frames);
    if (prev) {
        const std::vector<double>& p = prev->channels[c];
        const std::uint64_t from = frames_of(*prev) - prev_frames;
        out.insert(out.end(), p.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(from, p.size())),
                   p.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(from + prev_frames, p.size())));
    }
    out.insert(out.end(), cur.channels[c].begin(), cur.channels[c].end());
    if (next) {
        const std::vector<double>& n = next->channels[c];
        out.insert(out.end(), n.begin(), n.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(next_frames, n.size())));
    }
    return out;
}

// The largest Stage 1 magnitude of track `cur`, each channel rebuilt with up to two seconds of
// its neighbours, so the peak near a seam is the one the track will really have.
double track_peak(const Decoded* prev, const Decoded& cur, const Decoded* next, const ReconstructParams& params,
                  StopView cancel) {
    const std::uint64_t context = album_context_seconds * cur.rate;
    const std::uint64_t before = prev ? std::min(frames_of(*prev), context) : 0;
    const std::uint64_t after = next ? std::min(frames_of(*next), context) : 0;
    double peak = 0.0;
    for (std::size_t c = 0; c < cur.channels.size(); ++c) {
        const std::vector<double> channel = joined(prev, before, cur, next, after, c);
        double channel_peak = 0.0;
        reconstruct_stream(channel, params, peak_sink(channel_peak), cancel);
        if (channel_peak > peak) peak = channel_peak;
    }
    return peak;
}

struct MeasureInputs {
    const std::vector<fs::path>& paths;
    std::size_t index;       // of the input among the paths
    const Decoded& input;    // already read; not read again
    const ReconstructParams& params;
    bool dsf;
    std::uint64_t dsd_factor;
    bool level_auto;
    Progress& progress;
    StopView stop;
    const LogSink& log;
};

// Reads every track once, holding the previous, current and next one at a time. Returns nothing,
// after logging why, when a track's rate or channel count differs from the input's.
std::shared_ptr<const Album> measure(const MeasureInputs& in) {
    const auto began = std::chrono::steady_clock::now();
    const std::size_t count = in.paths.size();
    auto decode = [&](std::size_t i) -> Shared {
        if (i == in.index) return Shared(Shared(), &in.input);  // borrowed, not owned
        return std::make_shared<const Decoded>(read_audio(in.paths[i]));
    };

    auto album = std::make_shared<Album>();
    album->paths = in.paths;
    album->lengths.resize(count);
    double peak = 0.0;
    Shared prev, cur = decode(0), next;
    for (std::size_t i = 0; i < count; ++i) {
        if (in.stop.stop_requested()) throw Cancelled();
        in.progress.set_stage(tr("Album vermessen: Stück {} von {}", "Measuring the album: track {} of {}", i + 1, count),
                              0);
        next = i + 1 < count ? decode(i + 1) : nullptr;
        if (!same_format(*cur, in.input) || (next && !same_format(*next, in.input))) {
            log_mixed_formats(in.log);
            return nullptr;
        }
        album->lengths[i] = frames_of(*cur);
        if (in.level_auto) {
            const double p = track_peak(prev.get(), *cur, next.get(), in.params, in.stop);
            if (p > peak) peak = p;
        }
        prev = std::move(cur);
        cur = std::move(next);
    }
    // A reconstruction stopped by the switch found only part of its peak: never keep that.
    if (in.stop.stop_requested()) throw Cancelled();

    album->peak_valid = in.level_auto;
    album->peak = in.level_auto ? peak : 0.0;
    album->ends = track_ends(album->lengths, dsf_block_frames(in.dsf, in.params, in.dsd_factor));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    const std::string shared_peak = in.level_auto ? tr(", gemeinsamer Spitzenpegel {:+.2f} dBFS", ", shared peak {:+.2f} dBFS",
                                                       20.0 * std::log10(peak))
                                                  : std::string();
    in.log(tr("Album am Stück: {} Stücke vermessen in {:.1f} s{}", "Gapless album: {} tracks measured in {:.1f} s{}", count,
              std::max(took.count(), 0.0), shared_peak));
    return album;
}

// The tracks around `index`, read again for the edges of this one.
struct Neighbours {
    Shared prev;
    Shared next;
};

Neighbours read_neighbours(const Album& album, std::size_t index) {
    Neighbours n;
    if (index > 0) n.prev = std::make_shared<const Decoded>(read_audio(album.paths[index - 1]));
    if (index + 1 < album.paths.size()) n.next = std::make_shared<const Decoded>(read_audio(album.paths[index + 1]));
    return n;
}

// Whether the album still describes the files: a cached measurement outlives changes to them.
bool still_matches(const Album& album, std::size_t index, const Decoded& input, const Neighbours& n) {
    auto fits = [&](const Decoded& d, std::size_t i) { return same_format(d, input) && frames_of(d) == album.lengths[i]; };
    return frames_of(input) == album.lengths[index] && (!n.prev || fits(*n.prev, index - 1)) &&
           (!n.next || fits(*n.next, index + 1));
}

std::uint64_t round_up(std::uint64_t value, std::uint64_t multiple) { return (value + multiple - 1) / multiple * multiple; }

struct ContextInputs {
    const fs::path& folder;
    const Album& album;
    std::size_t index;
    Decoded& input;
    const Neighbours& neighbours;
    const Settings& settings;
    const ReconstructParams& params;
    bool dsf;
    AlbumSession& session;
    const LogSink& log;
};

// Where track `k` lies on the album's timeline, in source frames: the start of it that the
// previous track took to fill its last DSF block, and the start of the next track it takes.
struct TrackShift {
    std::uint64_t shift = 0;
    std::uint64_t ext = 0;
};

TrackShift track_shift(const Album& album, std::size_t k) {
    std::uint64_t cum_before = 0;  // where the previous track ends without adjustment
    for (std::size_t i = 0; i < k; ++i) cum_before += album.lengths[i];
    const std::uint64_t cum = cum_before + album.lengths[k];
    return {k > 0 ? album.ends[k - 1] - cum_before : 0, album.ends[k] - cum};
}

// Frames of the previous track to put in front: enough for the modulator's longest lead-in, with
// the track's own start falling on a whole Stage 1 sample (shift + the result a multiple of down).
std::uint64_t frames_before(const Decoded& prev, std::uint64_t shift, std::uint64_t context,
                            const ReconstructParams& params) {
    const std::uint64_t up = params.up;
    const std::uint64_t down = params.down;
    const std::uint64_t need = (down * max_lead_in + up - 1) / up + 1;
    const std::uint64_t e = round_up(shift + context + need, down) - shift;
    const std::uint64_t p = std::min(frames_of(prev), e);
    const std::uint64_t whole = down * ((shift + p) / down);
    return whole > shift ? whole - shift : 0;
}

void log_track_edges(const LogSink& log, std::size_t k, std::size_t count, const TrackShift& at, std::uint64_t rate) {
    const double ms_per_frame = 1000.0 / static_cast<double>(rate);
    const std::string starts = at.shift != 0 ? tr(", beginnt {:.1f} ms später", ", starts {:.1f} ms later",
                                                  static_cast<double>(at.shift) * ms_per_frame)
                                             : std::string();
    const std::string ends = at.ext != 0 ? tr(", endet {:.1f} ms später (ganzer DSF-Block)",
                                              ", ends {:.1f} ms later (whole DSF block)",
                                              static_cast<double>(at.ext) * ms_per_frame)
                                         : std::string();
    log(tr("Album am Stück: Stück {} von {}, Ränder mit den Nachbarstücken gerechnet{}{}",
           "Gapless album: track {} of {}, edges computed with the neighbouring tracks{}{}", k + 1, count, starts, ends));
}

// Cuts track `index` from the album: extends the input's channels by its neighbours' adjoining
// audio and works out which Stage 1 samples are its own.
AlbumContext track_context(const ContextInputs& in) {
    const Album& album = in.album;
    const std::size_t k = in.index;
    const std::size_t count = album.paths.size();
    const std::uint64_t rate = in.input.rate;
    const std::uint64_t up = in.params.up;
    const std::uint64_t down = in.params.down;
    const std::uint64_t context = album_context_seconds * rate;
    const TrackShift at = track_shift(album, k);

    const Decoded* prev = in.neighbours.prev.get();
    const Decoded* next = in.neighbours.next.get();
    const std::uint64_t n_pre = prev ? frames_before(*prev, at.shift, context, in.params) : 0;
    const std::uint64_t n_post = next ? std::min(frames_of(*next), context + at.ext) : 0;
    for (std::size_t c = 0; c < in.input.channels.size(); ++c)
        in.input.channels[c] = joined(prev, n_pre, in.input, next, n_post, c);
    const std::uint64_t extended_frames = frames_of(in.input);

    AlbumContext ctx;
    ctx.peak_valid = album.peak_valid;
    ctx.peak = album.peak;
    const std::uint64_t own_frames = album.lengths[k] + at.ext - at.shift;
    StageRange& range = ctx.range;
    range.start = (at.shift + n_pre) * up / down;
    range.own = own_frames * up / down;
    ctx.seconds = static_cast<double>(own_frames) / static_cast<double>(rate);
    if (in.dsf) {
        const bool has_next = k + 1 < count;
        ctx.link = link_previous(in.session, in.folder, in.settings, k, in.input, has_next, in.log);
        if (has_next) range.tail = std::min(extended_frames * up / down - (range.start + range.own), max_tail);
        // Whole bytes of bits at every DSD factor, so the own part can be cut from the packed bits.
        if (k > 0) range.lead_in = std::min(range.start, max_lead_in) / 8 * 8;
    }
    log_track_edges(in.log, k, count, at, rate);
    return ctx;
}

}  // namespace

AlbumHooks AlbumLink::hooks() const {
    AlbumHooks h;
    if (states) h.saved = *states;
    h.save = save;
    return h;
}

std::string album_key(const fs::path& folder, const Settings& s, bool level_auto) {
    return fmt::format("{}|{}|{}", folder.native(), settings_key(s, KeyKind::Album), level_auto);
}

std::string state_key(const fs::path& folder, const Settings& s) {
    return fmt::format("{}|{}", folder.native(), settings_key(s, KeyKind::State));
}

std::optional<std::uint64_t> dsf_block_frames(bool dsf, const ReconstructParams& params, std::uint64_t dsd_factor) {
    if (!dsf) return std::nullopt;
    // DSD samples per source frame.
    const std::uint64_t scaled = params.up * dsd_factor;
    if (scaled % params.down != 0) return std::nullopt;
    const std::uint64_t per_frame = scaled / params.down;
    if (per_frame == 0 || dsf_block_samples % per_frame != 0) return std::nullopt;
    return dsf_block_samples / per_frame;
}

std::vector<std::uint64_t> track_ends(std::span<const std::uint64_t> lengths, std::optional<std::uint64_t> block_frames) {
    std::vector<std::uint64_t> ends(lengths.size());
    std::uint64_t cum = 0;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        cum += lengths[i];
        ends[i] = cum;
        if (!block_frames || i + 1 == lengths.size()) continue;
        // The next track gives up its first samples to fill this track's last block, but never
        // all of them.
        const std::uint64_t aligned = round_up(cum, *block_frames);
        if (aligned < cum + lengths[i + 1]) ends[i] = aligned;
    }
    return ends;
}

AlbumLink link_previous(AlbumSession& session, const fs::path& folder, const Settings& settings, std::size_t index,
                        const Decoded& decoded, bool has_next, const LogSink& log) {
    AlbumLink link;
    link.key = state_key(folder, settings);
    link.index = index;
    link.save = has_next;
    if (index > 0) {
        link.states = session.tables().states.take(link.key, index - 1, decoded.channels.size());
        if (!link.states)
            log(tr("Album am Stück: das vorherige Stück wurde nicht direkt davor gerechnet, Übergang nur angenähert",
                   "Gapless album: the previous track was not computed right before this one, the transition is only "
                   "approximated"));
    }
    return link;
}

void store_states(AlbumSession& session, const AlbumLink& link, std::span<const ChannelBits> results) {
    if (!link.save) return;
    std::vector<ModulatorState> states;
    states.reserve(results.size());
    for (const ChannelBits& r : results) {
        if (!r.saved) return;
        states.push_back(*r.saved);
    }
    session.tables().states.store(link.key, link.index, std::move(states));
}

std::optional<AlbumContext> prepare_album(const fs::path& input, Decoded& decoded, const Settings& settings,
                                          const ReconstructParams& params, bool dsf, std::uint64_t dsd_factor,
                                          bool level_auto, AlbumSession& session, Progress& progress, StopView stop,
                                          const LogSink& log) {
    const fs::path folder = input.parent_path();
    if (folder.empty()) return std::nullopt;
    const std::vector<fs::path> paths = album_tracks(folder);
    const auto found = std::find_if(paths.begin(), paths.end(),
                                    [&](const fs::path& p) { return p.filename() == input.filename(); });
    if (found == paths.end()) return std::nullopt;
    if (paths.size() == 1) {
        log(tr("Album am Stück: nur ein Stück im Ordner, normal gerechnet",
               "Gapless album: only one track in the folder, computed normally"));
        return std::nullopt;
    }
    const std::size_t index = static_cast<std::size_t>(found - paths.begin());

    const std::string key = album_key(folder, settings, level_auto);
    std::shared_ptr<const Album> album = session.tables().albums.find(key, paths);
    bool fresh = false;
    for (;;) {
        if (!album) {
            album = measure({paths, index, decoded, params, dsf, dsd_factor, level_auto, progress, stop, log});
            if (!album) return std::nullopt;
            session.tables().albums.insert(key, album);
            fresh = true;
        }
        const Neighbours neighbours = read_neighbours(*album, index);
        if (still_matches(*album, index, decoded, neighbours))
            return track_context({folder, *album, index, decoded, neighbours, settings, params, dsf, session, log});
        // A cached measurement of files that have changed since: measure again, once. Files that
        // change while they are being converted cannot be joined at all.
        session.tables().albums.erase(album);
        album.reset();
        if (fresh) {
            log_mixed_formats(log);
            return std::nullopt;
        }
    }
}

}  // namespace quillmere
