// Gapless albums: every audio file of a folder is one track of a continuous album. A track is
// rebuilt together with its neighbours' adjoining audio and keeps only its own span of the
// album, all tracks share one level, and for DSF the track boundaries fall on whole DSF blocks
// and each track's modulator continues from the state the previous track ended in.
//
// The pipeline calls prepare_album once per file; for DSF the context carries an AlbumLink whose
// hooks go to every channel's modulator, and store_states hands the end states to the next track.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/dsd.h"
#include "core/reconstruct.h"
#include "engine/conversion.h"
#include "engine/detail/album_tables.h"
#include "engine/detail/stage_range.h"
#include "engine/progress.h"
#include "engine/settings.h"
#include "io/dsf.h"
#include "io/read.h"

namespace quillmere {

// Neighbouring audio a track is computed with, and that its share of the album peak sees.
constexpr std::uint64_t album_context_seconds = 2;
// One DSF block holds this many samples per channel, one bit each.
constexpr std::uint64_t dsf_block_samples = kDsfBlockBytes * 8;
// Stage 1 samples of the previous track that let the modulator settle (or continue) before the
// track's own part, and of the next track after it, so the interpolator's window is filled.
constexpr std::uint64_t max_lead_in = 8192;
constexpr std::uint64_t max_tail = 128;

// The modulator's connection to the previous and next track of a DSF album.
struct AlbumLink {
    std::string key;                              // the state key
    std::optional<std::vector<ModulatorState>> states;  // the previous track's end states, one per channel
    std::size_t index = 0;                        // this track's place in the album, from 0
    bool save = false;                            // a next track exists and wants this track's end states

    // What each channel's modulator is handed; it points into this link.
    AlbumHooks hooks() const;
};

// How one track is cut from the album: the range counts Stage 1 samples of the extended channels.
struct AlbumContext {
    bool peak_valid = false;
    double peak = 0.0;
    std::optional<AlbumLink> link;  // DSF only
    StageRange range;
    double seconds = 0.0;  // the track's own span
};

// Joins `input` to the album of its folder. On success the channels of `decoded` (the input, already
// read) are replaced by the extended channels: the end of the previous track, the input, the start
// of the next. Nothing is returned, and the file is to be converted on its own, when the input has
// no folder or is not among the folder's audio files, when it is the only one (logged), or when the
// tracks differ in rate or channel count (logged). The first track of an album measures it (cached
// for the rest): decoding every track and, with `level_auto`, finding the shared peak.
// The session remembers measured albums and hands modulator states on between its tracks.
// Throws Cancelled when `stop` ends the measurement (nothing is cached then), and the error of a folder that cannot be listed or a track that cannot be read.
std::optional<AlbumContext> prepare_album(const std::filesystem::path& input, Decoded& decoded,
                                          const Settings& settings, const ReconstructParams& params, bool dsf,
                                          std::uint64_t dsd_factor, bool level_auto, AlbumSession& session,
                                          Progress& progress, StopView stop, const LogSink& log);

// The link for track `index` of the album in `folder`: it takes the end states that the previous
// track left under the same settings and channel count, or logs that the transition is only
// approximated. `has_next` asks for this track's own end states.
AlbumLink link_previous(AlbumSession& session, const std::filesystem::path& folder, const Settings& settings,
                        std::size_t index, const Decoded& decoded, bool has_next, const LogSink& log);

// Keeps the channels' end states for the next track when the link asks for them and every
// channel has one (a cancelled channel has none, and then nothing is kept).
void store_states(AlbumSession& session, const AlbumLink& link, std::span<const ChannelBits> results);

// The exact keys of the two tables: the folder and settings_key. The album key holds what changes
// the measurement (and whether the level is Auto); the state key everything that changes the
// modulator's signal or loop.
std::string album_key(const std::filesystem::path& folder, const Settings& settings, bool level_auto);
std::string state_key(const std::filesystem::path& folder, const Settings& settings);

// Source frames that fill one DSF block, when the output is DSF and a whole number of DSD samples
// that divides the block stands for each source frame; nothing otherwise (the tracks then end
// where they end).
std::optional<std::uint64_t> dsf_block_frames(bool dsf, const ReconstructParams& params, std::uint64_t dsd_factor);

// Where each track ends on the album's timeline: the plain sums, or with `block_frames` every
// track but the last moved forward to the next whole block, unless that would reach the end of
// the following track.
std::vector<std::uint64_t> track_ends(std::span<const std::uint64_t> lengths, std::optional<std::uint64_t> block_frames);

}  // namespace quillmere
