// Gapless albums without the rest of the pipeline: where tracks end, how a track is cut from
// the album, the album and state tables, and the cases that fall back to single files.
#include "common/stop.h"
#include "engine/detail/gapless.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "tests/engine/pipeline_fixtures.h"
#include "tests/support/sources.h"

namespace quillmere {
namespace {

using namespace quillmere::testing;

// A mono or stereo 16-bit WAV of exactly `frames` frames made by sox: a 1 kHz sine at `level`,
// or white noise when `level` is 0 (noise makes every sample distinct, so a misplaced copy shows).
fs::path make_track(const fs::path& path, std::uint32_t rate, std::uint64_t frames, double level = 0.5,
                    unsigned channels = 1) {
    // The recipe is named after the file and written into the file's parent folder, so `path` is
    // where the track ends up.
    SourceRecipe recipe(path.filename());
    recipe.rate(rate).channels(channels).frames(frames);
    // Any level above 0 gives the sine at that level; 0 or below switches to white noise at a
    // fixed volume of 0.5 and ignores `level`.
    if (level > 0.0)
        recipe.signal({"sine", "1000"}).volume(level);
    else
        recipe.signal({"whitenoise"}).volume(0.5);
    return make_source(path.parent_path(), recipe);
}

// Gapless settings with DSD64 and gain "none", so prepare passes no auto gain and the album gets
// no shared peak; tests that need the peak set the gain back to "auto".
Settings album_settings(Format format = Format::Dsf) {
    Settings s;
    s.format = format;
    s.dsd = 64;
    s.gain = "none";
    s.gapless = true;
    return s;
}

// For DSF the Stage 1 rate follows the family's base rate, not the source's: in the cases below a
// 44.1 kHz source and a 48 kHz source in the Auto family both reach 705 600 Hz. PCM uses the
// target instead, e.g. 8fs of 44.1 kHz is 352 800 Hz.
std::uint32_t stage1_rate_of(const Settings& s, std::uint32_t source_rate) {
    if (s.format == Format::Dsf) return family_base(source_rate, dsd_family(s.family)) * dsd_stage1_multiple;
    return target_rate(s.target, source_rate, s.family);
}

// One file after preparation: with an album, `decoded` holds the extended channels and `context`
// tells where the track lies in them; for a file on its own, `context` stays empty and the
// channels stay as read. `lines` collects the log lines in order.
struct Prepared {
    Decoded decoded;  // with the extended channels
    std::optional<AlbumContext> context;
    std::vector<std::string> lines;
};

// What the pipeline does for one file: read it, then join its album.
Prepared prepare(const fs::path& input, const Settings& settings, Progress& progress, StopView stop = {}) {
    // settings.dsd / 16 is the DSD factor handed on, e.g. DSD64 gives 4. Auto gain is passed only
    // when the gain text parses as Auto. Every call shares the one test_albums() store, so
    // measurements and modulator states carry over from one prepare to the next.
    Prepared p;
    p.decoded = read_audio(input);
    const ReconstructParams params =
        ReconstructParams::make(p.decoded.rate, stage1_rate_of(settings, p.decoded.rate), FilterShape::nyquist());
    p.context = prepare_album(input, p.decoded, settings, params, settings.format == Format::Dsf, settings.dsd / 16,
                              parse_gain(settings.gain).kind == Gain::Kind::Auto, test_albums(), progress, stop,
                              [&](std::string line) { p.lines.push_back(std::move(line)); });
    return p;
}

// For tests that do not look at the progress: a fresh Progress and no stop request.
Prepared prepare(const fs::path& input, const Settings& settings) {
    Progress progress;
    return prepare(input, settings, progress);
}

// Counts lines that begin with `prefix`, so the long approximated text must match from its first
// character.
std::size_t count_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return starts_with(l, prefix); });
}

