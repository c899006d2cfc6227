/*
 * Tests read_audio, which decodes a lossless source into per-channel doubles along with its rate,
 * bit depth, canonical tags and embedded pictures. It also tests probe, which reads only headers,
 * tags, pictures and the tags added from names. A suite fixture builds every source once with sox,
 * ffmpeg and flac from fixed-seed samples, and keeps the exact doubles each one must decode to.
 * Decodes are checked against those values and against ffmpeg's own decoder. Failures are checked
 * through the chain of nested error messages, and collect_tag's mapping of library keys closes the
 * file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/process.h"
#include "io/read.h"
#include "io/tag_keys.h"
#include "support/sources.h"
#include "support/temp_dir.h"
#include "support/tools.h"

namespace quillmere {
namespace {

using testing::make_source;
using testing::read_file;
using testing::SourceRecipe;
using testing::TempDir;

using testing::tool;

// Runs the action and returns the messages of the exception it throws through error_chain, with
// the outer context first as the tests read it. If nothing is thrown, the list is empty, so the
// size assertions fail. Only std::exception and its subclasses are caught.
std::vector<std::string> chain_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return error_chain(e);
    }
    return {};
}

// TagList::get returns only the first value, so this gathers every value under the key in stored
// order to check repeated and multi-valued tags.
std::vector<std::string> values_of(const TagList& tags, const std::string& key) {
    std::vector<std::string> values;
    for (const auto& [k, v] : tags.entries())
        if (k == key) values.push_back(v);
    return values;
}

// Fixed-seed samples of `bits` bits in a signed range, starting with the codes whose conversion
// is pinned exactly: full negative scale, full positive scale, zero, one.
std::vector<std::int64_t> test_codes(int bits, std::size_t count) {
    // half is 2^(bits-1); for 16 bits it is 32768, so the pinned codes are -32768 and 32767.
    std::int64_t half = std::int64_t{1} << (bits - 1);
    // These four come first, so in interleaved stereo frame 0 holds the two full-scale codes and
    // frame 1 holds 0 and 1.
    std::vector<std::int64_t> codes = {-half, half - 1, 0, 1};
    std::uint64_t state = 0x5EED;
    while (codes.size() < count) {
        // Unsigned arithmetic wraps modulo 2^64, so the sequence is the same on every run and
        // platform.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The shift leaves 44 bits, so the cast value is never negative. `% half - half / 2` then
        // lands in [-half/2, half/2), which for 16 bits is [-16384, 16383], well inside the range.
        codes.push_back(static_cast<std::int64_t>(state >> 20) % half - half / 2);
    }
    return codes;
}

std::string little_endian(const std::vector<std::int64_t>& codes, int bytes) {
    std::string raw;
    for (auto code : codes)
        for (int b = 0; b < bytes; ++b) raw += static_cast<char>((static_cast<std::uint64_t>(code) >> (8 * b)) & 0xFF);
    return raw;
}

// Interleaved doubles as ffmpeg's own decoder gives them, split into channels.
std::vector<std::vector<double>> ffmpeg_decode(const std::filesystem::path& file, std::size_t channels) {
    // Maps the first audio stream only and writes raw little-endian doubles to standard output, so
    // the stream's own sample format plays no part in the comparison.
    auto result = run_process("/usr/bin/ffmpeg", {"-v", "error", "-i", file.string(), "-map", "0:a:0", "-f", "f64le", "-"});
    if (!result.success()) throw std::runtime_error("ffmpeg decode failed: " + result.err);
    std::vector<std::vector<double>> out(channels);
    // Integer division drops any trailing partial value.
    std::size_t count = result.out.size() / sizeof(double);
    for (std::size_t i = 0; i < count; ++i) {
        double value;
        std::memcpy(&value, result.out.data() + i * sizeof(double), sizeof value);
        // ffmpeg interleaves the samples, so sample i belongs to channel i % channels.
        out[i % channels].push_back(value);
    }
    return out;
}

// 6000 frames per channel; the probe test expects a duration of 6000 / 44100 seconds.
constexpr std::size_t kFrames = 6000;
constexpr std::size_t kChannels = 2;

// The sources every test reads, made once by the real tools from fixed-seed raw samples.
class ReadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        const TempDir& d = *dir_;
        // Stereo sources need one code per channel per frame, hence frames times channels.
        auto codes16 = test_codes(16, kFrames * kChannels);
        auto codes24 = test_codes(24, kFrames * kChannels);
        auto codes8 = test_codes(8, kFrames);
        std::string u8;
        // Unsigned 8-bit WAV stores code + 128, so -128, 127 and 0 become the bytes 0, 255 and 128
        // that the full-scale cases name.
        for (auto code : codes8) u8 += static_cast<char>(code + 128);
        std::string f32;
        // Covers in-range values, 1.5 beyond full scale and a value near the float's precision;
        // the floats are appended as raw bytes and read back as f32le.
        for (float value : {0.5f, -0.25f, 1.5f, -1.0f, 1e-7f}) f32.append(reinterpret_cast<const char*>(&value), 4);

        // Writes the samples as `out`.raw beside the output. sox reads this headerless file at
        // 44100 Hz with the given encoding, bit width and channel count, and picks the output
        // container from the extension.
        auto sox_raw = [&](const std::string& raw, const std::vector<std::string>& format, const std::string& out) {
            auto in = d.write(out + ".raw", raw);
            std::vector<std::string> args = {"-t", "raw", "-r", "44100"};
            args.insert(args.end(), format.begin(), format.end());
            args.push_back(in.string());
            args.push_back((d / out).string());
            tool("sox", args);
        };
        sox_raw(little_endian(codes16, 2), {"-e", "signed", "-b", "16", "-c", "2"}, "s16.wav");
        sox_raw(little_endian(codes16, 2), {"-e", "signed", "-b", "16", "-c", "2"}, "s16.aiff");
        sox_raw(little_endian(codes24, 3), {"-e", "signed", "-b", "24", "-c", "2"}, "s24.wav");
        sox_raw(u8, {"-e", "unsigned", "-b", "8", "-c", "1"}, "u8.wav");
        // sox carries samples as 32-bit integers inside, which would round and clip floats.
        tool("ffmpeg", {"-v", "error", "-f", "f32le", "-ar", "44100", "-ac", "1", "-i", d.write("f32.raw", f32).string(),
                        "-c:a", "pcm_f32le", "-y", (d / "f32.wav").string()});

        // Small images at known sizes, so the picture tests can compare the stated width and
        // height, 8x6 for the PNG.
        tool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "color=c=red:s=8x6", "-frames:v", "1", "-y",
                        (d / "cover.png").string()});
        tool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "color=c=blue:s=16x16", "-frames:v", "1", "-y",
                        (d / "back.jpg").string()});
        // Encodes s24.wav with comments chosen for the tag rules: a repeated identical TITLE, two
        // ARTIST values, a lower-case key, a disc with its total, a plain unknown key, a key with
        // a colon and replay gain keys in both cases. It also embeds two pictures: type 3 with the
        // media type left for flac to fill in, and type 4 stated as JPEG.
        tool("flac", {"-s", "-f", "-o", (d / "tagged.flac").string(), "-T", "TITLE=Night", "-T", "TITLE=Night",
                      "-T", "ARTIST=Anna", "-T", "ARTIST=Tom", "-T", "tracknumber=7", "-T", "DISCNUMBER=1/2",
                      "-T", "MyKey=kept", "-T", "MY:KEY=dropped", "-T", "REPLAYGAIN_TRACK_GAIN=-6.50 dB", "-T",
                      "replaygain_album_peak=0.98", "--picture", "3||||" + (d / "cover.png").string(),
                      "--picture", "4|image/jpeg|||" + (d / "back.jpg").string(), (d / "s24.wav").string()});
        // ALAC in MP4 with the PNG copied unchanged as an attached picture; the "3/12" track value
        // tests the split into number and total.
        tool("ffmpeg", {"-v", "error", "-i", (d / "s24.wav").string(), "-i", (d / "cover.png").string(), "-map", "0",
                        "-map", "1", "-c:a", "alac", "-c:v", "copy", "-disposition:v", "attached_pic", "-metadata",
                        "title=Morning", "-metadata", "album_artist=Tom Reed", "-metadata", "track=3/12", "-y",
                        (d / "alac.m4a").string()});
        // Lossy AAC, kept only to show that probe accepts it and read_audio refuses it.
        tool("ffmpeg", {"-v", "error", "-i", (d / "s16.wav").string(), "-c:a", "aac", "-y", (d / "aac.m4a").string()});
        // AIFF with ID3v2 tags. The picture stream's comment names its type, and the MusicBrainz
        // key has no standard frame, so it tests the mapping of free-form keys.
        tool("ffmpeg", {"-v", "error", "-i", (d / "s16.wav").string(), "-i", (d / "cover.png").string(), "-map", "0",
                        "-map", "1", "-c:v", "copy", "-write_id3v2", "1", "-metadata:s:v", "comment=Cover (back)",
                        "-metadata", "title=Intro", "-metadata", "album_artist=Anna Berg", "-metadata",
                        "MusicBrainz Album Id=f00d", "-metadata", "track=2/9", "-y", (d / "id3.aiff").string()});
        // WAV whose tags go into a RIFF INFO list.
        tool("ffmpeg", {"-v", "error", "-i", (d / "s16.wav").string(), "-metadata", "title=So Late", "-metadata",
                        "artist=Tom Reed", "-metadata", "album=Night Songs", "-metadata", "date=2004", "-metadata",
                        "track=5", "-y", (d / "info.wav").string()});

        // Each code divided by 2^(bits-1); the FLAC and ALAC files were made from s24.wav, so they
        // share its expected samples.
        expected_["s16.wav"] = scaled(codes16, 32768.0, 0.0, kChannels);
        expected_["s16.aiff"] = expected_["s16.wav"];
        expected_["s24.wav"] = scaled(codes24, 8388608.0, 0.0, kChannels);
        expected_["tagged.flac"] = expected_["s24.wav"];
        expected_["alac.m4a"] = expected_["s24.wav"];
        // The signed codes divided by 128 give the same values as (byte - 128) / 128 for the
        // stored unsigned bytes.
        expected_["u8.wav"] = scaled(codes8, 128.0, 0.0, 1);
        // 1e-7f is widened from float rather than written as the double 1e-7, because the file
        // holds the rounded float and the comparison is exact.
        expected_["f32.wav"] = {{0.5, -0.25, 1.5, -1.0, static_cast<double>(1e-7f)}};
    }

    static void TearDownTestSuite() {
        dir_.reset();
        expected_.clear();
    }

    // Splits the interleaved codes by i % channels, dividing each by full_scale and adding offset.
    static std::vector<std::vector<double>> scaled(const std::vector<std::int64_t>& codes, double full_scale,
                                                   double offset, std::size_t channels) {
        std::vector<std::vector<double>> out(channels);
        for (std::size_t i = 0; i < codes.size(); ++i) out[i % channels].push_back(codes[i] / full_scale + offset);
        return out;
    }

    static std::filesystem::path path(const std::string& name) { return *dir_ / name; }

    static std::unique_ptr<TempDir> dir_;
    // Keyed by file name; only sources with exactly known samples have an entry, and at() fails
    // for any other name.
    static std::map<std::string, std::vector<std::vector<double>>> expected_;
};

std::unique_ptr<TempDir> ReadTest::dir_;
std::map<std::string, std::vector<std::vector<double>>> ReadTest::expected_;

// Compares the vectors of doubles exactly, with no tolerance, after asserting the channel count so
// that a mismatch reports clearly. The float file must report 32 bits.
TEST_F(ReadTest, LosslessSourcesDecodeExactlyByTheConversionTable) {
    struct Case {
        const char* file;
        std::uint32_t bits;
        std::uint32_t rate;
    };
    const Case cases[] = {
        {"s16.wav", 16, 44100},  {"s16.aiff", 16, 44100}, {"s24.wav", 24, 44100},    {"u8.wav", 8, 44100},
        {"f32.wav", 32, 44100},  {"tagged.flac", 24, 44100}, {"alac.m4a", 24, 44100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Decoded decoded = read_audio(path(c.file));
        const auto& expected = expected_.at(c.file);
        EXPECT_EQ(decoded.rate, c.rate);
        EXPECT_EQ(decoded.bits, c.bits);
        ASSERT_EQ(decoded.channels.size(), expected.size());
        // The samples written are the samples read, and ffmpeg's own decoder agrees bit for bit.
        EXPECT_EQ(decoded.channels, expected);
        EXPECT_EQ(decoded.channels, ffmpeg_decode(path(c.file), expected.size()));
    }
}

// Picks the pinned codes by position. In stereo, frame 0 holds -half and half - 1 and frame 1
// holds 0 and 1. In mono u8 they fall in frames 0, 1 and 2.
TEST_F(ReadTest, FullScaleCodesMapExactly) {
    struct Case {
        const char* file;
        std::size_t channel;
        std::size_t frame;
        double value;
    };
    const Case cases[] = {
        {"s16.wav", 0, 0, -1.0},
        {"s16.wav", 1, 0, 32767.0 / 32768.0},
        {"s16.wav", 0, 1, 0.0},
        {"s16.wav", 1, 1, 1.0 / 32768.0},
        {"s16.aiff", 0, 0, -1.0},
        {"s24.wav", 0, 0, -1.0},
        {"s24.wav", 1, 0, 8388607.0 / 8388608.0},
        {"alac.m4a", 0, 0, -1.0},
        {"u8.wav", 0, 0, -1.0},        // byte 0
        {"u8.wav", 0, 1, 127.0 / 128},  // byte 255
        {"u8.wav", 0, 2, 0.0},         // byte 128
        {"f32.wav", 0, 2, 1.5},        // floats pass unchanged, even beyond full scale
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " channel " + std::to_string(c.channel) + " frame " + std::to_string(c.frame));
        Decoded decoded = read_audio(path(c.file));
        // Asserts both bounds before indexing, so a short decode fails the test instead of reading
        // past the end.
        ASSERT_LT(c.channel, decoded.channels.size());
        ASSERT_LT(c.frame, decoded.channels[c.channel].size());
        EXPECT_EQ(decoded.channels[c.channel][c.frame], c.value);
    }
}

TEST_F(ReadTest, FlacCommentsBecomeCanonicalTags) {
    struct Case {
        const char* name;
        const char* key;
        std::vector<std::string> values;
    };
    const Case cases[] = {
        {"replay gain dropped, any case", "REPLAYGAIN_TRACK_GAIN", {}},
        {"replay gain peak dropped", "REPLAYGAIN_ALBUM_PEAK", {}},
        {"tracknumber=7", "TRACKNUMBER", {"7"}},
        {"disc and total split", "DISCNUMBER", {"1"}},
        {"disc total", "DISCTOTAL", {"2"}},
        {"unknown plain key upper-cased", "MYKEY", {"kept"}},
        {"key with a colon dropped", "MY:KEY", {}},
        {"repeated title once", "TITLE", {"Night"}},
        {"different values kept in order", "ARTIST", {"Anna", "Tom"}},
    };
    // Decodes once and checks every case against the same tag list.
    Decoded decoded = read_audio(path("tagged.flac"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(values_of(decoded.tags, c.key), c.values);
    }
    // No stored key may contain a colon, whichever case produced it.
    for (const auto& [key, value] : decoded.tags.entries()) EXPECT_EQ(key.find(':'), std::string::npos) << key;
}

// Each source format stores its tags in its own way; the reader must put all of them under the
// same canonical keys and leave out MP4 header fields.
TEST_F(ReadTest, ContainerTagsUnderCanonicalKeys) {
    struct Case {
        const char* file;
        const char* key;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        // MP4 items
        {"alac.m4a", "TITLE", "Morning"},
        {"alac.m4a", "ALBUMARTIST", "Tom Reed"},
        {"alac.m4a", "TRACKNUMBER", "3"},
        {"alac.m4a", "TRACKTOTAL", "12"},
        // header fields of the MP4 container are not tags
        {"alac.m4a", "MAJOR_BRAND", {}},
        {"alac.m4a", "COMPATIBLE_BRANDS", {}},
        {"alac.m4a", "HANDLER_NAME", {}},
        {"alac.m4a", "VENDOR_ID", {}},
        {"alac.m4a", "LANGUAGE", {}},
        // ID3v2 frames in AIFF, TXXX by its description
        {"id3.aiff", "TITLE", "Intro"},
        {"id3.aiff", "ALBUMARTIST", "Anna Berg"},
        {"id3.aiff", "MUSICBRAINZ_ALBUMID", "f00d"},
        {"id3.aiff", "TRACKNUMBER", "2"},
        {"id3.aiff", "TRACKTOTAL", "9"},
        // RIFF INFO
        {"info.wav", "TITLE", "So Late"},
        {"info.wav", "ARTIST", "Tom Reed"},
        {"info.wav", "ALBUM", "Night Songs"},
        {"info.wav", "DATE", "2004"},
        {"info.wav", "TRACKNUMBER", "5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.key);
        EXPECT_EQ(read_audio(path(c.file)).tags.get(c.key), c.value);
    }
}

// FLAC pictures keep file order, type and stated size, and flac filled in the PNG's media type and
// its 8x6 size. MP4 and ID3 state no size, so width and height are 0.
TEST_F(ReadTest, EmbeddedPicturesKeepTypeSizeAndBytes) {
    auto cover = read_file(path("cover.png"));
    auto back = read_file(path("back.jpg"));
    auto bytes = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };

    Decoded flac = read_audio(path("tagged.flac"));
    ASSERT_EQ(flac.pictures.size(), 2u);
    EXPECT_EQ(flac.pictures[0], (Picture{"image/png", bytes(cover), 3, 8, 6}));
    EXPECT_EQ(flac.pictures[1].mime, "image/jpeg");
    EXPECT_EQ(flac.pictures[1].kind, 4u);
    EXPECT_EQ(flac.pictures[1].data, bytes(back));

    // MP4 cover items state no size.
    Decoded alac = read_audio(path("alac.m4a"));
    ASSERT_EQ(alac.pictures.size(), 1u);
    EXPECT_EQ(alac.pictures[0], (Picture{"image/png", bytes(cover), 3, 0, 0}));

    // ID3v2 picture frames name their type.
    Decoded aiff = read_audio(path("id3.aiff"));
    ASSERT_EQ(aiff.pictures.size(), 1u);
    EXPECT_EQ(aiff.pictures[0], (Picture{"image/png", bytes(cover), 4, 0, 0}));
}

// Puts a PICTURE block (RFC 9639, 8.8) with the given media type and type number right after
// the STREAMINFO block of a FLAC file. flac and metaflac always fill in a media type, so a block
// without one has to be written by hand.
void add_flac_picture(const std::filesystem::path& file, const std::string& mime, std::uint32_t type,
                      const std::string& image) {
    // Big-endian 32-bit encoding, the byte order of all FLAC metadata fields.
    auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    // Body layout: type, media type length, media type, description length 0, width, height,
    // colour depth and colour count all 0, data length, data.
    std::string body = be32(type) + be32(static_cast<std::uint32_t>(mime.size())) + mime + be32(0) + be32(0) +
                       be32(0) + be32(0) + be32(0) + be32(static_cast<std::uint32_t>(image.size())) + image;
    std::string flac = read_file(file);
    // The 4-byte marker, the 4-byte block header and the 34-byte STREAMINFO body; FLAC requires
    // STREAMINFO to be the first block.
    constexpr std::size_t kStreamInfoEnd = 4 + 4 + 34;
    // Bit 7 of a block header marks the last metadata block. It is moved from STREAMINFO to the
    // new block, which takes STREAMINFO's place in the chain.
    char last = static_cast<char>(flac[4] & 0x80);
    flac[4] = static_cast<char>(flac[4] & 0x7F);
    std::string header = be32(static_cast<std::uint32_t>(body.size()));
    // The low 7 bits give block type 6. The other three header bytes are the body length, so it
    // must fit in 24 bits.
    header[0] = static_cast<char>(last | 6);
    flac.insert(kStreamInfoEnd, header + body);
    // Rewrites the file in place, so each call needs a freshly encoded file.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << flac;
}

// The cases show what the reader does with an empty media type and with out-of-range types. An
// empty type is guessed from the bytes, and falls back to image/jpeg for unknown content. A stated
// type is kept even when it is non-standard. Types 0 and 17 become 3, while 7 and 20 are kept.
TEST_F(ReadTest, PictureTypesAndUntypedMediaTypes) {
    std::string png = read_file(path("cover.png"));
    std::string jpeg = read_file(path("back.jpg"));
    struct Case {
        const char* name;
        std::string mime;
        std::uint32_t type;
        std::string image;
        std::string expected_mime;
        std::uint32_t expected_kind;
    };
    const Case cases[] = {
        {"untyped PNG", "", 3, png, "image/png", 3},
        {"untyped JPEG", "", 3, jpeg, "image/jpeg", 3},
        {"untyped other bytes", "", 3, "GIF89a", "image/jpeg", 3},
        {"stated type kept", "image/x-custom", 3, png, "image/x-custom", 3},
        {"type 0 becomes front cover", "image/png", 0, png, "image/png", 3},
        {"type 17 becomes front cover", "image/png", 17, png, "image/png", 3},
        {"lead artist", "image/png", 7, png, "image/png", 7},
        {"publisher logo", "image/png", 20, png, "image/png", 20},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = dir / "picture.flac";
        // Re-encodes for every case, because add_flac_picture changes the file in place; -f lets
        // it overwrite.
        tool("flac", {"-s", "-f", "-o", file.string(), path("s16.wav").string()});
        add_flac_picture(file, c.mime, c.type, c.image);
        ProbeInfo info = probe(file);
        ASSERT_EQ(info.pictures.size(), 1u);
        EXPECT_EQ(info.pictures[0].mime, c.expected_mime);
        EXPECT_EQ(info.pictures[0].kind, c.expected_kind);
        EXPECT_EQ(info.pictures[0].data, std::vector<std::uint8_t>(c.image.begin(), c.image.end()));
    }
}

TEST_F(ReadTest, ProbeReadsHeadersAndNamesWithoutDecoding) {
    TempDir dir;
    auto album = dir / "Anna Berg - Night Songs (2004)";
    std::filesystem::create_directories(album);
    auto file = album / "02 So Late.flac";
    // The folder and file names would give a title, track 2, album, album artist and year, so the
    // test can see which of them fill gaps and which yield to the file's tags.
    std::filesystem::copy_file(path("tagged.flac"), file);
    // Damage the audio: a probe must not notice, because it decodes nothing.
    std::string bytes = read_file(file);
    // The flipped byte lies 1000 bytes before the end, among the audio frames and well past the
    // metadata at the start.
    bytes[bytes.size() - 1000] = static_cast<char>(bytes[bytes.size() - 1000] ^ 0x55);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

    ProbeInfo info = probe(file);
    EXPECT_EQ(info.rate, 44100u);
    EXPECT_EQ(info.channels, 2u);
    EXPECT_EQ(info.bits, 24u);
    ASSERT_TRUE(info.duration);
    // The duration is the stated total sample count divided by the rate.
    EXPECT_DOUBLE_EQ(*info.duration, static_cast<double>(kFrames) / 44100);
    EXPECT_EQ(info.pictures.size(), 2u);
    // The file's own tags first and untouched, then what the names add.
    EXPECT_EQ(values_of(info.tags, "TITLE"), std::vector<std::string>{"Night"});
    EXPECT_EQ(info.tags.get("ALBUM"), "Night Songs");
    EXPECT_EQ(info.tags.get("ALBUMARTIST"), "Anna Berg");
    EXPECT_EQ(info.tags.get("DATE"), "2004");
    // The file's own track 7 wins over the 2 in the name, while ALBUM, ALBUMARTIST and DATE come
    // from the folder because the file lacks them.
    EXPECT_EQ(info.tags.get("TRACKNUMBER"), "7");

    // Decoding the same damaged file must fail.
    EXPECT_THROW(read_audio(file), Error);
}

TEST_F(ReadTest, ProbeCountsChannelsAndOmitsAnUnstatedLength) {
    TempDir dir;
    // Written to a pipe, the FLAC header cannot be completed afterwards and states no length.
    auto piped = run_process("/usr/bin/ffmpeg", {"-v", "error", "-i", path("s16.wav").string(), "-f", "flac", "-"});
    ASSERT_TRUE(piped.success()) << piped.err;
    auto unsized = dir.write("unsized.flac", piped.out);
    auto six = make_source(dir.path(), SourceRecipe("six.wav").rate(48000).channels(6).seconds(0.1));

    // Without a stated total the duration stays empty instead of 0. The file still decodes
    // exactly, because the decode does not depend on that total.
    ProbeInfo info = probe(unsized);
    EXPECT_FALSE(info.duration);
    EXPECT_EQ(info.channels, 2u);
    EXPECT_EQ(read_audio(unsized).channels, expected_.at("s16.wav"));

    info = probe(six);
    EXPECT_EQ(info.channels, 6u);
    EXPECT_EQ(info.rate, 48000u);
    ASSERT_TRUE(info.duration);
    // The six-channel source is 0.1 seconds long, which at 48000 Hz is 4800 frames.
    EXPECT_DOUBLE_EQ(*info.duration, 0.1);
}

TEST_F(ReadTest, FailuresNameTheFileAndTheCause) {
    TempDir dir;
    auto text = dir.write("notes.flac", "these are not audio samples\n");
    auto missing = dir / "missing.flac";
    auto video = dir / "video.mp4";
    tool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "color=s=16x16:d=0.2", "-c:v", "mjpeg", "-y", video.string()});
    // STREAMINFO with its 20-bit sample rate field cleared.
    std::string flac = read_file(path("tagged.flac"));
    // The STREAMINFO body starts at byte 8; bytes 10 and 11 and the high nibble of byte 12 hold
    // the rate.
    flac[8 + 10] = flac[8 + 11] = 0;
    // Keeps the low nibble of byte 12, which belongs to the next field.
    flac[8 + 12] = static_cast<char>(flac[8 + 12] & 0x0F);
    auto rateless = dir.write("rateless.flac", flac);
    // A named pipe with no writer: opening it for reading would wait for one forever.
    auto pipe = dir / "pipe.flac";
    // The case finishes only if both operations reject a non-regular file before opening it.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::filesystem::path file;
        std::vector<std::string> chain;  // empty text: any cause
    };
    const Case cases[] = {
        {"missing file", missing, {"cannot open " + missing.string(), "No such file or directory"}},
        {"folder", dir.path(), {"cannot open " + dir.path().string(), "Is a directory"}},
        {"text named .flac", text, {"unsupported format: " + text.string(), ""}},
        {"picture", path("cover.png"), {"unsupported format: " + path("cover.png").string(), ""}},
        {"no audio track", video, {"unsupported format: " + video.string(), "no audio track"}},
        {"no sample rate", rateless, {"unsupported format: " + rateless.string(), "unknown sample rate"}},
        {"named pipe", pipe, {"cannot open " + pipe.string(), "not a regular file"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Unary + turns each captureless lambda into a plain function pointer, so both fit one
        // initializer list. probe and read_audio must give the same chain for every case.
        for (auto* operation : {+[](const std::filesystem::path& f) { probe(f); },
                                +[](const std::filesystem::path& f) { read_audio(f); }}) {
            auto chain = chain_of([&] { operation(c.file); });
            ASSERT_EQ(chain.size(), c.chain.size());
            for (std::size_t i = 0; i < chain.size(); ++i) {
                // An empty expected entry accepts any non-empty message, such as a cause worded by
                // the system or a library.
                if (c.chain[i].empty()) {
                    EXPECT_FALSE(chain[i].empty());
                } else {
                    EXPECT_EQ(chain[i], c.chain[i]);
                }
            }
        }
    }
}

TEST_F(ReadTest, AacIsRefusedAtTheDecoderWithTheLosslessOnlyMessage) {
    // Probing reads only headers, so the listing still shows the file.
    EXPECT_EQ(probe(path("aac.m4a")).rate, 44100u);
    // Three entries: the file context, the lossless-only message and the library's own cause,
    // which must mention aac.
    auto chain = chain_of([&] { read_audio(path("aac.m4a")); });
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain[0], "cannot decode " + path("aac.m4a").string());
    EXPECT_EQ(chain[1], "unsupported codec (only lossless: FLAC, WAV, AIFF, Apple Lossless; no AAC)");
    EXPECT_NE(chain[2].find("aac"), std::string::npos) << chain[2];
}

TEST_F(ReadTest, DamagedFlacFailsInsteadOfReturningWrongOrShortAudio) {
    TempDir dir;
    auto noise = make_source(dir.path(), SourceRecipe("noise.wav").signal({"whitenoise"}));
    auto flac = dir / "noise.flac";
    // A fixed block size of 4096 makes every frame the same length. The last line shows that the
    // undamaged file decodes to 44100 frames.
    tool("flac", {"-s", "-f", "--blocksize=4096", "-o", flac.string(), noise.string()});
    std::string good = read_file(flac);

    // A FLAC cut exactly after its second frame: 8192 samples, encoded alone and then given the
    // header of the full second of audio.
    auto part = dir / "part.wav";
    // 8192 samples are exactly two frames of 4096, so the cut ends on a frame boundary and the
    // decoder sees no broken frame.
    tool("sox", {noise.string(), part.string(), "trim", "0s", "8192s"});
    auto cut = dir / "cut.flac";
    tool("flac", {"-s", "-f", "--blocksize=4096", "-o", cut.string(), part.string()});
    std::string cut_bytes = read_file(cut);
    std::string full_header = good.substr(8 + 13, 5);  // STREAMINFO bytes holding the total
    // The cut file now claims 44100 samples but holds 8192, so only a check of the decoded count
    // against the stated total catches it.
    cut_bytes.replace(8 + 13, 5, full_header);

    // A stereo stream followed by a mono one: the decoder would change the channel count midway.
    auto mono = make_source(dir.path(), SourceRecipe("mono.wav").channels(1).seconds(0.2).signal({"sine", "300"}));
    auto mono_flac = dir / "mono.flac";
    tool("flac", {"-s", "-f", "-o", mono_flac.string(), mono.string()});

    auto flipped = [&](std::size_t offset) {
        std::string bytes = good;
        // XOR with 0x10 flips a single bit at the given offset in a copy of the good bytes.
        bytes[offset] = static_cast<char>(bytes[offset] ^ 0x10);
        return bytes;
    };
    struct Case {
        const char* name;
        std::string bytes;
        std::string detail;  // what the message says after "corrupt audio data: ", when it is ours
    };
    const Case cases[] = {
        {"residual bit", flipped(good.size() / 2), ""},
        {"frame near the start", flipped(good.size() / 5), ""},
        {"frame near the end", flipped(good.size() - 200), ""},
        {"file cut at a frame boundary", cut_bytes, "decoded 8192 frames, the stream information states 44100"},
        {"channel count changes", good + read_file(mono_flac), "the channel count changes from 2 to 1 within the stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto damaged = dir.write("damaged.flac", c.bytes);
        auto chain = chain_of([&] { read_audio(damaged); });
        // Exactly two messages: the file context, then the corruption detail.
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_EQ(chain[0], "cannot decode " + damaged.string());
        EXPECT_TRUE(chain[1].starts_with("corrupt audio data: ")) << chain[1];
        if (!c.detail.empty()) {
            EXPECT_EQ(chain[1], "corrupt audio data: " + c.detail);
        }
    }
    // The undamaged file decodes in full, so every failure above comes from the damage and not
    // from the source.
    EXPECT_EQ(read_audio(flac).channels.at(0).size(), 44100u);
}

// collect_tag maps a library key and value at a level into canonical entries. Number fields split
// off a total and drop spaces and leading zeros, and a number that is not numeric, such as "A1",
// is kept as written. Any key containing replaygain is dropped, as are MP4 brands. language is
// dropped at track level but kept at file level. A raw key is upper-cased only if it is ASCII
// without a colon, and an invalid value byte becomes U+FFFD.
TEST(TagKeys, LibraryKeysMapToCanonicalKeys) {
    struct Case {
        const char* name;
        const char* key;
        const char* value;
        TagLevel level;
        std::vector<TagList::Entry> expected;
    };
    const Case cases[] = {
        {"generic album artist", "album_artist", "Tom", TagLevel::File, {{"ALBUMARTIST", "Tom"}}},
        {"track with total", "track", "3/12", TagLevel::File, {{"TRACKNUMBER", "3"}, {"TRACKTOTAL", "12"}}},
        {"leading zeros dropped", "TRACKNUMBER", "007", TagLevel::File, {{"TRACKNUMBER", "7"}}},
        {"spaces around the slash", "disc", " 1 / 2 ", TagLevel::File, {{"DISCNUMBER", "1"}, {"DISCTOTAL", "2"}}},
        {"number without total", "disc", "2/", TagLevel::File, {{"DISCNUMBER", "2"}}},
        {"vinyl side kept as written", "track", "A1", TagLevel::File, {{"TRACKNUMBER", "A1"}}},
        {"total alone", "TOTALTRACKS", "09", TagLevel::File, {{"TRACKTOTAL", "9"}}},
        {"year as date", "year", "1999", TagLevel::File, {{"DATE", "1999"}}},
        {"description is the comment", "DESCRIPTION", "live", TagLevel::File, {{"COMMENT", "live"}}},
        {"MP4 sort order", "sort_album_artist", "Reed", TagLevel::File, {{"ALBUMARTISTSORT", "Reed"}}},
        {"ID3 sort order", "title-sort", "Morning", TagLevel::File, {{"TITLESORT", "Morning"}}},
        {"ID3 ISRC frame", "TSRC", "DEX", TagLevel::File, {{"ISRC", "DEX"}}},
        {"ID3 lyrics", "lyrics-eng", "la", TagLevel::File, {{"LYRICS", "la"}}},
        {"publisher is the label", "publisher", "L", TagLevel::File, {{"LABEL", "L"}}},
        {"MusicBrainz TXXX name", "MusicBrainz Album Id", "id", TagLevel::File, {{"MUSICBRAINZ_ALBUMID", "id"}}},
        {"MusicBrainz release group", "MUSICBRAINZ_RELEASEGROUPID", "g", TagLevel::File,
         {{"MUSICBRAINZ_RELEASEGROUPID", "g"}}},
        {"replay gain inside a longer key", "itunes_replaygain_x", "1", TagLevel::File, {}},
        {"MP4 brand", "major_brand", "M4A ", TagLevel::File, {}},
        {"track language code", "language", "und", TagLevel::Track, {}},
        {"file language tag", "LANGUAGE", "de", TagLevel::File, {{"LANGUAGE", "de"}}},
        {"plain raw key", "Catalog-No_2 x", "c", TagLevel::File, {{"CATALOG-NO_2 X", "c"}}},
        {"frame-style raw key", "TXXX:foo", "x", TagLevel::File, {}},
        {"non-ASCII raw key", "K\xC3\xBC", "x", TagLevel::File, {}},
        {"invalid UTF-8 value repaired", "title", "a\xFFz", TagLevel::File, {{"TITLE", "a\xEF\xBF\xBDz"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TagList tags;
        collect_tag(c.key, c.value, c.level, tags);
        EXPECT_EQ(tags.entries(), c.expected);
    }
}

TEST(TagKeys, IdenticalPairsOnceAcrossSpellings) {
    TagList tags;
    collect_tag("track", "3/12", TagLevel::File, tags);
    collect_tag("TRACKTOTAL", "12", TagLevel::File, tags);
    collect_tag("TRACKNUMBER", "03", TagLevel::Track, tags);
    collect_tag("TRACKNUMBER", "4", TagLevel::Track, tags);
    // "03" normalises to "3", which matches the stored pair and is skipped even at another level.
    // The repeated total is skipped too, and only the new value 4 is appended.
    EXPECT_EQ(tags.entries(), (std::vector<TagList::Entry>{{"TRACKNUMBER", "3"}, {"TRACKTOTAL", "12"}, {"TRACKNUMBER", "4"}}));
}

}  // namespace
}  // namespace quillmere
