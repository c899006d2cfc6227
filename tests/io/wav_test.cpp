/*
 * Tests the WAV writer and its header builder: the byte layout of the RIFF and RF64 headers, the
 * switch between them at the RIFF size limit, the sample bytes and the trailing id3 chunk, refused
 * input and file creation, and round trips through sox, ffprobe and ffmpeg. The helpers read
 * little-endian fields out of written bytes, make seeded random samples over the full range of a
 * bit depth, and shift ffmpeg's decoded output back to that depth so it compares with the
 * interleaved input. The RF64 decoder test writes only a header and extends the file to its full
 * length, so multi-gigabyte sizes are checked without writing their samples.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "common/error.h"
#include "common/process.h"
#include "io/id3.h"
#include "io/wav.h"
#include "tests/support/filling_channels.h"
#include "tests/support/temp_dir.h"

namespace quillmere {
namespace {

using testing::read_file;
using testing::TempDir;
using Channels = std::vector<UnsetPcm>;

// Builds an unsigned value from size bytes starting at at, least significant first, by shifting in
// from the top byte down; bytes 70 17 00 00 give 0x1770 = 6000.
std::uint64_t le(const std::string_view bytes, std::size_t at, int size) {
    std::uint64_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(bytes[at + i]);
    return v;
}

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Fixed-seed samples spanning the whole range of `bits`.
Channels random_channels(std::size_t count, std::size_t frames, std::uint32_t bits, unsigned seed) {
    std::mt19937 rng(seed);
    // For 24 bits max is 8388607, so samples span -8388608 to 8388607; for 32 bits the range is
    // exactly that of int32, so the cast below never changes a value.
    const std::int64_t max = (std::int64_t{1} << (bits - 1)) - 1;
    std::uniform_int_distribution<std::int64_t> dist(-max - 1, max);
    Channels channels(count, UnsetPcm(frames, 0));
    for (auto& channel : channels)
        for (auto& v : channel) v = static_cast<std::int32_t>(dist(rng));
    return channels;
}

// The samples a real decoder returns, as signed 32-bit values scaled back to `bits`.
std::vector<std::int32_t> decode_with_ffmpeg(const std::filesystem::path& file, std::uint32_t bits) {
    // ffmpeg writes the samples interleaved as 32-bit little-endian values to stdout, a narrower
    // sample sitting in the high bits.
    auto r = run_process("/usr/bin/ffmpeg", {"-v", "error", "-i", file.string(), "-f", "s32le", "-"});
    EXPECT_TRUE(r.success()) << r.err;
    // A trailing partial sample, if any, is dropped by the division.
    std::vector<std::int32_t> out(r.out.size() / 4);
    std::memcpy(out.data(), r.out.data(), out.size() * 4);
    // The arithmetic shift restores the written value: a 24-bit -1 arrives as 0xFFFFFF00 and
    // shifts by 8 back to -1; for 32 bits the shift is zero.
    for (auto& v : out) v >>= (32 - bits);
    return out;
}

// Frame-major order, as in the data chunk: channels {a0, a1} and {b0, b1} give a0 b0 a1 b1. The
// length comes from the first channel, so at least one channel is needed.
std::vector<std::int32_t> interleave(const Channels& channels) {
    std::vector<std::int32_t> out;
    for (std::size_t f = 0; f < channels.front().size(); ++f)
        for (const auto& c : channels) out.push_back(c[f]);
    return out;
}

TEST(WavHeader, FieldsOfBothLayouts) {
    struct Case {
        const char* name;
        std::uint32_t rate, bits;
        std::size_t channels;
        std::uint64_t frames;
        // Expected data size, bytes per second, bytes per frame and channel mask.
        std::uint64_t data, byte_rate, align, mask;
    };
    // In the first case data is 1000 * 2 * 3 = 6000 and the byte rate 192000 * 6 = 1152000. The
    // limit cases bracket the switch: 715827861 stereo 24-bit frames give 4294967166 data bytes
    // and stay RIFF, one frame more gives 4294967172 and needs RF64.
    const Case cases[] = {
        {"stereo 24 bit 192 kHz, 1000 frames", 192000, 24, 2, 1000, 6000, 1152000, 6, 3},
        {"mono 32 bit", 352800, 32, 1, 5, 20, 1411200, 4, 4},
        {"six channels 24 bit", 48000, 24, 6, 3, 54, 864000, 18, 0},
        {"zero channels", 96000, 24, 0, 0, 0, 0, 0, 0},
        {"stereo, zero frames", 96000, 32, 2, 0, 0, 768000, 8, 3},
        {"largest RIFF reachable in stereo 24 bit", 96000, 24, 2, 715827861, 4294967166, 576000, 6, 3},
        {"one frame more is RF64", 96000, 24, 2, 715827862, 4294967172, 576000, 6, 3},
        {"RF64 beyond 2^32 frames", 2822400, 32, 2, 5'000'000'000, 40'000'000'000, 22579200, 8, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string h = text(wav_header(c.rate, c.bits, c.channels, c.frames));
        // The layout to check follows from the expected data size, so the case list alone decides
        // it.
        const bool rf64 = c.data > kWavRiffMaxDataBytes;
        // RIFF is the 12-byte file header, the 48-byte fmt chunk and the 8-byte data chunk header;
        // RF64 adds a 36-byte ds64 chunk, giving 104.
        ASSERT_EQ(h.size(), rf64 ? 104u : 68u);
        // The fmt chunk follows the file header, or in RF64 the ds64 chunk that ends at 48.
        const std::size_t fmt = rf64 ? 48 : 12;
        EXPECT_EQ(h.substr(8, 4), "WAVE");
        if (rf64) {
            EXPECT_EQ(h.substr(0, 4), "RF64");
            // In RF64 the 32-bit size fields hold 0xFFFFFFFF and the true sizes sit in ds64 as
            // 64-bit values: the size after the first 8 bytes (data + 96), the data size, the
            // frame count, then a zero 32-bit field.
            EXPECT_EQ(le(h, 4, 4), 0xFFFFFFFFu);
            EXPECT_EQ(h.substr(12, 4), "ds64");
            EXPECT_EQ(le(h, 16, 4), 28u);
            EXPECT_EQ(le(h, 20, 8), c.data + 96);
            EXPECT_EQ(le(h, 28, 8), c.data);
            EXPECT_EQ(le(h, 36, 8), c.frames);
            EXPECT_EQ(le(h, 44, 4), 0u);
            EXPECT_EQ(le(h, 100, 4), 0xFFFFFFFFu);
        } else {
            EXPECT_EQ(h.substr(0, 4), "RIFF");
            // The RIFF size counts everything after its first 8 bytes: 60 header bytes plus the
            // data.
            EXPECT_EQ(le(h, 4, 4), c.data + 60);
            EXPECT_EQ(le(h, 64, 4), c.data);
        }
        EXPECT_EQ(h.substr(fmt, 4), "fmt ");
        // The fmt body is 40 bytes; the bit depth appears at both 22 and 26, and both are expected
        // to equal the requested bits.
        EXPECT_EQ(le(h, fmt + 4, 4), 40u);
        EXPECT_EQ(le(h, fmt + 8, 2), 0xFFFEu);
        EXPECT_EQ(le(h, fmt + 10, 2), c.channels);
        EXPECT_EQ(le(h, fmt + 12, 4), c.rate);
        EXPECT_EQ(le(h, fmt + 16, 4), c.byte_rate);
        EXPECT_EQ(le(h, fmt + 20, 2), c.align);
        EXPECT_EQ(le(h, fmt + 22, 2), c.bits);
        EXPECT_EQ(le(h, fmt + 24, 2), 22u);
        EXPECT_EQ(le(h, fmt + 26, 2), c.bits);
        // Per case: 3 for stereo, 4 for mono, 0 for six channels and for zero channels.
        EXPECT_EQ(le(h, fmt + 28, 4), c.mask);
        EXPECT_EQ(h.substr(fmt + 32, 16), std::string("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16));
        EXPECT_EQ(h.substr(fmt + 48, 4), "data");
    }
}

TEST(WavHeader, LayoutSwitchesJustAboveTheRiffLimit) {
    // kWavRiffMaxDataBytes lies between the middle two values: 4294967171 data bytes still fit
    // RIFF, one byte more does not.
    EXPECT_FALSE(wav_uses_rf64(0));
    EXPECT_FALSE(wav_uses_rf64(4'294'967'171));  // RIFF size 0xFFFFFFBF
    EXPECT_TRUE(wav_uses_rf64(4'294'967'172));
    EXPECT_TRUE(wav_uses_rf64(0xFFFFFFFFull));
}

TEST(WriteWav, WritesHeaderAndLittleEndianSamples) {
    struct Case {
        const char* name;
        std::uint32_t bits;
        Channels channels;
        std::string samples;
    };
    // The channels interleave as -1, -8388608, 0x123456, 8388607, each stored as its low three
    // bytes, least significant first: -1 gives FF FF FF and 8388607 gives FF FF 7F.
    const Case cases[] = {
        {"24 bit keeps the low three bytes", 24, {{-1, 0x123456}, {-8388608, 8388607}},
         std::string("\xFF\xFF\xFF\x00\x00\x80\x56\x34\x12\xFF\xFF\x7F", 12)},
        {"32 bit", 32, {{-2, 0x12345678}}, std::string("\xFE\xFF\xFF\xFF\x78\x56\x34\x12", 8)},
        {"24 bit mono, odd frame count, no pad byte", 24, {{1, 2, 3}}, std::string("\x01\0\0\x02\0\0\x03\0\0", 9)},
        {"zero frames", 32, {{}, {}}, ""},
        {"zero channels", 24, {}, ""},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir / "out.wav";
        write_wav(file, 96000, c.bits, c.channels);
        const std::string bytes = read_file(file);
        // With zero channels there is no first channel to measure, so frames is 0.
        const std::size_t frames = c.channels.empty() ? 0 : c.channels[0].size();
        // The header comes from wav_header with the same arguments, so this checks only that
        // write_wav puts it first and the samples right after.
        const std::string header = text(wav_header(96000, c.bits, c.channels.size(), frames));
        EXPECT_EQ(bytes.substr(0, header.size()), header);
        EXPECT_EQ(bytes.substr(header.size()), c.samples);
    }
}

// A writer following channels that are still being filled asks for ever more frames, ends at the
// last one, reads no frame before it has asked for it, and so writes exactly what it writes from
// finished channels.
TEST(WriteWav, AwaitsEachStretchBeforeReadingIt) {
    TempDir dir;
    // More frames than one 4 MiB buffer holds, so the stretches are several.
    const Channels channels = random_channels(2, 1'000'000, 24, 3);
    write_wav(dir / "whole.wav", 96000, 24, channels);
    testing::FillingChannels filling(channels);
    {
        OutputFile file(dir / "followed.wav");
        // The file is closed inside the block before its bytes are read back below.
        write_wav(file, 96000, 24, filling.channels(), {}, {}, filling.await());
        file.close();
    }
    EXPECT_EQ(read_file(dir / "followed.wav"), read_file(dir / "whole.wav"));
    const std::vector<std::uint64_t>& asked = filling.asked();
    // More than one request shows the writing went in stretches; the last must be the full length
    // and each must exceed the one before.
    ASSERT_GT(asked.size(), 1u);
    EXPECT_EQ(asked.back(), 1'000'000u);
    for (std::size_t i = 0; i + 1 < asked.size(); ++i) EXPECT_LT(asked[i], asked[i + 1]);
}

TEST(WriteWav, StereoExampleIs6068Bytes) {
    TempDir dir;
    const auto file = dir / "example.wav";
    write_wav(file, 192000, 24, random_channels(2, 1000, 24, 1));
    const std::string bytes = read_file(file);
    // 1000 frames * 6 bytes = 6000 data bytes plus the 68-byte header make 6068, and the RIFF size
    // is 6068 - 8 = 6060.
    EXPECT_EQ(bytes.size(), 6068u);
    EXPECT_EQ(le(bytes, 4, 4), 6060u);
    // With fmt at 12, offsets 28, 32 and 40 hold the byte rate 192000 * 6, the 6 bytes per frame
    // and the stereo mask 3.
    EXPECT_EQ(le(bytes, 28, 4), 1152000u);
    EXPECT_EQ(le(bytes, 32, 2), 6u);
    EXPECT_EQ(le(bytes, 40, 4), 3u);
}

TEST(WriteWav, RefusesOtherBitDepthsBeforeTouchingTheFile) {
    TempDir dir;
    const Channels channels{{1, 2, 3}};
    // 0 and 33 are no usable depth, while 8, 16 and 20 are depths the writer does not take; each
    // must be refused.
    for (std::uint32_t bits : {0u, 8u, 16u, 20u, 33u}) {
        SCOPED_TRACE(bits);
        const auto fresh = dir / "fresh.wav";
        try {
            write_wav(fresh, 44100, bits, channels);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(error_text(e), "WAV output supports 24 or 32 bit");
        }
        // The refusal comes before the file is opened, so no file appears.
        EXPECT_FALSE(std::filesystem::exists(fresh));
        // An existing file is not truncated either.
        const auto existing = dir.write("existing.wav", "keep");
        EXPECT_THROW(write_wav(existing, 44100, bits, channels), Error);
        EXPECT_EQ(read_file(existing), "keep");
    }
}

TEST(WriteWav, NamesTheFileItCannotCreate) {
    TempDir dir;
    try {
        // The missing directory makes creation fail; the message must name the path and the system
        // error text.
        write_wav(dir / "missing" / "out.wav", 44100, 24, Channels{{1}});
        ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
        EXPECT_EQ(error_text(e), "cannot create " + (dir / "missing" / "out.wav").string() + ": No such file or directory");
    }
}

// The tag goes in an "id3 " chunk after the samples, every chunk starting on an even offset, and
// the RIFF size counts it. A data chunk of odd size (24-bit mono, odd frames) gets its pad byte.
TEST(WriteWav, TagChunkFollowsTheSamples) {
    TempDir dir;
    TagList tags;
    tags.push("TITLE", "Odd");
    const auto tag = id3v2_tag(tags, {});
    struct Case {
        const char* name;
        std::size_t channels, frames;
        std::size_t pad;  // after the data
    };
    // 2 channels * 3 frames * 3 bytes = 18 is even; 1 * 3 * 3 = 9 is odd, so one pad byte precedes
    // the tag chunk.
    const Case cases[] = {{"even data", 2, 3, 0}, {"odd data", 1, 3, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir / "tagged.wav";
        write_wav(file, 48000, 24, random_channels(c.channels, c.frames, 24, 7), tags, {});
        const std::string b = read_file(file);
        const std::size_t data = 3 * c.channels * c.frames;
        // Offset of the id3 chunk: header, samples, pad; 68 + 9 + 1 = 78 in the odd case.
        const std::size_t chunk = 68 + data + c.pad;
        // The tag chunk adds its 8-byte header, the tag, and a pad byte when the tag length is
        // odd.
        ASSERT_EQ(b.size(), chunk + 8 + tag.size() + tag.size() % 2);
        EXPECT_EQ(le(b, 4, 4), b.size() - 8);
        EXPECT_EQ(le(b, 64, 4), data);
        EXPECT_EQ(b.substr(chunk, 4), "id3 ");
        EXPECT_EQ(le(b, chunk + 4, 4), tag.size());
        EXPECT_EQ(b.substr(chunk + 8, tag.size()), text(tag));
        // wav_header given the tag size must give the same first 68 bytes, so the RIFF size it
        // writes already counts the trailer.
        EXPECT_EQ(text(wav_header(48000, 24, c.channels, c.frames, tag.size())), b.substr(0, 68));
    }
    // Without tags nothing follows the samples, as before.
    write_wav(dir / "plain.wav", 48000, 24, random_channels(1, 3, 24, 7), {}, {});
    // 68 header bytes and three mono 24-bit samples; the odd 9 data bytes get no pad when no chunk
    // follows.
    EXPECT_EQ(std::filesystem::file_size(dir / "plain.wav"), 68u + 9u);
}

// Just below the RIFF limit, the tag chunk tips the file over into RF64, whose sizes count it.
TEST(WavHeader, TagChunkCountsTowardsTheRiffLimit) {
    // Integer division gives 715827861 frames, 4294967166 data bytes, within the RIFF limit.
    const std::uint64_t frames = 4'294'967'170 / 6;  // stereo 24-bit: 4 294 967 170 data bytes
    const std::string riff = text(wav_header(44100, 24, 2, frames, 0));
    EXPECT_EQ(riff.substr(0, 4), "RIFF");
    const std::uint64_t tag = 1001;  // odd: padded
    const std::string rf64 = text(wav_header(44100, 24, 2, frames, tag));
    EXPECT_EQ(rf64.substr(0, 4), "RF64");
    // The ds64 size counts the data, the 96 header bytes after the first 8, and the trailer.
    EXPECT_EQ(le(rf64, 20, 8), 6 * frames + 96 + wav_trailer_bytes(6 * frames, tag));
    // 8-byte chunk header, 1001 tag bytes and one pad byte, 1010 in all, with the data size even
    // here; with no tag the trailer is empty.
    EXPECT_EQ(wav_trailer_bytes(6 * frames, tag), 8u + tag + 1);
    EXPECT_EQ(wav_trailer_bytes(6 * frames, 0), 0u);
}

TEST(WriteWav, CreatesWithMode0666UnderTheMaskAndTruncates) {
    TempDir dir;
    // umask 027 removes group write and all bits for others, so mode 0666 becomes 0640; the old
    // mask is restored right after the write.
    const mode_t old_mask = ::umask(027);
    write_wav(dir / "new.wav", 44100, 24, Channels{{1}});
    ::umask(old_mask);
    EXPECT_EQ(std::filesystem::status(dir / "new.wav").permissions(), std::filesystem::perms(0640));

    const auto file = dir.write("out.wav", std::string(10000, 'x'));
    write_wav(file, 44100, 24, Channels{{1}});
    // The 10000-byte file is cut to 68 header bytes plus one 3-byte sample.
    EXPECT_EQ(std::filesystem::file_size(file), 71u);
}

TEST(WriteWavDeathTest, ChannelShorterThanTheFirstIsAContractViolation) {
    TempDir dir;
    // The second channel has fewer frames than the first; the process must end with a message
    // containing this text.
    EXPECT_DEATH(write_wav(dir / "x.wav", 44100, 24, Channels{{1, 2}, {1}}), "channel shorter than the first");
}

// Real decoders read what we write and return the very samples, also across the 4 MiB buffer
// boundary (6 bytes per frame do not divide 4 MiB).
TEST(WriteWav, DecodersReadTheSamplesBack) {
    struct Case {
        const char* name;
        std::uint32_t rate, bits;
        std::size_t channels, frames;
    };
    // 900,001 frames * 6 bytes = 5,400,006 bytes, past 4,194,304, which is no multiple of 6, so
    // one frame straddles the buffer boundary.
    const Case cases[] = {
        {"stereo 24 bit over the buffer size", 352800, 24, 2, 900'001},
        {"mono 24 bit odd length", 44100, 24, 1, 1001},
        {"stereo 32 bit", 768000, 32, 2, 70'000},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir / "decoded.wav";
        const auto channels = random_channels(c.channels, c.frames, c.bits, 7);
        write_wav(file, c.rate, c.bits, channels);

        auto info = run_process("/usr/bin/sox", {"--i", file.string()});
        ASSERT_TRUE(info.success()) << info.err;
        EXPECT_NE(info.out.find("Sample Rate    : " + std::to_string(c.rate)), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("Channels       : " + std::to_string(c.channels)), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("Precision      : " + std::to_string(c.bits) + "-bit"), std::string::npos) << info.out;
        // sox reports the sample count per channel, so it is compared with the frame count.
        EXPECT_NE(info.out.find(std::to_string(c.frames) + " samples"), std::string::npos) << info.out;

        auto probe = run_process("/usr/bin/ffprobe", {"-v", "error", "-show_entries",
                                                      "stream=codec_name,sample_rate,channels", "-of",
                                                      "default=nw=1", file.string()});
        ASSERT_TRUE(probe.success()) << probe.err;
        EXPECT_EQ(probe.out, "codec_name=pcm_s" + std::to_string(c.bits) + "le\nsample_rate=" +
                                 std::to_string(c.rate) + "\nchannels=" + std::to_string(c.channels) + "\n");

        // The decoded samples come interleaved, so the channels are interleaved the same way
        // before comparing.
        EXPECT_EQ(decode_with_ffmpeg(file, c.bits), interleave(channels));
    }
}

// RF64 headers for more than 4 GiB of samples, followed by a sparse file of that length: the
// readers take the true sizes from the ds64 chunk.
TEST(WriteWav, DecodersReadTheRf64HeaderAboveTheLimit) {
    struct Case {
        const char* name;
        std::uint32_t bits;
        std::size_t channels;
        std::uint64_t frames;
    };
    const Case cases[] = {
        {"stereo 24 bit, one frame past the limit", 24, 2, 715827862},
        {"stereo 32 bit, 5 GB", 32, 2, 625'000'000},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir / "big.wav";
        // Only the 104-byte RF64 header is written; resize_file then extends the file with zero
        // bytes to header plus 4294967172 or 5,000,000,000 data bytes, without writing samples.
        const auto header = wav_header(384000, c.bits, c.channels, c.frames);
        ASSERT_EQ(header.size(), 104u);
        dir.write("big.wav", text(header));
        std::filesystem::resize_file(file, header.size() + c.frames * c.channels * c.bits / 8);

        // sox 14.4 takes minutes over these sparse files once the data chunk reaches 4 GiB (a
        // real file of that size it reads at once), so it judges only the header just past
        // the RIFF limit here.
        if (c.frames * c.channels * c.bits / 8 < (std::uint64_t{1} << 32)) {
            auto info = run_process("/usr/bin/sox", {"--i", "-s", file.string()});
            ASSERT_TRUE(info.success()) << info.err;
            EXPECT_EQ(info.out, std::to_string(c.frames) + "\n");
        }

        auto probe = run_process("/usr/bin/ffprobe", {"-v", "error", "-show_entries",
                                                      "stream=codec_name,sample_rate,channels:format=duration,format_name",
                                                      "-of", "default=nw=1", file.string()});
        ASSERT_TRUE(probe.success()) << probe.err;
        char duration[32];
        // ffprobe prints the duration with six decimals, so the expected text is formatted alike:
        // 625,000,000 / 384000 gives 1627.604167.
        std::snprintf(duration, sizeof duration, "%.6f", static_cast<double>(c.frames) / 384000);
        EXPECT_EQ(probe.out, "codec_name=pcm_s" + std::to_string(c.bits) + "le\nsample_rate=384000\nchannels=" +
                                 std::to_string(c.channels) + "\nformat_name=wav\nduration=" + duration + "\n");
    }
}

}  // namespace
}  // namespace quillmere