// Matches the phrase anywhere, whatever track count and time surround it.
bool is_measured_line(const std::string& l) { return l.find(" tracks measured in ") != std::string::npos; }
std::size_t measured_lines(const std::vector<std::string>& lines) {
    return std::count_if(lines.begin(), lines.end(), is_measured_line);
}
// In the steps below it appears exactly when a track after the first gets no states from the track
// before it.
const std::string approximated =
    "Gapless album: the previous track was not computed right before this one, the transition is only approximated";

// track_ends gives each track's end as a running sum of lengths; with a block size, every end but
// the last is rounded up to a multiple of it, borrowing frames from the next track.
TEST(TrackEnds, PlainSumsOrWholeBlocks) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> lengths;
        std::optional<std::uint64_t> block;
        std::vector<std::uint64_t> ends;
    };
    // An end moves only while it stays strictly below the next track's sum: 1 000 000 rounds to 1
    // 954 × 512 = 1 000 448, under 1 100 000; 1 000 would round to 1 024, which equals the next
    // end, so it stays. With lengths 1000, 0, 50 the first end cannot pass 1 000, and the empty
    // track's end takes 24 frames from the third.
    const Case cases[] = {
        {"no alignment", {1000, 2000, 3000}, std::nullopt, {1000, 3000, 6000}},
        {"DSD64 from 44.1 kHz", {1000000, 100000}, 512, {1000448, 1100000}},
        {"already on a block", {1024, 512, 7}, 512, {1024, 1536, 1543}},
        {"the last track keeps its end", {100, 100}, 64, {128, 200}},
        {"the next track is too short to give", {1000, 10}, 512, {1000, 1010}},
        {"exactly reaching the next end is too far", {1000, 24, 10}, 512, {1000, 1024, 1034}},
        {"an empty track in the middle takes from the next", {1000, 0, 50}, 512, {1000, 1024, 1050}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(track_ends(c.lengths, c.block), c.ends);
    }
}

