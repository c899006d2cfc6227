/*
 * Checks the DSF writer, the header reader and the ID3v2.3 tag builder against byte layouts
 * computed by hand. dsf_header gives the 92-byte header, read back field by field at fixed offsets
 * with le(). write_dsf lays out samples in 4096-byte blocks interleaved per channel, fills each
 * channel's last block with 0x69 and appends the tag that the header's pointer names. The tag
 * tests split id3v2_tag output with frames_of and compare each frame with content rebuilt by the
 * UTF-16 helpers. The last test runs ffprobe and ffmpeg on written files, so it needs them under
 * /usr/bin.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <string>

#include "common/error.h"
#include "common/process.h"
#include "io/dsf.h"
#include "io/id3.h"
#include "tests/support/temp_dir.h"

namespace quillmere {
namespace {

using testing::read_file;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Reads `size` bytes as little-endian, starting from the highest byte so that each shift moves
// earlier bytes up; bytes 01 02 with size 2 give 0x0201.
std::uint64_t le(std::string_view bytes, std::size_t at, int size) {
    std::uint64_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(bytes[at + i]);
    return v;
}

// Big-endian, as ID3v2.3 frame sizes are stored: a plain 32-bit count, not the 7-bit form of the
// tag header.
std::uint32_t be32(std::string_view bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(bytes[at + i]);
    return v;
}

std::string str(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Pushes entries in the given order, so a key given twice stays two entries, which the
// duplicate-key cases rely on.
TagList tag_list(std::initializer_list<std::pair<const char*, const char*>> entries) {
    TagList tags;
    for (auto [k, v] : entries) tags.push(k, v);
    return tags;
}

// UTF-16LE text frame content as the tag stores it: encoding 1 and the byte-order mark.
std::string utf16_content(std::u16string_view text) {
    // Encoding byte 1, then the byte-order mark FF FE, then each code unit low byte first: 'A'
    // becomes 41 00.
    std::string out = "\x01\xFF\xFE";
    for (char16_t u : text) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    }
    return out;
}

struct Frame {
    std::string id;
    std::string content;
};

// Splits an ID3v2.3 tag into its frames, checking the header on the way.
std::vector<Frame> frames_of(const std::string& tag) {
    std::vector<Frame> frames;
    // "ID3", major version 3, revision 0 and no header flags.
    EXPECT_EQ(tag.substr(0, 6), std::string("ID3\x03\x00\x00", 6));
    std::uint64_t size = 0;
    // The tag size is syncsafe, four bytes of seven bits each: bytes 00 00 02 01 give 2 * 128 + 1
    // = 257.
    for (int i = 6; i < 10; ++i) {
        EXPECT_LT(static_cast<std::uint8_t>(tag[i]), 0x80);
        size = size << 7 | static_cast<std::uint8_t>(tag[i]);
    }
    // The stated size leaves out the 10-byte tag header.
    EXPECT_EQ(size + 10, tag.size());
    // Each frame has a 10-byte header (4-byte id, 4-byte size, 2 flag bytes that must be zero);
    // the walk stops once no full header fits.
    for (std::size_t at = 10; at + 10 <= tag.size();) {
        const std::uint32_t length = be32(tag, at + 4);
        EXPECT_EQ(tag.substr(at + 8, 2), std::string("\0\0", 2));
        frames.push_back({tag.substr(at, 4), tag.substr(at + 10, length)});
        at += 10 + length;
    }
    return frames;
}

TEST(DsfHeader, TenSecondsOfStereoDsd64) {
    // 28,224,000 samples at 2,822,400 Hz is ten seconds: 3,528,000 bytes per channel fill 862
    // blocks of 4096, so the data is 862 * 4096 * 2 = 7,061,504 bytes, the data chunk 12 more, and
    // the file 92 more.
    const auto h = dsf_header(2822400, 28'224'000, 2, 0);
    const std::string b(h.begin(), h.end());
    struct Field {
        const char* name;
        std::size_t at;
        int size;
        std::uint64_t value;
    };
    // The DSD chunk is 28 bytes at 0, the fmt chunk 52 at 28 and the data chunk header 12 at 80,
    // so samples begin at 92; a tag pointer of 0 means no tag, and the channel type carries the
    // channel count.
    const Field fields[] = {
        {"DSD chunk size", 4, 8, 28},      {"file size", 12, 8, 7'061'596}, {"tag pointer", 20, 8, 0},
        {"fmt chunk size", 32, 8, 52},     {"format version", 40, 4, 1},    {"format id", 44, 4, 0},
        {"channel type", 48, 4, 2},        {"channel count", 52, 4, 2},     {"rate", 56, 4, 2822400},
        {"bits per sample", 60, 4, 1},     {"samples", 64, 8, 28'224'000},  {"block size", 72, 4, 4096},
        {"reserved", 76, 4, 0},            {"data chunk size", 84, 8, 7'061'516},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(le(b, f.at, f.size), f.value);
    }
    EXPECT_EQ(b.substr(0, 4), "DSD ");
    EXPECT_EQ(b.substr(28, 4), "fmt ");
    EXPECT_EQ(b.substr(80, 4), "data");

    // A 1000-byte tag adds to the file size only; the pointer sits right after the sample data and
    // the data chunk size is unchanged, so the tag lies outside that chunk.
    const auto tagged = dsf_header(2822400, 28'224'000, 2, 1000);
    const std::string t(tagged.begin(), tagged.end());
    EXPECT_EQ(le(t, 12, 8), 7'062'596u);
    EXPECT_EQ(le(t, 20, 8), 92u + 7'061'504u);
    EXPECT_EQ(le(t, 84, 8), 7'061'516u);
}

// The reader gives back what the writer stated, read from the files it wrote.
TEST(ReadDsfHeader, GivesBackWhatTheWriterStated) {
    TempDir dir;
    struct Case {
        const char* name;
        std::uint32_t rate;
        std::uint64_t samples;
        std::size_t channels;
        bool tagged;
    };
    const Case cases[] = {
        {"mono DSD64, no tag", 2'822'400, 9000, 1, false},
        {"stereo DSD128 with a tag", 5'644'800, 40'000, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each channel gets ceil(samples / 8) bytes: 9000 samples take 1125.
        const std::vector<Bytes> channels(c.channels, Bytes((c.samples + 7) / 8, 0x96));
        const fs::path file = dir / (std::string(c.name) + ".dsf");
        write_dsf(file, c.rate, c.samples, channels, c.tagged ? tag_list({{"TITLE", "Tone"}}) : TagList{}, {});
        const auto header = read_dsf_header(file);
        ASSERT_TRUE(header.has_value());
        // Per-channel bytes rounded up to whole 4096-byte blocks, times the channels: 40,000
        // stereo samples give 5000 bytes, hence 8192 * 2 = 16,384, and the tag starts at 92 +
        // 16,384.
        const std::uint64_t data = 4096 * (((c.samples + 7) / 8 + 4095) / 4096) * c.channels;
        EXPECT_EQ(header->file_bytes, fs::file_size(file));
        EXPECT_EQ(header->metadata_offset, c.tagged ? 92 + data : 0u);
        EXPECT_EQ(header->channel_type, c.channels);
        EXPECT_EQ(header->channel_count, c.channels);
        EXPECT_EQ(header->rate, c.rate);
        EXPECT_EQ(header->bits_per_sample, 1u);
        EXPECT_EQ(header->samples, c.samples);
        EXPECT_EQ(header->block_bytes, 4096u);
        // The data chunk size counts its own 12-byte header.
        EXPECT_EQ(header->data_bytes, 12 + data);
    }
    // An absent file gives an empty result, not an exception.
    EXPECT_FALSE(read_dsf_header(dir / "missing.dsf").has_value());
}

// Each damage of a good header, one at a time, is refused; the good one passes.
TEST(ParseDsfHeader, RefusesWhatIsNoDsfHeader) {
    const auto good = dsf_header(2'822'400, 28'224'000, 2, 0);
    ASSERT_TRUE(parse_dsf_header(good).has_value());
    struct Case {
        const char* name;
        std::size_t at;
        int size;
        std::uint64_t value;
    };
    // Each case overwrites `size` bytes at `at`; the sizes 27 and 53 show that chunk sizes must
    // match exactly, not merely be large enough.
    const Case cases[] = {
        {"DSD chunk id", 0, 1, 'X'},            {"DSD chunk size", 4, 8, 27},
        {"fmt chunk id", 28, 1, 'F'},            {"fmt chunk size", 32, 8, 53},
        {"format version", 40, 4, 2},            {"format id (DSD raw only)", 44, 4, 1},
        {"no channels", 52, 4, 0},               {"seven channels", 52, 4, 7},
        {"2 bits per sample", 60, 4, 2},         {"rate 0", 56, 4, 0},
        {"block size 0", 72, 4, 0},              {"data chunk id", 80, 1, 'D'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto damaged = good;
        // Stores the value low byte first, as the header's fields are kept.
        for (int i = 0; i < c.size; ++i) damaged[c.at + i] = static_cast<std::uint8_t>(c.value >> (8 * i));
        EXPECT_FALSE(parse_dsf_header(damaged).has_value());
    }
    // 91 bytes is one short of the 92-byte header.
    EXPECT_FALSE(parse_dsf_header(std::span(good).first(91)).has_value()) << "one byte short";
}

TEST(WriteDsf, TenSecondsOfStereoDsd64WithoutTags) {
    TempDir dir;
    // 3,528,000 bytes per channel carry exactly 28,224,000 one-bit samples.
    const std::vector<Bytes> channels(2, Bytes(3'528'000, 0x55));
    write_dsf(dir / "ten.dsf", 2822400, 28'224'000, channels, {}, {});
    const std::string b = read_file(dir / "ten.dsf");
    ASSERT_EQ(b.size(), 7'061'596u);
    const auto header = dsf_header(2822400, 28'224'000, 2, 0);
    EXPECT_EQ(b.substr(0, 92), std::string(header.begin(), header.end()));
    // The last of K = 862 blocks holds 3 528 000 - 861 * 4096 = 1344 bytes per channel.
    const std::size_t last = 92 + 861 * 8192;
    EXPECT_EQ(b.substr(last, 1344), std::string(1344, 0x55));
    // Channel 0's last block ends in 0x69 fill, and channel 1's last block follows it.
    EXPECT_EQ(b.substr(last + 1344, 4096 - 1344), std::string(4096 - 1344, 0x69));
    EXPECT_EQ(b.substr(last + 4096, 1344), std::string(1344, 0x55));
    EXPECT_EQ(b.substr(last + 4096 + 1344), std::string(4096 - 1344, 0x69));
}

TEST(WriteDsf, InterleavesBlocksPerChannelAndFillsTheLastWithIdleBytes) {
    struct Case {
        const char* name;
        std::uint64_t samples;
        std::size_t channels;
        std::size_t array_bytes;  // longer arrays are cut to ceil(samples / 8)
    };
    const Case cases[] = {
        {"12 samples mono", 12, 1, 2},
        {"12 samples stereo, arrays longer than needed", 12, 2, 10},
        {"two blocks and one byte, stereo", 2 * 4096 * 8 + 1, 2, 2 * 4096 + 1},
        {"exactly one block", 4096 * 8, 1, 4096},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> channels(c.channels, Bytes(c.array_bytes));
        for (std::size_t ch = 0; ch < c.channels; ++ch)
            for (std::size_t i = 0; i < c.array_bytes; ++i)
                channels[ch][i] = static_cast<std::uint8_t>(i * 7 + ch * 101 + 1);
        write_dsf(dir / "x.dsf", 2822400, c.samples, channels, {}, {});
        const std::string b = read_file(dir / "x.dsf");
        // 2 * 4096 * 8 + 1 samples use 8193 bytes and so three blocks; 12 samples use two bytes of
        // a single block.
        const std::size_t used = (c.samples + 7) / 8;
        const std::size_t blocks = (used + 4095) / 4096;
        ASSERT_EQ(b.size(), 92 + blocks * 4096 * c.channels);
        for (std::size_t k = 0; k < blocks; ++k)
            for (std::size_t ch = 0; ch < c.channels; ++ch) {
                std::string expected(4096, 0x69);
                // Bytes of the array beyond `used` are not written: the 10-byte arrays of the
                // second case still give 2 bytes and then fill.
                for (std::size_t i = 0; i < 4096 && k * 4096 + i < used; ++i)
                    expected[i] = static_cast<char>(channels[ch][k * 4096 + i]);
                // Block k of channel ch sits at 92 + (k * channels + ch) * 4096: the blocks of one
                // index follow one another channel by channel.
                EXPECT_EQ(b.substr(92 + (k * c.channels + ch) * 4096, 4096), expected) << "block " << k << " channel " << ch;
            }
    }
}

TEST(WriteDsf, RefusesBeforeTheFileExists) {
    struct Case {
        const char* name;
        std::uint64_t samples;
        std::vector<Bytes> channels;
        const char* message;
    };
    // 17 samples need ceil(17 / 8) = 3 bytes, so a 2-byte array in either position is too short.
    const Case cases[] = {
        {"three channels", 16, std::vector<Bytes>(3, Bytes(2)), "DSF output supports mono or stereo"},
        {"no channels", 16, {}, "DSF output supports mono or stereo"},
        {"no samples", 0, std::vector<Bytes>(2, Bytes(2)), "no DSD samples to write"},
        {"first channel short", 17, {Bytes(2), Bytes(3)}, "channel data shorter than sample count"},
        {"second channel short", 17, {Bytes(3), Bytes(2)}, "channel data shorter than sample count"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            write_dsf(dir / "refused.dsf", 2822400, c.samples, c.channels, tag_list({{"TITLE", "x"}}), {});
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(error_text(e), c.message);
        }
        // Every check runs before the file is created, so no file is left behind.
        EXPECT_FALSE(std::filesystem::exists(dir / "refused.dsf"));
    }
}

TEST(WriteDsf, CreatesWithMode0666UnderTheMaskAndTruncates) {
    TempDir dir;
    // Mask 027 turns the created mode 0666 into 0640; the old mask is put back at once so later
    // tests create files as usual.
    const mode_t old_mask = ::umask(027);
    write_dsf(dir / "new.dsf", 2822400, 8, std::vector<Bytes>{Bytes(1)}, {}, {});
    ::umask(old_mask);
    EXPECT_EQ(std::filesystem::status(dir / "new.dsf").permissions(), std::filesystem::perms(0640));

    // A longer existing file is cut to the new length: 8 samples make one byte, one mono block, 92
    // + 4096 bytes in all.
    const auto file = dir.write("old.dsf", std::string(10000, 'x'));
    write_dsf(file, 2822400, 8, std::vector<Bytes>{Bytes(1)}, {}, {});
    EXPECT_EQ(std::filesystem::file_size(file), 92u + 4096u);
}

TEST(WriteDsf, NamesTheFileItCannotCreate) {
    TempDir dir;
    try {
        write_dsf(dir / "missing" / "x.dsf", 2822400, 8, std::vector<Bytes>{Bytes(1)}, {}, {});
        ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
        // The message names the full path and adds the system's error text.
        EXPECT_EQ(error_text(e), "cannot create " + (dir / "missing" / "x.dsf").string() + ": No such file or directory");
    }
}

TEST(WriteDsf, AppendsTheTagAndPointsToIt) {
    TempDir dir;
    const auto tags = tag_list({{"TITLE", "Intro"}});
    const std::vector<Picture> pictures{{"image/png", {1, 2, 3}, 3, 0, 0}};
    // 12 samples stereo fit one block per channel, 8192 data bytes before the tag.
    write_dsf(dir / "t.dsf", 5644800, 12, std::vector<Bytes>(2, Bytes(2)), tags, pictures);
    const std::string b = read_file(dir / "t.dsf");
    const std::string tag = str(id3v2_tag(tags, pictures));
    ASSERT_EQ(b.size(), 92 + 8192 + tag.size());
    // The file size field covers the tag too, and the pointer is the offset just past the samples.
    EXPECT_EQ(le(b, 12, 8), b.size());
    EXPECT_EQ(le(b, 20, 8), 92u + 8192u);
    EXPECT_EQ(b.substr(92 + 8192), tag);
}

TEST(Id3Tag, TextFramesInFixedOrderAsUtf16) {
    // Keys are given out of frame order, with UTF-8 values of two- and four-byte sequences; the
    // lower-case "title" is a separate key and does not fill TIT2.
    const auto tags = tag_list({{"COPYRIGHT", "(c) 1999"}, {"TITLE", "Gr\xC3\xBC\xC3\x9F" "e"},
                                {"ARTIST", "A"}, {"ALBUM", "\xF0\x9D\x84\x9E clef"},
                                {"ALBUMARTIST", "AA"}, {"COMPOSER", "C"}, {"GENRE", "G"}, {"CONDUCTOR", "K"},
                                {"COMMENT", "not carried"}, {"title", "lower case is another key"}});
    const auto frames = frames_of(str(id3v2_tag(tags, {})));
    // The frames come in this fixed order whatever the order of the list.
    const std::vector<std::pair<std::string, std::u16string>> expected = {
        {"TIT2", u"Grüße"}, {"TPE1", u"A"}, {"TALB", u"\U0001D11E clef"}, {"TPE2", u"AA"},
        {"TCOM", u"C"},     {"TCON", u"G"}, {"TPE3", u"K"},               {"TCOP", u"(c) 1999"},
    };
    // The comment and the other key follow these (see EveryOtherTagTravels).
    ASSERT_EQ(frames.size(), expected.size() + 2);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(frames[i].id, expected[i].first);
        EXPECT_EQ(frames[i].content, utf16_content(expected[i].second));
    }
    // The clef is written as the surrogate pair D834 DD1E.
    EXPECT_EQ(frames[2].content.substr(3, 4), std::string("\x34\xD8\x1E\xDD", 4));
}

// TXXX content: encoding 1, the description with its terminator, then each value (a zero
// character between values).
std::string user_text_content(std::u16string_view description, std::vector<std::u16string_view> values) {
    // The description ends in two zero bytes; substr(1) drops only the encoding byte, so each
    // value keeps its own byte-order mark.
    std::string out = utf16_content(description) + std::string(2, '\0');
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += std::string(2, '\0');
        out += utf16_content(values[i]).substr(1);
    }
    return out;
}

// COMM and USLT content: encoding 1, language "eng", an empty description, the text.
std::string language_text_content(std::u16string_view text) {
    // After encoding 1 and "eng" comes an empty description (its byte-order mark and a zero
    // terminator), then the text with its own mark.
    return "\x01" "eng" + utf16_content(u"").substr(1) + std::string(2, '\0') + utf16_content(text).substr(1);
}

struct ExpectedFrame {
    const char* id;
    std::string content;
};

void expect_frames(const TagList& tags, const std::vector<ExpectedFrame>& expected) {
    const auto frames = frames_of(str(id3v2_tag(tags, {})));
    // Asserted first, so a short frame list stops the test before indexing past its end.
    ASSERT_EQ(frames.size(), expected.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(frames[i].id, expected[i].id);
        EXPECT_EQ(frames[i].content, expected[i].content);
    }
}

TEST(Id3Tag, TrackDiscAndDateRules) {
    struct Case {
        const char* name;
        TagList tags;
        std::vector<ExpectedFrame> frames;
    };
    const auto text = [](const char* id, std::u16string_view value) { return ExpectedFrame{id, utf16_content(value)}; };
    const auto whole_date = [](std::u16string_view value) {
        return ExpectedFrame{"TXXX", user_text_content(u"DATE", {value})};
    };
    // A total joins the number as "n/total" unless the number already has one; "1999-04-01" gives
    // TYER 1999 and TDAT 0104, day before month; whatever the frames cannot hold, such as seconds
    // or a month without a day, also goes whole into TXXX DATE; TYER takes four characters, not
    // four bytes.
    const Case cases[] = {
        {"track with total", tag_list({{"TRACKNUMBER", "3"}, {"TRACKTOTAL", "12"}}), {text("TRCK", u"3/12")}},
        {"track already with total", tag_list({{"TRACKNUMBER", "3/12"}, {"TRACKTOTAL", "12"}}), {text("TRCK", u"3/12")}},
        {"track without total", tag_list({{"TRACKNUMBER", "7"}}), {text("TRCK", u"7")}},
        {"total without track", tag_list({{"TRACKTOTAL", "12"}}), {{"TXXX", user_text_content(u"TRACKTOTAL", {u"12"})}}},
        {"disc with total", tag_list({{"DISCTOTAL", "2"}, {"DISCNUMBER", "1"}}), {text("TPOS", u"1/2")}},
        {"disc already with total", tag_list({{"DISCNUMBER", "1/3"}, {"DISCTOTAL", "2"}}), {text("TPOS", u"1/3")}},
        {"year", tag_list({{"DATE", "1999"}}), {text("TYER", u"1999")}},
        {"full date", tag_list({{"DATE", "1999-04-01"}}), {text("TYER", u"1999"), text("TDAT", u"0104")}},
        {"date and time", tag_list({{"DATE", "1999-04-01T10:20"}}),
         {text("TYER", u"1999"), text("TDAT", u"0104"), text("TIME", u"1020")}},
        {"seconds have no frame: the date travels whole as well", tag_list({{"DATE", "1999-04-01 10:20:30"}}),
         {text("TYER", u"1999"), text("TDAT", u"0104"), text("TIME", u"1020"), whole_date(u"1999-04-01 10:20:30")}},
        {"month without day", tag_list({{"DATE", "1999-04"}}), {text("TYER", u"1999"), whole_date(u"1999-04")}},
        {"short date", tag_list({{"DATE", "99"}}), {text("TYER", u"99")}},
        {"year counted in characters", tag_list({{"DATE", "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F" "x"}}),
         {text("TYER", u"äöüß"), whole_date(u"äöüßx")}},
        {"empty value", tag_list({{"DATE", ""}}), {text("TYER", u"")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_frames(c.tags, c.frames);
    }
}

// Every tag reaches the file: the ones players know a frame for in that frame, further values of
// such a key in the same frame after a zero character, and every other key as TXXX named by it,
// in the order of the list.
TEST(Id3Tag, EveryOtherTagTravels) {
    // TRCK takes one value, so the second TRACKNUMBER becomes a TXXX, while the second ARTIST and
    // COMMENT join the frame of the first.
    const auto tags = tag_list({{"MUSICBRAINZ_TRACKID", "mb-1"}, {"ARTIST", "A"}, {"COMMENT", "live"},
                                {"ARTIST", "B"}, {"ISRC", "DEX123"}, {"LYRICS", "la la\nla"}, {"COMPILATION", "1"},
                                {"TRACKNUMBER", "3"}, {"TRACKNUMBER", "4"}, {"COMMENT", "second"}, {"LABEL", "L"}});
    const std::string zero(2, '\0');
    expect_frames(tags, {
                            {"TPE1", utf16_content(u"A") + zero + utf16_content(u"B").substr(1)},
                            {"TRCK", utf16_content(u"3")},
                            {"COMM", language_text_content(u"live") + zero + utf16_content(u"second").substr(1)},
                            {"USLT", language_text_content(u"la la\nla")},
                            {"TSRC", utf16_content(u"DEX123")},
                            {"TCMP", utf16_content(u"1")},
                            {"TXXX", user_text_content(u"MUSICBRAINZ_TRACKID", {u"mb-1"})},
                            {"TXXX", user_text_content(u"TRACKNUMBER", {u"4"})},
                            {"TXXX", user_text_content(u"LABEL", {u"L"})},
                        });
}

TEST(Id3Tag, PictureFramesAfterTextFrames) {
    // The second picture's type 25 is out of the range a frame can state.
    const std::vector<Picture> pictures{{"image/jpeg", {0xFF, 0xD8, 0xFF, 0x00}, 3, 10, 10},
                                        {"image/png", {0x89, 'P'}, 25, 0, 0}};
    const auto frames = frames_of(str(id3v2_tag(tag_list({{"ALBUM", "X"}}), pictures)));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].id, "TALB");
    EXPECT_EQ(frames[1].id, "APIC");
    // 18 bytes: encoding 0, the ten-letter mime type and its zero, type 3, an empty description's
    // zero, then the four data bytes.
    EXPECT_EQ(frames[1].content, std::string("\0image/jpeg\0\x03\0\xFF\xD8\xFF\0", 18));
    EXPECT_EQ(frames[2].id, "APIC");
    EXPECT_EQ(frames[2].content, std::string("\0image/png\0\x14\0\x89P", 15));  // type 25 capped at 20
}

TEST(Id3Tag, NoFramesNoTag) { EXPECT_TRUE(id3v2_tag({}, {}).empty()); }

// The tag size field has 28 bits: a picture that would overflow it is left out, and what
// follows still fits.
TEST(Id3Tag, PictureBeyondTheSizeFieldIsLeftOut) {
    // The largest syncsafe size, 268,435,455; the frame adds 23 bytes to the picture data.
    constexpr std::size_t kMaxBody = (1u << 28) - 1;
    constexpr std::size_t kApicOverhead = 10 + 1 + 9 + 1 + 1 + 1;  // header, encoding, "image/png", 0, type, 0
    // With extra 0 the body fills the size field exactly; one byte more and the picture cannot
    // fit.
    for (std::size_t extra : {0u, 1u}) {
        SCOPED_TRACE(extra);
        std::vector<Picture> pictures{{"image/png", Bytes(kMaxBody - kApicOverhead + extra, 0xAB), 3, 0, 0}};
        const auto tag = id3v2_tag({}, pictures);
        if (extra == 0) {
            EXPECT_EQ(tag.size(), 10 + kMaxBody);
            EXPECT_EQ(std::vector<std::uint8_t>(tag.begin() + 6, tag.begin() + 10), (Bytes{0x7F, 0x7F, 0x7F, 0x7F}));
        } else {
            // Once the only picture is dropped there are no frames, and so no tag at all.
            EXPECT_TRUE(tag.empty());
        }
    }
    // The first picture alone overflows the field and is dropped; the second is still tried and
    // kept.
    const std::vector<Picture> pictures{{"image/png", Bytes(kMaxBody, 0), 3, 0, 0}, {"image/png", {1}, 4, 0, 0}};
    const auto frames = frames_of(str(id3v2_tag({}, pictures)));
    ASSERT_EQ(frames.size(), 1u);
    // 14 bytes: encoding, "image/png" and its zero, type 4, the description's zero, one data byte.
    EXPECT_EQ(frames[0].content, std::string("\0image/png\0\x04\0\x01", 14));
}

// A 2nd-order sigma-delta modulator: enough for a decoder to recover the tone.
Bytes modulate(double frequency, double rate, std::uint64_t samples) {
    // Two integrators add up the gap between input and fed-back output, and the sign of the second
    // picks the next bit.
    Bytes out((samples + 7) / 8);
    double v1 = 0, v2 = 0, y = 0;
    for (std::uint64_t n = 0; n < samples; ++n) {
        // An input level of 0.5 stays well inside the range the one-bit output can follow.
        const double x = 0.5 * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(n) / rate);
        v1 += x - y;
        v2 += v1 - y;
        y = v2 >= 0 ? 1 : -1;
        // A 1 bit is set at bit n % 8 of byte n / 8, least significant bit first.
        if (y > 0) out[n / 8] |= static_cast<std::uint8_t>(1u << (n % 8));
    }
    return out;
}

// Amplitude of the component at `frequency` in one channel of interleaved samples, skipping the
// decoder's start-up; the correlation spans whole periods of the test tones.
double tone_amplitude(const std::vector<float>& samples, std::size_t stride, std::size_t channel, double frequency,
                      double rate) {
    const std::size_t frames = samples.size() / stride;
    // The first tenth of the frames is skipped.
    const std::size_t start = frames / 10;
    // Whole periods rounded down to a multiple of ten: 70,561 frames at 352,800 Hz, less 7056
    // skipped, leave 63,505, or 180.003 periods of 1000 Hz; 180 periods are 63,504 frames.
    const auto length = static_cast<std::size_t>(std::floor((frames - start) * frequency / rate / 10) * 10 * rate / frequency);
    double re = 0, im = 0;
    for (std::size_t n = 0; n < length; ++n) {
        const double phase = 2 * std::numbers::pi * frequency * static_cast<double>(n) / rate;
        re += samples[(start + n) * stride + channel] * std::cos(phase);
        im += samples[(start + n) * stride + channel] * std::sin(phase);
    }
    // Over whole periods, twice the length of the correlation divided by the count is the
    // sinusoid's amplitude.
    return 2 * std::hypot(re, im) / static_cast<double>(length);
}

TEST(WriteDsf, FfprobeReadsTagsAndFfmpegDecodesTheTones) {
    struct Case {
        const char* name;
        std::uint32_t rate;
        std::vector<double> tones;  // Hz per channel
        std::uint64_t samples;
    };
    const Case cases[] = {
        {"stereo DSD64", 2822400, {1000, 3000}, 2822400 / 5 + 13},
        {"mono DSD128", 5644800, {2000}, 5644800 / 10},
    };
    TempDir dir;
    const auto tags = tag_list({{"TITLE", "So Late"}, {"ARTIST", "Anna Berg"}, {"ALBUM", "Night Songs"},
                                {"TRACKNUMBER", "3"}, {"TRACKTOTAL", "12"}, {"DATE", "1999-04-01"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> channels;
        for (double f : c.tones) channels.push_back(modulate(f, c.rate, c.samples));
        const auto file = dir / "tone.dsf";
        write_dsf(file, c.rate, c.samples, channels, tags, {});

        // Asks only for the stream fields and tags compared below, in plain key=value lines.
        auto probe = run_process("/usr/bin/ffprobe",
                                 {"-v", "error", "-show_entries",
                                  "stream=codec_name,sample_rate,channels:format_tags=title,artist,album,track,date",
                                  "-of", "default=nw=1", file.string()});
        ASSERT_TRUE(probe.success()) << probe.err;
        // The decoder states its rate as bytes per second per channel.
        EXPECT_EQ(probe.out, "codec_name=dsd_lsbf_planar\nsample_rate=" + std::to_string(c.rate / 8) +
                                 "\nchannels=" + std::to_string(c.tones.size()) + "\nTAG:title=So Late\nTAG:artist=Anna Berg\n"
                                 "TAG:album=Night Songs\nTAG:track=3/12\nTAG:date=1999-04-01\n");

        auto decoded = run_process("/usr/bin/ffmpeg", {"-v", "error", "-i", file.string(), "-f", "f32le", "-"});
        ASSERT_TRUE(decoded.success()) << decoded.err;
        // f32le output is four bytes per float; any part float at the end is dropped.
        std::vector<float> pcm(decoded.out.size() / 4);
        std::memcpy(pcm.data(), decoded.out.data(), pcm.size() * 4);
        // The decoder stops at the sample count of the header (in whole bytes), not at the padded
        // end of the data chunk.
        EXPECT_EQ(pcm.size(), c.samples / 8 * c.tones.size());
        // Each channel carries its own tone at the modulator's level of 0.5 and not the other one:
        // swapped channels or a wrong block interleaving mix the tones.
        for (std::size_t ch = 0; ch < c.tones.size(); ++ch) {
            SCOPED_TRACE("channel " + std::to_string(ch));
            // ffmpeg gives one value per byte of each channel, so the tone's rate is the DSD rate
            // divided by 8; 7000 Hz is in neither channel and must read near zero.
            EXPECT_NEAR(tone_amplitude(pcm, c.tones.size(), ch, c.tones[ch], c.rate / 8.0), 0.5, 0.05);
            EXPECT_LT(tone_amplitude(pcm, c.tones.size(), ch, 7000, c.rate / 8.0), 0.01);
            for (double other : c.tones) {
                if (other != c.tones[ch]) {
                    EXPECT_LT(tone_amplitude(pcm, c.tones.size(), ch, other, c.rate / 8.0), 0.01);
                }
            }
        }
    }
}

}  // namespace
}  // namespace quillmere
