/*
 * Tests the FLAC writer in three layers: table CRC-8 and CRC-16 against bitwise references,
 * rewriting of one frame's number and rate, and `encode_flac` output parsed by hand block by block
 * and frame by frame. The helpers read fields big- or little-endian, list the metadata blocks, and
 * split the frames only by their sync code and checksums, so they rely on no decoder. Further
 * tests hold the stream fixed across segment sizes and still-filling input, probe the 24-bit block
 * length limits, and check that refusals leave an existing file as it was. Finally flac, metaflac,
 * ffprobe and ffmpeg from /usr/bin must accept and decode each file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>

#include <openssl/evp.h>

#include "common/error.h"
#include "common/process.h"
#include "common/version.h"
#include "io/flac.h"
#include "io/flac_frames.h"
#include "tests/support/filling_channels.h"
#include "tests/support/temp_dir.h"

namespace quillmere {
namespace {

using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;
using Channels = std::vector<UnsetPcm>;

// Big-endian read of `size` bytes at `at`, with no bounds check.
std::uint64_t be(const Bytes& b, std::size_t at, int size) {
    std::uint64_t v = 0;
    for (int i = 0; i < size; ++i) v = v << 8 | b[at + i];
    return v;
}
std::uint32_t le32(const Bytes& b, std::size_t at) {
    // The top byte is cast to 32 bits before the shift by 24, since a promoted `int` would
    // overflow for bytes of 0x80 and above.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::string str(const Bytes& b, std::size_t at, std::size_t n) { return {b.begin() + at, b.begin() + at + n}; }
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Bit-at-a-time CRCs written from the polynomials, as references for the table-driven ones.
std::uint8_t slow_crc8(std::span<const std::uint8_t> bytes) {
    unsigned crc = 0;
    for (std::uint8_t b : bytes)
        for (int bit = 7; bit >= 0; --bit) {
            const unsigned in = ((crc >> 7) ^ (b >> bit)) & 1;
            crc = ((crc << 1) & 0xFF) ^ (in ? 0x07 : 0);
        }
    return static_cast<std::uint8_t>(crc);
}
// The same loop over a 16-bit register with the polynomial 0x8005.
std::uint16_t slow_crc16(std::span<const std::uint8_t> bytes) {
    unsigned crc = 0;
    for (std::uint8_t b : bytes)
        for (int bit = 7; bit >= 0; --bit) {
            const unsigned in = ((crc >> 15) ^ (b >> bit)) & 1;
            crc = ((crc << 1) & 0xFFFF) ^ (in ? 0x8005 : 0);
        }
    return static_cast<std::uint16_t>(crc);
}

TEST(FlacCrc, TablesMatchTheBitwiseDefinition) {
    std::mt19937 rng(42);
    // The fixed seed keeps the data the same on every run. Length 0 must give 0 from both sides.
    for (std::size_t length : {0u, 1u, 7u, 8u, 9u, 16u, 63u, 1000u, 4099u}) {
        SCOPED_TRACE(length);
        Bytes data(length);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        EXPECT_EQ(flac_crc8(data), slow_crc8(data));
        EXPECT_EQ(flac_crc16(data), slow_crc16(data));
    }
    const Bytes check_string{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(flac_crc8(check_string), 0xF4);   // CRC-8/SMBUS check value
    EXPECT_EQ(flac_crc16(check_string), 0xFEE8);  // CRC-16/UMTS check value
}

// A frame as the encoder writes it at 96 kHz: `header` (without CRC-8), a body, and both CRCs.
Bytes make_frame(Bytes header, const Bytes& body) {
    // CRC-8 covers the header alone. CRC-16 covers the header with its CRC-8 and the body, and is
    // appended high byte first.
    header.push_back(flac_crc8(header));
    header.insert(header.end(), body.begin(), body.end());
    const std::uint16_t crc = flac_crc16(header);
    header.push_back(static_cast<std::uint8_t>(crc >> 8));
    header.push_back(static_cast<std::uint8_t>(crc));
    return header;
}

TEST(FlacFrameRewrite, NumberRateAndChecksums) {
    // The body contains the bytes 0xFF 0xF8, and the expected frame copies it unchanged.
    const Bytes body{0x00, 0x12, 0x34, 0xFF, 0xF8, 0x00};
    struct Case {
        const char* name;
        Bytes old_header;
        std::uint64_t number;
        std::uint32_t rate;
        Bytes new_header;  // without CRC-8
    };
    // Rates divisible by 10 get rate code 14 and the rate over 10 in two bytes: 44100 gives
    // 0x113A, 655350 gives 0xFFFF, 352800 gives 0x89D0. 96001 falls back to code 0 with no rate
    // bytes. Numbers are coded UTF-8 style: 127 is 7F, 128 is C2 80, 0x800 is E0 A0 80. In the
    // short-block cases the block-size bytes stay between number and rate.
    const Case cases[] = {
        {"tens of Hz", {0xFF, 0xF8, 0xCA, 0x1C, 0x05}, 0, 44100, {0xFF, 0xF8, 0xCE, 0x1C, 0x00, 0x11, 0x3A}},
        {"highest rate", {0xFF, 0xF8, 0xCA, 0x1C, 0x00}, 5, 655350, {0xFF, 0xF8, 0xCE, 0x1C, 0x05, 0xFF, 0xFF}},
        {"rate from STREAMINFO", {0xFF, 0xF8, 0xCA, 0x08, 0x00}, 127, 96001, {0xFF, 0xF8, 0xC0, 0x08, 0x7F}},
        {"two-byte number", {0xFF, 0xF8, 0xCA, 0x1C, 0x00}, 128, 96001, {0xFF, 0xF8, 0xC0, 0x1C, 0xC2, 0x80}},
        {"three-byte number, from a two-byte one", {0xFF, 0xF8, 0xCA, 0x1C, 0xC2, 0x80}, 0x800, 96001,
         {0xFF, 0xF8, 0xC0, 0x1C, 0xE0, 0xA0, 0x80}},
        {"four-byte number", {0xFF, 0xF8, 0xCA, 0x1C, 0x00}, 0x10000, 96001, {0xFF, 0xF8, 0xC0, 0x1C, 0xF0, 0x90, 0x80, 0x80}},
        {"short last block, 8-bit size", {0xFF, 0xF8, 0x6A, 0x1C, 0x03, 0xE7}, 3, 352800,
         {0xFF, 0xF8, 0x6E, 0x1C, 0x03, 0xE7, 0x89, 0xD0}},
        {"short last block, 16-bit size", {0xFF, 0xF8, 0x7A, 0x1C, 0x03, 0x0B, 0xB7}, 3, 88200,
         {0xFF, 0xF8, 0x7E, 0x1C, 0x03, 0x0B, 0xB7, 0x22, 0x74}},
        {"old header with a rate field", {0xFF, 0xF8, 0xCE, 0x1C, 0x00, 0x11, 0x3A}, 1, 96001, {0xFF, 0xF8, 0xC0, 0x1C, 0x01}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The leading 0xAA must survive, and the returned size counts only the appended bytes.
        Bytes out{0xAA};  // appends after what is there
        const std::size_t size = rewrite_flac_frame(make_frame(c.old_header, body), c.number, c.rate, out);
        const Bytes expected = make_frame(c.new_header, body);
        EXPECT_EQ(size, expected.size());
        EXPECT_EQ(Bytes(out.begin() + 1, out.end()), expected);
    }
}

TEST(FlacFrameRewrite, RefusesWhatIsNotAFrame) {
    struct Case {
        const char* name;
        Bytes frame;
        const char* message;
    };
    Bytes bad_crc = make_frame({0xFF, 0xF8, 0xCA, 0x1C, 0x00}, {1, 2, 3});
    // Byte 5 is the CRC-8 of the five-byte header, so flipping one bit breaks only the header
    // checksum.
    bad_crc[5] ^= 1;
    const Case cases[] = {
        {"no sync code", make_frame({0xFF, 0xF9, 0xCA, 0x1C, 0x00}, {1}), "FLAC write: frame without sync code"},
        {"too short", {0xFF, 0xF8, 0xCA}, "FLAC write: frame without sync code"},
        {"header checksum", bad_crc, "FLAC write: frame header checksum mismatch"},
        {"bad number coding", make_frame({0xFF, 0xF8, 0xCA, 0x1C, 0x80, 0x00}, {1}), "FLAC write: bad frame number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out;
        try {
            rewrite_flac_frame(c.frame, 0, 44100, out);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(error_text(e), c.message);
        }
    }
}

// A tone with fixed-seed noise, compressible but not trivially so.
Channels test_signal(std::size_t count, std::size_t frames, std::uint32_t bits = 24) {
    // The seed depends on the shape of the signal, so each shape has its own noise but every run
    // repeats it.
    std::mt19937 rng(static_cast<unsigned>(count * 1000 + frames));
    std::normal_distribution<double> noise(0, 200);
    // For 24 bits `full` is 8388607. Samples are clamped to [-8388608, 8388607], the signed range
    // of `bits`.
    const double full = std::ldexp(1.0, static_cast<int>(bits) - 1) - 1;
    Channels channels(count, UnsetPcm(frames, 0));
    for (std::size_t ch = 0; ch < count; ++ch)
        for (std::size_t n = 0; n < frames; ++n) {
            // Each channel has its own frequency, so swapped channels would change the MD5 and the
            // decoded samples.
            const double tone = 0.3 * full * std::sin(2 * std::numbers::pi * (0.01 + 0.003 * ch) * n);
            channels[ch][n] = static_cast<std::int32_t>(std::clamp(std::round(tone + noise(rng)), -full - 1, full));
        }
    return channels;
}

TagList test_tags() {
    TagList tags;
    // A UTF-8 title and a repeated ARTIST key check that bytes, order and duplicates are kept.
    tags.push("TITLE", "Gr\xC3\xBC\xC3\x9F" "e");
    tags.push("ARTIST", "Anna Berg");
    tags.push("ARTIST", "Tom Reed");
    tags.push("TRACKNUMBER", "3");
    return tags;
}

std::vector<Picture> test_pictures() {
    // Fields in the order mime, data, kind, width, height: a front-cover PNG with dimensions and a
    // back-cover JPEG with 0×0.
    return {{"image/png", {0x89, 'P', 'N', 'G', 1, 2, 3}, 3, 640, 480}, {"image/jpeg", {0xFF, 0xD8, 0xFF, 9}, 4, 0, 0}};
}

struct Block {
    std::uint8_t type;
    bool last;
    std::size_t at;  // of the data
    std::size_t length;
};

// The metadata blocks and the offset of the first frame.
std::vector<Block> metadata_blocks(const Bytes& file, std::size_t& frames_at) {
    EXPECT_EQ(str(file, 0, 4), "fLaC");
    std::vector<Block> blocks;
    std::size_t at = 4;
    while (true) {
        Block b{static_cast<std::uint8_t>(file.at(at) & 0x7F), (file[at] & 0x80) != 0, at + 4,
                static_cast<std::size_t>(be(file, at + 1, 3))};
        blocks.push_back(b);
        at = b.at + b.length;
        if (b.last) break;
    }
    frames_at = at;
    return blocks;
}

struct FrameInfo {
    std::size_t at, size;
};

// Counts the header bytes before the CRC-8. That is 4 fixed bytes, plus the number's length read
// from the leading one bits of its first byte (0xC2 gives 2, below 0x80 gives 1), plus 1 or 2 for
// block-size codes 6 or 7, plus 1 or 2 for rate codes 12 or 13/14. Example: FF F8 CE 1C 00 11 3A
// gives 4 + 1 + 0 + 2 = 7.
std::size_t header_length(const Bytes& f, std::size_t at) {
    std::size_t n = 4;
    const std::uint8_t first = f[at + 4];
    n += first < 0x80 ? 1 : static_cast<std::size_t>(std::countl_one(first));
    const unsigned bs = f[at + 2] >> 4, rate = f[at + 2] & 0xF;
    n += bs == 6 ? 1 : bs == 7 ? 2 : 0;
    n += rate == 12 ? 1 : (rate == 13 || rate == 14) ? 2 : 0;
    return n;
}

// Walks the frames: each one starts with the sync code and a header whose CRC-8 holds and ends
// where its CRC-16 holds and the next frame or the file begins.
std::vector<FrameInfo> split_frames(const Bytes& file, std::size_t at) {
    std::vector<FrameInfo> frames;
    // The CRC-8 taken over the header together with its own checksum byte is zero exactly when the
    // checksum holds. This is the form the non-reflected, no-xor CRC permits.
    auto header_ok = [&](std::size_t p) {
        return p + 6 <= file.size() && file[p] == 0xFF && file[p + 1] == 0xF8 && p + header_length(file, p) < file.size() &&
               flac_crc8({file.data() + p, header_length(file, p) + 1}) == 0;
    };
    while (at < file.size()) {
        if (!header_ok(at)) {
            ADD_FAILURE() << "no frame header at " << at;
            return frames;
        }
        // Adding 1 for the CRC-8 and 2 for the CRC-16 gives the earliest place a frame can end.
        std::size_t end = at + header_length(file, at) + 3;
        while (end < file.size() && !(header_ok(end) && flac_crc16({file.data() + at, end - at}) == 0)) ++end;
        // The last frame has no following header, so it must end at the file's end with a CRC-16
        // that holds.
        if (end == file.size() && flac_crc16({file.data() + at, end - at}) != 0) {
            ADD_FAILURE() << "frame at " << at << " has no valid CRC-16";
            return frames;
        }
        frames.push_back({at, end - at});
        at = end;
    }
    return frames;
}

// Interleaves samples frame by frame and channel by channel, each as `bits / 8` little-endian
// bytes. It returns the 16 raw digest bytes, to compare with STREAMINFO bytes 26 to 41.
std::string md5_of_signal(const Channels& channels, std::uint32_t bits) {
    Bytes raw;
    for (std::size_t n = 0; n < channels[0].size(); ++n)
        for (const auto& ch : channels)
            for (std::uint32_t b = 0; b < bits / 8; ++b) raw.push_back(static_cast<std::uint8_t>(ch[n] >> (8 * b)));
    unsigned char digest[16];
    unsigned length = 0;
    EVP_Digest(raw.data(), raw.size(), digest, &length, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), 16);
}

TEST(EncodeFlac, StreamInfoCommentsPicturesAndEveryFrameHeader) {
    struct Case {
        const char* name;
        std::uint32_t rate;
        std::size_t channels, frames;
        std::uint64_t segment_blocks;
    };
    // Besides the whole-blocks case, each case leaves a short last block: 5, 100 and 1 samples.
    const Case cases[] = {
        {"44.1 kHz stereo", 44100, 2, 3 * 4096 + 5, kFlacSegmentBlocks},
        {"352.8 kHz mono in segments of one block", 352800, 1, 5 * 4096 + 100, 1},
        {"96 001 Hz stereo in segments of two blocks", 96001, 2, 4 * 4096 + 1, 2},
        {"whole blocks only", 655350, 2, 2 * 4096, 1},
    };
    const auto tags = test_tags();
    const auto pictures = test_pictures();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto channels = test_signal(c.channels, c.frames);
        const Bytes file = encode_flac(c.rate, 24, channels, tags, pictures, c.segment_blocks);
        std::size_t frames_at = 0;
        const auto blocks = metadata_blocks(file, frames_at);
        ASSERT_EQ(blocks.size(), 4u);

        // STREAMINFO
        EXPECT_EQ(blocks[0].type, 0);
        EXPECT_EQ(blocks[0].length, 34u);
        // STREAMINFO data starts at 8: minimum and maximum block size at 8 and 10, frame sizes at
        // 12 and 15.
        EXPECT_EQ(be(file, 8, 2), 4096u);
        EXPECT_EQ(be(file, 10, 2), 4096u);
        // The rate is the top 20 bits of bytes 18 to 20, followed by three bits for channels minus
        // one and five bits for sample size minus one.
        EXPECT_EQ(be(file, 18, 3) >> 4, c.rate);
        EXPECT_EQ((file[20] >> 1 & 7) + 1u, c.channels);
        EXPECT_EQ(((file[20] & 1) << 4 | file[21] >> 4) + 1u, 24u);
        // The total sample count is the low 36 bits of bytes 21 to 25.
        EXPECT_EQ(be(file, 21, 5) & 0xFFFFFFFFFull, c.frames);
        EXPECT_EQ(str(file, 26, 16), md5_of_signal(channels, 24));

        // VORBIS_COMMENT: vendor, our tags in order, no framing bit.
        EXPECT_EQ(blocks[1].type, 4);
        std::size_t at = blocks[1].at;
        const std::string vendor = std::string("quillmere ") + quillmere_version;
        // Vorbis comment lengths are little-endian, unlike every other field checked here.
        EXPECT_EQ(le32(file, at), vendor.size());
        EXPECT_EQ(str(file, at + 4, vendor.size()), vendor);
        at += 4 + vendor.size();
        EXPECT_EQ(le32(file, at), 4u);
        at += 4;
        for (const auto& [key, value] : tags.entries()) {
            const std::string entry = key + "=" + value;
            EXPECT_EQ(le32(file, at), entry.size());
            EXPECT_EQ(str(file, at + 4, entry.size()), entry);
            at += 4 + entry.size();
        }
        // The walk must end exactly at the block end, which leaves no room for a framing bit.
        EXPECT_EQ(at, blocks[1].at + blocks[1].length);

        // PICTURE blocks in order, only the last one flagged.
        for (std::size_t i = 0; i < 2; ++i) {
            const auto& p = pictures[i];
            const auto& b = blocks[2 + i];
            EXPECT_EQ(b.type, 6);
            EXPECT_EQ(b.last, i == 1);
            Bytes expected;
            // Type and media type length, the media type, then an empty description, width,
            // height, zero depth and zero colour count, and the data length. All numbers are
            // 32-bit big-endian.
            for (std::uint32_t v : {p.kind, static_cast<std::uint32_t>(p.mime.size())})
                for (int s = 24; s >= 0; s -= 8) expected.push_back(static_cast<std::uint8_t>(v >> s));
            expected.insert(expected.end(), p.mime.begin(), p.mime.end());
            for (std::uint32_t v : {0u, p.width, p.height, 0u, 0u, static_cast<std::uint32_t>(p.data.size())})
                for (int s = 24; s >= 0; s -= 8) expected.push_back(static_cast<std::uint8_t>(v >> s));
            expected.insert(expected.end(), p.data.begin(), p.data.end());
            EXPECT_EQ(Bytes(file.begin() + b.at, file.begin() + b.at + b.length), expected);
        }
        EXPECT_FALSE(blocks[0].last || blocks[1].last || blocks[2].last);

        // Frames: numbered in order, true rate in every header, sizes as STREAMINFO states.
        const auto frames = split_frames(file, frames_at);
        // One frame per started block of 4096 samples, for example 3 * 4096 + 5 gives 4.
        ASSERT_EQ(frames.size(), (c.frames + 4095) / 4096);
        std::size_t min_size = SIZE_MAX, max_size = 0;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            const std::size_t f = frames[i].at;
            // Frame numbers up to 127 take one byte. Every case here has at most six frames.
            const std::size_t number_bytes = i < 128 ? 1 : 2;
            EXPECT_EQ(file[f + 4 + (number_bytes - 1)] & 0x7F, i & (number_bytes == 1 ? 0x7F : 0x3F));
            const bool last_short = i + 1 == frames.size() && c.frames % 4096 != 0;
            const unsigned bs_code = file[f + 2] >> 4;
            std::size_t rate_at = f + 4 + number_bytes;
            if (last_short) {
                ASSERT_TRUE(bs_code == 6 || bs_code == 7);
                // The stored block size is the sample count minus one.
                const std::uint64_t size = be(file, rate_at, bs_code == 6 ? 1 : 2) + 1;
                EXPECT_EQ(size, c.frames % 4096);
                rate_at += bs_code == 6 ? 1 : 2;
            } else {
                EXPECT_EQ(bs_code, 12u);  // 4096
            }
            if (c.rate % 10 == 0) {
                EXPECT_EQ(file[f + 2] & 0xF, 14);
                EXPECT_EQ(be(file, rate_at, 2), c.rate / 10);
            } else {
                EXPECT_EQ(file[f + 2] & 0xF, 0);
                // With rate code 0 the header must end right after the number and any block-size
                // bytes.
                EXPECT_EQ(header_length(file, f), rate_at - f);
            }
            min_size = std::min(min_size, frames[i].size);
            max_size = std::max(max_size, frames[i].size);
        }
        // STREAMINFO's frame sizes must equal the extremes found by walking the frames.
        EXPECT_EQ(be(file, 12, 3), min_size);
        EXPECT_EQ(be(file, 15, 3), max_size);
    }
}

// Segments are encoded by separate encoders, yet the joined stream equals the serial one.
TEST(EncodeFlac, SegmentSizeDoesNotChangeTheStream) {
    const auto channels = test_signal(2, 9 * 4096 + 77);
    // At 1000 blocks per segment the 10 blocks of this signal form one segment, which serves as
    // the serial reference. Segment sizes 4 and 9 do not divide 10 and leave a shorter last
    // segment.
    const auto serial = encode_flac(192000, 24, channels, test_tags(), {}, 1000);
    for (std::uint64_t segment_blocks : {1u, 2u, 4u, 9u}) {
        SCOPED_TRACE(segment_blocks);
        EXPECT_EQ(encode_flac(192000, 24, channels, test_tags(), {}, segment_blocks), serial);
    }
}

// Following channels that are still being filled, the encoder's tasks and its MD5 read no frame
// before asking for it, and the stream is the one of the finished channels.
TEST(EncodeFlac, FollowingFillingChannelsGivesTheSameStream) {
    const auto channels = test_signal(2, 9 * 4096 + 77);
    const auto finished = encode_flac(192000, 24, channels, test_tags(), {}, 2);
    testing::FillingChannels filling(channels);
    EXPECT_EQ(encode_flac(192000, 24, filling.channels(), test_tags(), {}, 2, filling.await()), finished);
    const std::vector<std::uint64_t>& asked = filling.asked();
    ASSERT_FALSE(asked.empty());
    // The largest count asked for must be the full length, so the encoder asked for the end before
    // finishing.
    EXPECT_EQ(*std::max_element(asked.begin(), asked.end()), 9u * 4096 + 77);
}

TEST(EncodeFlac, EmptyTagsNoPicturesAndNoFrames) {
    struct Case {
        const char* name;
        Channels channels;
    };
    const Case cases[] = {{"stereo, no frames", {{}, {}}}, {"mono, one frame", {{5}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = encode_flac(48000, 24, c.channels, {}, {});
        std::size_t frames_at = 0;
        const auto blocks = metadata_blocks(file, frames_at);
        ASSERT_EQ(blocks.size(), 2u);
        EXPECT_TRUE(blocks[1].last);
        EXPECT_EQ(blocks[1].type, 4);
        // Vendor length, a 15-byte vendor string and a zero comment count, 23 bytes in all. Block
        // 1 is the last block because there are no pictures.
        EXPECT_EQ(blocks[1].length, 4u + 15u + 4u);
        EXPECT_EQ(le32(file, blocks[1].at + 19), 0u);
        // With zero or one samples, the frame count equals the sample count.
        EXPECT_EQ(be(file, 21, 5) & 0xFFFFFFFFFull, c.channels[0].size());
        EXPECT_EQ(split_frames(file, frames_at).size(), c.channels[0].size());
        if (c.channels[0].empty()) {
            EXPECT_EQ(be(file, 12, 6), 0u);  // no frame sizes without frames
        }
    }
}

// A block length has 24 bits: a picture whose block would not fit is left out, the rest stays.
TEST(EncodeFlac, PictureTooLargeForABlockIsLeftOut) {
    constexpr std::size_t kMaxBlock = 0xFFFFFF;
    // Eight 4-byte fields plus the 9 bytes of "image/png". With `extra` 0 the block is exactly
    // 0xFFFFFF bytes. With `extra` 1 it is left out, and the one-byte picture (41 + 1 bytes)
    // becomes the last block.
    constexpr std::size_t kOverhead = 32 + 9;  // fixed fields and "image/png"
    for (std::size_t extra : {0u, 1u}) {
        SCOPED_TRACE(extra);
        const std::vector<Picture> pictures{{"image/png", Bytes(1, 7), 3, 0, 0},
                                            {"image/png", Bytes(kMaxBlock - kOverhead + extra, 0xAB), 4, 0, 0}};
        const Bytes file = encode_flac(44100, 24, test_signal(1, 100), {}, pictures);
        std::size_t frames_at = 0;
        const auto blocks = metadata_blocks(file, frames_at);
        ASSERT_EQ(blocks.size(), extra == 0 ? 4u : 3u);
        EXPECT_EQ(blocks.back().type, 6);
        EXPECT_EQ(blocks.back().length, extra == 0 ? kMaxBlock : kOverhead + 1);
        EXPECT_EQ(split_frames(file, frames_at).size(), 1u);
    }
}

// The comments cannot be shortened the way a picture can be dropped: tags too large for one
// block are refused.
TEST(WriteFlac, TagsBeyondOneBlockAreRefused) {
    // 4 + 15 + 4 + 4 + 6 = 33, so a value of 0xFFFFFF - 33 bytes fills the comment block exactly.
    constexpr std::size_t kFixed = 4 + 15 + 4 + 4 + 6;  // vendor, count, entry length, "TITLE="
    TempDir dir;
    for (std::size_t extra : {0u, 1u}) {
        SCOPED_TRACE(extra);
        TagList tags;
        tags.push("TITLE", std::string(0xFFFFFF - kFixed + extra, 'x'));
        const auto file = dir / "tags.flac";
        if (extra == 0) {
            const Bytes bytes = encode_flac(44100, 24, test_signal(1, 10), tags, {});
            std::size_t frames_at = 0;
            const auto blocks = metadata_blocks(bytes, frames_at);
            ASSERT_EQ(blocks.size(), 2u);
            EXPECT_EQ(blocks[1].length, 0xFFFFFFu);
            continue;
        }
        // Removing the file first makes the check below show that the refused write created
        // nothing.
        std::filesystem::remove(file);
        try {
            write_flac(file, 44100, 24, test_signal(1, 10), tags, {});
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(error_text(e), "FLAC write: tags exceed the 16 777 215 bytes of a metadata block");
        }
        EXPECT_FALSE(std::filesystem::exists(file));
    }
}

TEST(WriteFlac, RefusesBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        std::uint32_t rate, bits;
        std::size_t channels;
        std::int32_t sample;  // fills every channel
        const char* message;
    };
    const Case cases[] = {
        {"32 bit", 44100, 32, 2, 0, "FLAC output supports at most 24 bit; use WAV for 32 bit"},
        {"25 bit", 44100, 25, 2, 0, "FLAC output supports at most 24 bit; use WAV for 32 bit"},
        {"655 360 Hz", 655360, 24, 2, 0, "FLAC is limited to 655 350 Hz; use WAV for 705.6 / 768 kHz"},
        {"768 kHz and 32 bit: the depth is named first", 768000, 32, 2, 0,
         "FLAC output supports at most 24 bit; use WAV for 32 bit"},
        {"nine channels", 44100, 24, 9, 0, "FLAC config: FLAC__STREAM_ENCODER_INIT_STATUS_INVALID_NUMBER_OF_CHANNELS"},
        {"no channels", 44100, 24, 0, 0, "FLAC config: FLAC__STREAM_ENCODER_INIT_STATUS_INVALID_NUMBER_OF_CHANNELS"},
        {"sample beyond 24 bit", 44100, 24, 2, 1 << 23, "FLAC encoding failed: FLAC__STREAM_ENCODER_CLIENT_ERROR"},
        {"sample beyond 16 bit", 44100, 16, 1, -32769, "FLAC encoding failed: FLAC__STREAM_ENCODER_CLIENT_ERROR"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an existing file holding "keep". Any refusal, including encoder
        // errors reported by their libFLAC status name, must leave it as it was.
        const auto file = dir.write("existing.flac", "keep");
        try {
            // 1 << 23 is one above the 24-bit maximum, and -32769 is one below the 16-bit minimum.
            write_flac(file, c.rate, c.bits, Channels(c.channels, UnsetPcm(10, c.sample)), {}, {});
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(error_text(e), c.message);
        }
        EXPECT_EQ(testing::read_file(file), "keep");
    }
}

TEST(WriteFlac, NamesThePathWhenTheFileCannotBeWritten) {
    TempDir dir;
    const auto file = dir / "missing" / "out.flac";
    try {
        write_flac(file, 44100, 24, test_signal(1, 10), {}, {});
        ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
        // The message names the path and the system error text when the parent directory is
        // missing.
        EXPECT_EQ(error_text(e), "cannot write " + file.string() + ": No such file or directory");
    }
}

TEST(WriteFlacDeathTest, ChannelShorterThanTheFirstIsAContractViolation) {
    // A short channel aborts with this message instead of throwing an `Error`.
    EXPECT_DEATH(encode_flac(44100, 24, Channels{{1, 2}, {1}}, {}, {}), "channel shorter than the first");
}

ProcessResult run(const char* program, std::vector<std::string> args) {
    return run_process(std::string("/usr/bin/") + program, std::move(args));
}

// The judges: flac verifies the stream and its MD5, metaflac lists the blocks, ffprobe states the
// true rate and ffmpeg decodes exactly the samples we encoded.
TEST(WriteFlac, RealToolsAcceptTheFile) {
    struct Case {
        std::uint32_t rate;
        std::size_t channels;
        std::uint64_t segment_blocks;
    };
    std::vector<Case> cases;
    // Five rates, two channel counts and two segmentings make 20 cases written to the same path.
    for (std::uint32_t rate : {88200u, 352800u, 655350u, 96001u, 44100u})
        for (std::size_t channels : {1u, 2u})
            for (std::uint64_t segment_blocks : {kFlacSegmentBlocks, std::uint64_t{1}}) cases.push_back({rate, channels, segment_blocks});
    TempDir dir;
    const auto file = dir / "judged.flac";
    const std::size_t frames = 4 * 4096 + 1234;
    for (const auto& c : cases) {
        const std::string name = std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channel(s), " +
                                 std::to_string(c.segment_blocks) + " block(s) per segment";
        SCOPED_TRACE(name);
        const auto channels = test_signal(c.channels, frames);
        const Bytes bytes = encode_flac(c.rate, 24, channels, test_tags(), test_pictures(), c.segment_blocks);
        {
            // Truncation keeps a longer earlier case from leaving bytes behind.
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }

        auto test = run("flac", {"-t", "-s", file.string()});
        EXPECT_TRUE(test.success()) << test.err;

        auto list = run("metaflac", {"--list", file.string()});
        ASSERT_TRUE(list.success()) << list.err;
        const std::vector<std::string> lines = {"minimum blocksize: 4096 samples", "maximum blocksize: 4096 samples",
              "sample_rate: " + std::to_string(c.rate) + " Hz", "channels: " + std::to_string(c.channels),
              "bits-per-sample: 24", "total samples: " + std::to_string(frames), std::string("vendor string: quillmere ") + quillmere_version,
              "comments: 4", "comment[0]: TITLE=Gr\xC3\xBC\xC3\x9F" "e", "comment[1]: ARTIST=Anna Berg",
              "comment[2]: ARTIST=Tom Reed", "comment[3]: TRACKNUMBER=3", "type: 3 (Cover (front))",
              "MIME type: image/png", "width: 640", "height: 480", "type: 4 (Cover (back))", "MIME type: image/jpeg"};
        for (const auto& line : lines) EXPECT_TRUE(contains(list.out, line)) << line;

        auto probe = run("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels", "-of",
                                     "default=nw=1", "-select_streams", "a", file.string()});
        ASSERT_TRUE(probe.success()) << probe.err;
        EXPECT_EQ(probe.out, "codec_name=flac\nsample_rate=" + std::to_string(c.rate) + "\nchannels=" +
                                 std::to_string(c.channels) + "\n");

        auto decoded = run("ffmpeg", {"-v", "error", "-i", file.string(), "-map", "0:a", "-f", "s32le", "-"});
        ASSERT_TRUE(decoded.success()) << decoded.err;
        // ffmpeg writes four bytes per sample for s32le.
        ASSERT_EQ(decoded.out.size(), frames * c.channels * 4);
        std::vector<std::int32_t> samples(frames * c.channels);
        std::memcpy(samples.data(), decoded.out.data(), decoded.out.size());
        std::size_t mismatches = 0;
        for (std::size_t n = 0; n < frames; ++n)
            for (std::size_t ch = 0; ch < c.channels; ++ch)
                mismatches += (samples[n * c.channels + ch] >> 8) != channels[ch][n];
        EXPECT_EQ(mismatches, 0u);
    }
}

TEST(WriteFlac, WritesTheFileThatEncodeFlacBuilds) {
    TempDir dir;
    // The umask is restored right after the write, so it applies only to this file. Permissions
    // 0640 equal 0666 masked by 027.
    const mode_t old_mask = ::umask(027);
    write_flac(dir / "new.flac", 44100, 24, test_signal(1, 10), {}, {});
    ::umask(old_mask);
    EXPECT_EQ(std::filesystem::status(dir / "new.flac").permissions(), std::filesystem::perms(0640));

    // An existing longer file is replaced entirely.
    const auto file = dir.write("out.flac", std::string(100000, 'x'));
    const auto channels = test_signal(2, 5000);
    write_flac(file, 88200, 24, channels, test_tags(), test_pictures());
    const Bytes expected = encode_flac(88200, 24, channels, test_tags(), test_pictures());
    const std::string written = testing::read_file(file);
    EXPECT_EQ(Bytes(written.begin(), written.end()), expected);
}

}  // namespace
}  // namespace quillmere