// dsf_block_frames gives how many source frames fill one DSF block, and gives it only when each
// frame makes a whole number of DSD samples.
TEST(DsfBlockFrames, OnlyWholeDsdSamplesPerFrameThatDivideTheBlock) {
    struct Case {
        const char* name;
        bool dsf;
        std::uint32_t source, stage1;
        std::uint64_t factor;
        std::optional<std::uint64_t> frames;
    };
    // DSD samples per frame are stage1 / source × factor, and each aligned result times that count
    // is 32 768: 16 × 4 = 64 gives 512, 16 × 32 = 512 gives 64, 8 × 4 = 32 gives 1 024. From 48
    // kHz into 705 600 Hz the ratio is 14.7, giving 58.8 or 470.4 per frame and no alignment.
    const Case cases[] = {
        {"DSD64 from 44.1 kHz: 64 per frame", true, 44100, 705600, 4, 512},
        {"DSD512 from 44.1 kHz", true, 44100, 705600, 32, 64},
        {"DSD64 from 88.2 kHz", true, 88200, 705600, 4, 1024},
        {"DSD64 from 48 kHz in the 48 family", true, 48000, 768000, 4, 512},
        {"48 kHz in the 44.1 family: 58.8 per frame", true, 48000, 705600, 4, std::nullopt},
        {"48 kHz in the 44.1 family at DSD512", true, 48000, 705600, 32, std::nullopt},
        {"PCM never", false, 44100, 705600, 4, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ReconstructParams params = ReconstructParams::make(c.source, c.stage1, FilterShape::nyquist());
        EXPECT_EQ(dsf_block_frames(c.dsf, params, c.factor), c.frames);
    }
}

TEST(AlbumKeys, ValueNamesInFixedOrder) {
    Settings s;  // DSF, DSD128, 8fs, Auto family, Nyquist, gain auto, order 7, H∞ 1.45
    // The album key holds the path, format, target, family, DSD rate, filter and the flag passed
    // in; the state key drops the flag and adds the gain text, order and H∞. Changing only order
    // or H∞ therefore keeps an album's measurement but changes where its states are found.
    EXPECT_EQ(album_key("/Music/Album", s, true), "/Music/Album|Dsf|8fs|Auto|128|Nyquist|true");
    EXPECT_EQ(state_key("/Music/Album", s), "/Music/Album|Dsf|8fs|Auto|128|Nyquist|auto|7|1.45");
    s.format = Format::Wav;
    s.family = Family::F48k;
    s.filter = Filter::Brickwall;
    s.gain = "-3";
    s.dsd_hinf = 1.5;
    s.dsd_order = 5;
    EXPECT_EQ(album_key("/A b", s, false), "/A b|Wav|8fs|F48k|128|Brickwall|false");
    EXPECT_EQ(state_key("/A b", s), "/A b|Wav|8fs|F48k|128|Brickwall|-3|5|1.5");
    s.dsd_hinf = 0.1 + 0.2;  // not 0.3: the key must tell them apart
    EXPECT_EQ(state_key("/A b", s), "/A b|Wav|8fs|F48k|128|Brickwall|-3|5|0.30000000000000004");
}

// An album holding only its track paths; the cache hands back the same shared pointer, so the
// checks below compare pointers.
std::shared_ptr<const Album> album_of(std::vector<fs::path> paths) {
    auto album = std::make_shared<Album>();
    album->paths = std::move(paths);
    return album;
}

TEST(AlbumCache, ExactKeyAndTracksAndTheOldestLeavesFirst) {
    AlbumCache cache;
    const std::vector<fs::path> tracks{"/a/1.flac", "/a/2.flac"};
    const auto first = album_of(tracks);
    cache.insert("a", first);
    EXPECT_EQ(cache.find("a", tracks), first);
    EXPECT_EQ(cache.find("b", tracks), nullptr);
    // A hit needs both the exact key and the same track list in the same order: an added track or
    // a swapped pair misses.
    const std::vector<fs::path> added{"/a/1.flac", "/a/2.flac", "/a/3.flac"};
    const std::vector<fs::path> reordered{"/a/2.flac", "/a/1.flac"};
    EXPECT_EQ(cache.find("a", added), nullptr);
    EXPECT_EQ(cache.find("a", reordered), nullptr);

    // Seven more inserts bring the cache to 8 entries without pushing "a" out.
    for (int i = 1; i < 8; ++i) cache.insert("k" + std::to_string(i), album_of(tracks));
    EXPECT_EQ(cache.size(), 8u);
    EXPECT_EQ(cache.find("a", tracks), first);
    // A ninth insert drops "a", the first inserted, even though it was just found, so a lookup
    // does not make an entry newer.
    cache.insert("k8", album_of(tracks));
    EXPECT_EQ(cache.size(), 8u);
    EXPECT_EQ(cache.find("a", tracks), nullptr);
    EXPECT_NE(cache.find("k1", tracks), nullptr);

    // erase takes the album that was found, not its key.
    const auto k1 = cache.find("k1", tracks);
    cache.erase(k1);
    EXPECT_EQ(cache.find("k1", tracks), nullptr);
    EXPECT_EQ(cache.size(), 7u);
}

// Sets only `last`, to mark + channel index, so a state read back tells which call and which
// channel made it: mark 1.0 on two channels gives 1.0 and 2.0.
std::vector<ModulatorState> states_marked(double mark, std::size_t channels) {
    std::vector<ModulatorState> states(channels);
    for (std::size_t c = 0; c < channels; ++c) states[c].last = mark + static_cast<double>(c);
    return states;
}

TEST(StateRegistry, TakenOnceByKeyIndexAndChannelCount) {
    StateRegistry registry;
    registry.store("album", 0, states_marked(1.0, 2));
    // Each failed take leaves the entry in place, as the matching take right after shows; a
    // successful take removes it.
    EXPECT_FALSE(registry.take("album", 1, 2)) << "another track";
    EXPECT_FALSE(registry.take("other", 0, 2)) << "other settings";
    EXPECT_FALSE(registry.take("album", 0, 1)) << "another channel count";
    const auto taken = registry.take("album", 0, 2);
    ASSERT_TRUE(taken);
    ASSERT_EQ(taken->size(), 2u);
    EXPECT_EQ((*taken)[0].last, 1.0);
    EXPECT_EQ((*taken)[1].last, 2.0);
    EXPECT_FALSE(registry.take("album", 0, 2)) << "taken already";
    EXPECT_EQ(registry.size(), 0u);

    registry.store("album", 0, states_marked(1.0, 2));
    registry.store("album", 0, states_marked(5.0, 2));
    EXPECT_EQ(registry.size(), 1u) << "the same track again replaces its entry";
    EXPECT_EQ(registry.take("album", 0, 2)->front().last, 5.0);

    // Nine indices under one key: the registry holds at most 8 and drops index 0, the first
    // stored.
    for (std::size_t i = 0; i < 9; ++i) registry.store("album", i, states_marked(0.0, 1));
    EXPECT_EQ(registry.size(), 8u);
    EXPECT_FALSE(registry.contains("album", 0));
    EXPECT_TRUE(registry.contains("album", 1));
    EXPECT_TRUE(registry.contains("album", 8));
}

TEST(StoreStates, OnlyWhenAskedAndEveryChannelHasAState) {
    const std::string key = "store-states-test";
    std::vector<ChannelBits> results(2);
    results[0].saved = states_marked(3.0, 1)[0];
    results[1].saved = states_marked(4.0, 1)[0];
    // Starts with save off, so the first call stores nothing even though both channels have
    // states.
    AlbumLink link{key, std::nullopt, 0, false};

    store_states(test_albums(), link, results);
    EXPECT_FALSE(test_albums().tables().states.contains(key, 0)) << "no next track";

    link.save = true;
    // Channel 1 has no saved state, so nothing is stored for the track.
    std::vector<ChannelBits> cancelled(2);
    cancelled[0].saved = results[0].saved;
    store_states(test_albums(), link, cancelled);
    EXPECT_FALSE(test_albums().tables().states.contains(key, 0)) << "a channel without a state";

    // With save on and a state on every channel, both are kept under the link's key and index, in
    // channel order.
    store_states(test_albums(), link, results);
    const auto taken = test_albums().tables().states.take(key, 0, 2);
    ASSERT_TRUE(taken);
    EXPECT_EQ((*taken)[0].last, 3.0);
    EXPECT_EQ((*taken)[1].last, 4.0);

    // hooks() passes the link's incoming states on as `saved`, so channel 1 of a mark-7 set reads
    // 8, and carries the save flag.
    link.states = states_marked(7.0, 2);
    const AlbumHooks hooks = link.hooks();
    EXPECT_EQ(hooks.saved.size(), 2u);
    EXPECT_EQ(hooks.saved[1].last, 8.0);
    EXPECT_TRUE(hooks.save);
}

// The tracks' cuts in Stage 1 samples of their extended channels.
struct Cut {
    // start and own place the track's own Stage 1 samples within its extended channel; lead_in and
    // tail are the extra samples around them, which the cases give only for DSF.
    std::uint64_t start, own, lead_in, tail;
    std::uint64_t before;    // source frames of the previous track in front of it
    std::uint64_t extended;  // source frames of the extended channel
    const char* line;
};

TEST(PrepareAlbum, CutsEachTrackFromTheAlbum) {
    struct Case {
        const char* name;
        std::uint32_t rate;
        Format format;
        std::vector<std::uint64_t> lengths;
        std::vector<Cut> cuts;
    };
    const Case cases[] = {
        // 64 DSD samples per frame: blocks of 512 frames. 1 000 000 frames end at 1 000 448; the
        // second track lends those 448 frames (10.2 ms) and takes 88 713 frames of lead-in.
        {"DSD64 from 44.1 kHz",
         44100,
         Format::Dsf,
         {1000000, 100000},
         {{0, 1000448 * 16, 0, 128, 0, 1000000 + 88648,
           "Gapless album: track 1 of 2, edges computed with the neighbouring tracks, ends 10.2 ms later (whole DSF "
           "block)"},
          {89161 * 16, 99552 * 16, 8192, 0, 88713, 88713 + 100000,
           "Gapless album: track 2 of 2, edges computed with the neighbouring tracks, starts 10.2 ms later"}}},
        // ×147/10 gives 58.8 DSD samples per frame: no alignment, and the lead-in of the second
        // track is a multiple of 10 frames so that its start is a whole Stage 1 sample.
        {"DSD64 from 48 kHz, family Auto",
         48000,
         Format::Dsf,
         {100000, 50000},
         {{0, 1470000, 0, 128, 0, 150000, "Gapless album: track 1 of 2, edges computed with the neighbouring tracks"},
          {1419432, 735000, 8192, 0, 96560, 146560,
           "Gapless album: track 2 of 2, edges computed with the neighbouring tracks"}}},
        // PCM: never aligned, no lead-in or tail for a modulator.
        {"8fs WAV from 44.1 kHz, three tracks",
         44100,
         Format::Wav,
         {30000, 1001, 20000},
         {{0, 240000, 0, 0, 0, 31001, "Gapless album: track 1 of 3, edges computed with the neighbouring tracks"},
          {30000 * 8, 8008, 0, 0, 30000, 51001, "Gapless album: track 2 of 3, edges computed with the neighbouring tracks"},
          {1001 * 8, 160000, 0, 0, 1001, 21001,
           "Gapless album: track 3 of 3, edges computed with the neighbouring tracks"}}},
    };
    ScopedLanguage english(Language::En);
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir / c.name;
        std::vector<fs::path> tracks;
        std::vector<Decoded> sources;
        for (std::size_t i = 0; i < c.lengths.size(); ++i) {
            tracks.push_back(make_track(folder / fmt::format("{:02} Track.wav", i + 1), c.rate, c.lengths[i], 0.0));
            sources.push_back(read_audio(tracks.back()));
        }
        std::vector<double> album;
        for (const Decoded& d : sources) album.insert(album.end(), d.channels[0].begin(), d.channels[0].end());
        const Settings settings = album_settings(c.format);
        // Track 2 of the first case: 88 713 frames before it plus the 448 lent by track 1 give
        // start = 89 161 × 16 and own = (100 000 − 448) × 16; its extended channel begins at album
        // frame 1 000 000 − 88 713 = 911 287.
        std::uint64_t cum = 0;  // where the track starts in the album, unaligned
        for (std::size_t k = 0; k < tracks.size(); ++k) {
            SCOPED_TRACE(k);
            Prepared p = prepare(tracks[k], settings);
            ASSERT_TRUE(p.context);
            const AlbumContext& ctx = *p.context;
            const Cut& cut = c.cuts[k];
            EXPECT_EQ(ctx.range.start, cut.start);
            EXPECT_EQ(ctx.range.own, cut.own);
            EXPECT_EQ(ctx.range.lead_in, cut.lead_in);
            EXPECT_EQ(ctx.range.tail, cut.tail);
            // No shared peak, because album_settings leaves the gain at "none".
            EXPECT_FALSE(ctx.peak_valid);
            // The track's seconds are its own part at the Stage 1 rate, to within one sample: 240
            // 000 samples at 352 800 Hz for the first WAV track.
            EXPECT_NEAR(ctx.seconds * stage1_rate_of(settings, c.rate), static_cast<double>(ctx.range.own), 1.0);
            // Only DSF gets a link for modulator states; saving is asked of every track but the
            // last.
            EXPECT_EQ(ctx.link.has_value(), c.format == Format::Dsf);
            if (ctx.link) {
                EXPECT_EQ(ctx.link->index, k);
                EXPECT_EQ(ctx.link->save, k + 1 < tracks.size());
            }
            // Only the first track prepared measures the album; the later ones reuse the
            // measurement kept in test_albums().
            EXPECT_EQ(measured_lines(p.lines), k == 0 ? 1u : 0u);
            EXPECT_EQ(p.lines.back(), cut.line);

            // The extended channel is a piece of the album: the previous track's end, the track,
            // the next track's start, sample for sample.
            ASSERT_EQ(p.decoded.channels.size(), 1u);
            const std::vector<double>& ext = p.decoded.channels[0];
            ASSERT_EQ(ext.size(), cut.extended);
            // In the WAV case track 1 extends over all of the short track 2 (30 000 + 1 001), and
            // track 3 reaches back only over those 1 001 frames, not into track 1.
            ASSERT_LE(cut.before, cum);
            EXPECT_TRUE(std::equal(ext.begin(), ext.end(), album.begin() + static_cast<std::ptrdiff_t>(cum - cut.before)));
            cum += c.lengths[k];
        }
    }
}

