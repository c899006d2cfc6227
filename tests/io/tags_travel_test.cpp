// Tags and covers in what we write, read back by the real tools: ffprobe (the library most
// players build on) and mutagen (the tagging library most taggers build on), for DSF and WAV.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "io/dsf.h"
#include "io/wav.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tools.h"

namespace quillmere {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::tool;

// Every frame mutagen finds, one line each ("TXXX:LABEL=L"), sorted. mutagen reads ID3v2.3 as
// ID3v2.4, so TYER, TDAT and TIME come back joined as TDRC.
constexpr const char* kListFrames = R"(
import sys, mutagen
tags = mutagen.File(sys.argv[1]).tags
lines = []
for key, frame in tags.items():
    if key.startswith("APIC"):
        lines.append("APIC=%s type %d, %d bytes" % (frame.mime, frame.type, len(frame.data)))
    elif key.startswith(("COMM", "USLT")):
        lines.append("%s=%s" % (key, frame.text))
    else:
        lines.append("%s=%s" % (key, "|".join(str(t) for t in frame.text)))
print("\n".join(sorted(lines)))
)";

// Splits text at each newline and drops the terminators; text ending in a newline, as the tools
// print it, yields no empty last entry, an empty string yields no lines, and an empty line in the
// middle is kept.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end - at));
        // On the last line find gives npos, and npos - at makes substr take the rest; the break
        // stops before at would wrap around.
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

// Each test gets a fresh temporary directory, a cover made there by ffmpeg, and a tag list with a
// repeated ARTIST, a non-ASCII title and names that the expected frames show landing in TXXX.
class TagsTravel : public ::testing::Test {
protected:
    void SetUp() override {
        const auto cover = dir / "cover.jpg";
        // lavfi renders one red 16x8 frame, which ffmpeg writes as JPEG by the file extension; the
        // 16 and 8 given to the Picture below match it.
        tool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "color=c=red:s=16x8", "-frames:v", "1", cover.string()});
        const std::string bytes = read_file(cover);
        // Type 3 is the value the mutagen line expects back as the APIC type.
        picture = {"image/jpeg", {bytes.begin(), bytes.end()}, 3, 16, 8};
        for (auto [k, v] : std::initializer_list<std::pair<const char*, const char*>>{
                 {"TITLE", "Grüße"}, {"ARTIST", "Anna Berg"}, {"ARTIST", "Tom Reed"}, {"ALBUM", "Night Songs"},
                 {"TRACKNUMBER", "3"}, {"TRACKTOTAL", "12"}, {"DATE", "1999-04-01"}, {"COMMENT", "live"},
                 {"ISRC", "DEX129900001"}, {"LYRICS", "la la"}, {"COMPILATION", "1"},
                 {"MUSICBRAINZ_ALBUMID", "0b1c"}, {"LABEL", "Nacht"}})
            tags.push(k, v);
    }

    TempDir dir;
    TagList tags;
    Picture picture;
};

TEST_F(TagsTravel, FfprobeAndMutagenReadEveryTagAndTheCover) {
    const UnsetPcm silence(4800, 0);
    const std::vector<std::uint8_t> idle(4096, 0x69);
    const auto dsf = dir / "t.dsf";
    const auto wav = dir / "t.wav";
    // Eight samples per byte: 8 * 4096 = 32768 per channel, so the two channels of idle bytes are
    // exactly filled.
    write_dsf(dsf, 2822400, 8 * idle.size(), std::vector<std::vector<std::uint8_t>>(2, idle), tags, {&picture, 1});
    write_wav(wav, 48000, 24, std::vector<UnsetPcm>(2, silence), tags, {&picture, 1});
    // The script sorts its lines, so this list is in sorted order too; COMM shows brackets because
    // its text list is printed as is, while USLT text is a single string.
    const std::vector<std::string> expected_frames = {
        "APIC=image/jpeg type 3, " + std::to_string(picture.data.size()) + " bytes",
        "COMM::eng=['live']",
        "TALB=Night Songs",
        "TCMP=1",
        "TDRC=1999-04-01",
        "TIT2=Grüße",
        "TPE1=Anna Berg|Tom Reed",
        "TRCK=3/12",
        "TSRC=DEX129900001",
        "TXXX:LABEL=Nacht",
        "TXXX:MUSICBRAINZ_ALBUMID=0b1c",
        "USLT::eng=la la",
    };
    for (const auto& file : {dsf, wav}) {
        SCOPED_TRACE(file.filename().string());
        EXPECT_EQ(lines_of(tool("python3", {"-c", kListFrames, file.string()})), expected_frames);

        // Only the named stream fields and format tags are printed, one per line without section
        // wrappers; the cover appears as its own stream with the mjpeg codec and the attached_pic
        // disposition.
        const std::string probed =
            tool("ffprobe", {"-v", "error", "-show_entries",
                             "stream=codec_type,codec_name:stream_disposition=attached_pic:format_tags=title,artist,"
                             "album,track,date,comment,compilation,isrc",
                             "-of", "default=nw=1", file.string()});
        // Substring search, since the audio stream adds lines of its own and ffprobe chooses the
        // order.
        for (const char* line : {"TAG:title=Grüße", "TAG:artist=Anna Berg", "TAG:album=Night Songs", "TAG:track=3/12",
                                 "TAG:date=1999-04-01", "TAG:comment=live", "TAG:compilation=1", "codec_name=mjpeg",
                                 "DISPOSITION:attached_pic=1"})
            EXPECT_NE(probed.find(line), std::string::npos) << line << " in\n" << probed;
    }
    // The samples are still what a reader finds before the tag chunk.
    EXPECT_EQ(tool("soxi", {"-s", wav.string()}), "4800\n");
}

}  // namespace
}  // namespace quillmere