// Three short tracks of one folder, the second louder than the others.
struct ThreeTracks {
    // Lengths of 6 000, 7 000 and 8 000 frames at levels 0.2, 0.8 and 0.2, written as 01.wav to
    // 03.wav in one Album folder.
    TempDir dir;
    std::vector<fs::path> tracks;
    ThreeTracks(std::uint32_t rate = 44100, int channels = 2) {
        const double levels[] = {0.2, 0.8, 0.2};
        for (int i = 0; i < 3; ++i)
            tracks.push_back(
                make_track(dir / "Album" / fmt::format("{:02}.wav", i + 1), rate, 6000 + 1000 * i, levels[i], channels));
    }
};

// Converting tracks in and out of order, with the modulator's end states stored as the DSD
// stage does after each track.
TEST(PrepareAlbum, MeasuresOnceAndHandsStatesOnlyToTheNextTrack) {
    struct Step {
        const char* name;
        std::size_t track;
        double hinf;
        std::uint64_t order;
        bool measured;      // a "measured" line
        bool approximated;  // the transition line
        bool states;        // the link carries the previous track's states
    };
    // The state key includes order and H∞, so each change starts a new chain: track 3 after the H∞
    // change, then track 3 and track 2 after the order change, find no states; only track 3 right
    // after track 2 under order 5 does.
    const Step steps[] = {
        {"track 1 measures the album", 0, 1.45, 7, true, false, false},
        {"track 2 continues", 1, 1.45, 7, false, false, true},
        {"track 3 with another H∞ keeps the measurement but not the states", 2, 1.5, 7, false, true, false},
        {"another order: track 3 first", 2, 1.45, 5, false, true, false},
        {"then track 2, without track 1 before it", 1, 1.45, 5, false, true, false},
        {"track 3 right after track 2", 2, 1.45, 5, false, false, true},
    };
    ScopedLanguage english(Language::En);
    ThreeTracks album;
    Settings settings = album_settings();
    settings.gain = "auto";
    std::optional<double> peak;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        settings.dsd_hinf = step.hinf;
        settings.dsd_order = step.order;
        Prepared p = prepare(album.tracks[step.track], settings);
        ASSERT_TRUE(p.context);
        ASSERT_TRUE(p.context->link);
        const AlbumLink& link = *p.context->link;
        // The album key leaves out order and H∞, so only the first step measures.
        EXPECT_EQ(measured_lines(p.lines), step.measured ? 1u : 0u);
        EXPECT_EQ(count_starting(p.lines, approximated), step.approximated ? 1u : 0u);
        EXPECT_EQ(link.states.has_value(), step.states);
        if (link.states) {
            // store_states below marks each step's states with its track's index, so the states
            // handed on read the index of the track before.
            EXPECT_EQ(link.states->front().last, static_cast<double>(step.track - 1));
        }
        // One level for the album, whichever track is converted.
        ASSERT_TRUE(p.context->peak_valid);
        if (!peak) peak = p.context->peak;
        EXPECT_EQ(p.context->peak, *peak);
        // What the DSD stage leaves after the track: one end state per channel, marked by track.
        std::vector<ChannelBits> results(2);
        for (ChannelBits& r : results) r.saved = states_marked(static_cast<double>(step.track), 1)[0];
        // For track 3, the last, link.save is false and nothing is stored.
        store_states(test_albums(), link, results);
    }
    // The loud middle track sets the shared level: 0.8, with the filter's overshoot where the
    // level jumps at its edges.
    ASSERT_TRUE(peak);
    EXPECT_GT(*peak, 0.8);
    EXPECT_LT(*peak, 0.9);
}

// The loud track's own Stage 1 samples, rebuilt with its neighbours, reach the shared level but do
// not pass it.
TEST(PrepareAlbum, SharedPeakMatchesTheLoudTrackWithItsNeighbours) {
    ThreeTracks album(44100, 1);
    Settings settings = album_settings(Format::Flac);
    settings.gain = "auto";
    // The loud middle track of a mono album; FLAC at the default 8fs target uses the 352 800 Hz
    // Stage 1 rate that is built again below.
    Prepared p = prepare(album.tracks[1], settings);
    ASSERT_TRUE(p.context);
    const ReconstructParams params = ReconstructParams::make(44100, 352800, FilterShape::nyquist());
    // upsample_range rebuilds just the own part, range.own samples from range.start, out of the
    // extended channel, so the neighbours shape its edges as they do in the album.
    const auto own = upsample_range(p.decoded.channels[0], params, p.context->range.start, p.context->range.own);
    double own_peak = 0.0;
    for (double v : own) own_peak = std::max(own_peak, std::fabs(v));
    // The shared peak may not fall short of this part's maximum beyond a rounding of 1e-9, and
    // lies within 0.01 of it.
    EXPECT_GE(p.context->peak, own_peak - 1e-9);
    EXPECT_NEAR(p.context->peak, own_peak, 0.01);
}

TEST(PrepareAlbum, FilesOnTheirOwn) {
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& folder)> make;  // returns the input
        std::size_t converted_alone;                           // how many of the folder's tracks to try
        const char* line;                                      // logged for each, or "" for none
    };
    const std::string mixed = "Gapless album: tracks of different formats in the folder, computed normally";
    const Case cases[] = {
        {"one track in the folder",
         [](const fs::path& f) {
             fs::create_directories(f);
             // A text file does not count as a second track, so the WAV is alone.
             std::ofstream(f / "notes.txt") << "not audio by its name";
             return make_track(f / "Only.wav", 44100, 1000);
         },
         1, "Gapless album: only one track in the folder, computed normally"},
        {"44.1 and 48 kHz mixed",
         [](const fs::path& f) {
             // 02.wav at 48 kHz sits beside the input, 01.wav at 44.1 kHz.
             make_track(f / "02.wav", 48000, 1000);
             return make_track(f / "01.wav", 44100, 1000);
         },
         2, "Gapless album: tracks of different formats in the folder, computed normally"},
        {"mono and stereo mixed",
         [](const fs::path& f) {
             make_track(f / "01.wav", 44100, 1000, 0.5, 2);
             make_track(f / "03.wav", 44100, 1000, 0.5, 2);
             return make_track(f / "02.wav", 44100, 1000, 0.5, 1);
         },
         3, "Gapless album: tracks of different formats in the folder, computed normally"},
        {"an input whose name is not in the audio list",
         [](const fs::path& f) {
             make_track(f / "01.wav", 44100, 1000);
             const fs::path odd = f / "02.snd";
             // The input is a copy of a WAV made in subfolder x, so the folder holds 01.wav beside
             // an input that is not taken as one of its tracks, and nothing is logged.
             fs::copy_file(make_track(f / "x" / "02.wav", 44100, 1000), odd);
             return odd;
         },
         0, ""},
        {"a hidden input",
         [](const fs::path& f) {
             make_track(f / "01.wav", 44100, 1000);
             const fs::path hidden = f / ".02.wav";
             fs::copy_file(make_track(f / "x" / "02.wav", 44100, 1000), hidden);
             return hidden;
         },
         0, ""},
    };
    ScopedLanguage english(Language::En);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path input = c.make(dir / "Album");
        std::vector<fs::path> inputs{input};
        // Only counts above 1 add the folder's other regular files; the other cases try the input
        // alone, and subfolder x is never added.
        if (c.converted_alone > 1)
            for (const auto& e : fs::directory_iterator(dir / "Album"))
                if (e.path() != input && e.is_regular_file()) inputs.push_back(e.path());
        for (const fs::path& in : inputs) {
            SCOPED_TRACE(in.filename().string());
            const std::uint64_t frames = read_audio(in).channels[0].size();
            // A DSF and a FLAC run must fall back the same way.
            for (const Settings& settings : {album_settings(Format::Dsf), album_settings(Format::Flac)}) {
                Prepared p = prepare(in, settings);
                EXPECT_FALSE(p.context);
                // Without an album the channels stay as read, with no frames from neighbours.
                EXPECT_EQ(p.decoded.channels[0].size(), frames) << "channels left alone";
                if (*c.line)
                    EXPECT_EQ(p.lines, std::vector<std::string>{c.line});
                else
                    EXPECT_TRUE(p.lines.empty());
            }
        }
    }
    // A file given without a folder cannot have an album.
    Decoded none;
    Progress progress;
    EXPECT_FALSE(prepare_album("Track.wav", none, album_settings(),
                               ReconstructParams::make(44100, 705600, FilterShape::nyquist()), true, 4, false,
                               test_albums(), progress, {}, [](std::string) {}));
}

TEST(PrepareAlbum, ReadErrorsOfOtherTracksAreTheFilesError) {
    TempDir dir;
    const fs::path input = make_track(dir / "Album" / "01.wav", 44100, 1000);
    dir.write("Album/02.flac", "not a FLAC stream");
    Progress progress;
    // 02.flac is not a valid FLAC stream, so reading the album while preparing track 1 throws, and
    // error_of reports it as this file's error.
    EXPECT_TRUE(error_of([&] { prepare(input, album_settings(), progress); }));
    // Nor is a partly read album cached; the key takes false, as prepare passes it for gain
    // "none".
    EXPECT_EQ(test_albums().tables().albums.find(album_key(dir / "Album", album_settings(), false),
                                 std::vector<fs::path>{dir / "Album" / "01.wav", dir / "Album" / "02.flac"}),
              nullptr);
}

TEST(PrepareAlbum, CancellingTheMeasurementCachesNothing) {
    ScopedLanguage english(Language::En);
    ThreeTracks album;
    Settings settings = album_settings();
    settings.gain = "auto";
    Progress progress;
    StopSource stop;
    // The stop is requested before preparing, so the measurement throws Cancelled before its first
    // track.
    stop.request_stop();
    EXPECT_THROW(prepare(album.tracks[0], settings, progress, stop.get_token()), Cancelled);
    EXPECT_EQ(test_albums().tables().albums.find(album_key(album.dir / "Album", settings, true), album.tracks), nullptr);
    EXPECT_EQ(progress.stage(), "");  // stopped before its first track

    // A second call without the stop measures from scratch and leaves the progress at the last
    // track measured.
    Prepared p = prepare(album.tracks[0], settings, progress);
    EXPECT_EQ(measured_lines(p.lines), 1u);
    EXPECT_EQ(progress.stage(), "Measuring the album: track 3 of 3");
}

// A measurement kept in the cache describes the files as they were; a track that changed since
// must not be cut at the old lengths.
TEST(PrepareAlbum, MeasuresAgainWhenATrackChangedSinceTheMeasurement) {
    ScopedLanguage english(Language::En);
    ThreeTracks album;
    const Settings settings = album_settings(Format::Wav);
    // The first call measures and caches the album.
    EXPECT_EQ(measured_lines(prepare(album.tracks[0], settings).lines), 1u);
    // Track 2 is rewritten shorter, 4 321 frames instead of 7 000.
    make_track(album.tracks[1], 44100, 4321, 0.5, 2);
    Prepared p = prepare(album.tracks[0], settings);
    // The cached measurement no longer matches the files, so the album is measured again; track
    // 1's extended channel is its 6 000 frames plus all 4 321 of the new track 2, with nothing
    // before it.
    EXPECT_EQ(measured_lines(p.lines), 1u);
    ASSERT_TRUE(p.context);
    EXPECT_EQ(p.decoded.channels[0].size(), 6000u + 4321u);
}

}  // namespace
}  // namespace quillmere
