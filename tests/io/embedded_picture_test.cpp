// Embedded pictures for covers: the ID3v2 picture reader over tags made by hand (whole, cut short,
// lying about their sizes), DSF files made by our writer, and FLAC files made by metaflac.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "io/dsf.h"
#include "io/embedded_picture.h"
#include "io/id3.h"
#include "tests/support/sources.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tools.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::make_source;
using testing::read_file;
using testing::SourceRecipe;
using testing::TempDir;
using testing::tool;
using Bytes = std::vector<std::uint8_t>;

// Minimal image payloads. The tests compare returned data with these byte for byte, and the GIF
// payload is expected to give no picture at all.
const Bytes jpeg_bytes{0xFF, 0xD8, 0xFF, 0xE0, 'j', 'p', 'e', 'g'};
const Bytes png_bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 'p'};
const Bytes gif_bytes{'G', 'I', 'F', '8', '9', 'a', 1, 2};

// Copies the characters of `text` with no terminating zero, so frame ids, media types and fake
// tags have their exact length.
Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// Four big-endian bytes. In synchsafe form each byte keeps only 7 bits, so bit 7 is always clear.
// Example: 0x80 gives 00 00 01 00 synchsafe but 00 00 00 80 plain.
Bytes size_bytes(std::uint32_t size, bool synchsafe) {
    if (synchsafe)
        return {std::uint8_t(size >> 21 & 0x7F), std::uint8_t(size >> 14 & 0x7F), std::uint8_t(size >> 7 & 0x7F),
                std::uint8_t(size & 0x7F)};
    return {std::uint8_t(size >> 24), std::uint8_t(size >> 16), std::uint8_t(size >> 8), std::uint8_t(size)};
}

// A frame whose header states `stated` as its size (by default the true one).
Bytes frame(std::string_view id, const Bytes& content, int major = 3, std::optional<std::uint32_t> stated = {}) {
    Bytes f = bytes_of(id);
    // Only major version 4 gets a synchsafe frame size; lower versions get a plain 32-bit size.
    append(f, size_bytes(stated.value_or(static_cast<std::uint32_t>(content.size())), major == 4));
    // Two zero flag bytes complete the ten-byte frame header.
    append(f, {0, 0});
    append(f, content);
    return f;
}

// The stated media type is always "image/jpeg", yet the PNG cases expect "image/png", so the
// reported type follows the image bytes. The caller passes `description` with its own terminator,
// so tests can omit it or make it UTF-16.
Bytes apic(std::uint8_t encoding, const Bytes& description, const Bytes& image, std::uint8_t kind = 3) {
    Bytes c{encoding};
    append(c, bytes_of("image/jpeg"));
    c.push_back(0);
    c.push_back(kind);
    append(c, description);
    append(c, image);
    return c;
}

// The tag header in front of `frames`, stating `stated` (by default the true size).
Bytes tag(const Bytes& frames, int major = 3, std::optional<std::uint32_t> stated = {}) {
    Bytes t = bytes_of("ID3");
    append(t, {std::uint8_t(major), 0, 0});
    // The tag size is written synchsafe whatever `major` is.
    append(t, size_bytes(stated.value_or(static_cast<std::uint32_t>(frames.size())), true));
    append(t, frames);
    return t;
}

// A Latin-1 title frame, used to put a frame that is not a picture in front of the APIC.
Bytes text_frame() { return frame("TIT2", {0, 'T', 'i', 't', 'l', 'e'}); }

TEST(Id3v2Picture, FindsTheFirstPictureOrNothing) {
    const Bytes latin_apic = frame("APIC", apic(0, {'d', 0}, jpeg_bytes));
    Bytes after_text = text_frame();
    append(after_text, latin_apic);
    // Sixteen zero bytes after the title frame put the APIC behind what the reader must take as
    // padding.
    Bytes padded = text_frame();
    append(padded, Bytes(16, 0));
    append(padded, latin_apic);
    // A kind-4 PNG picture before the kind-3 JPEG one.
    Bytes two = frame("APIC", apic(0, {0}, png_bytes, 4));
    append(two, latin_apic);
    // The header states 0 though the frame is followed by a real APIC.
    Bytes size_zero = frame("TIT2", {}, 3, 0);
    append(size_zero, latin_apic);
    // States 100 bytes while the tag ends well before that.
    Bytes past_tag = frame("TIT2", {0, 'x'}, 3, 100);
    append(past_tag, latin_apic);
    // Only six bytes of a ten-byte frame header end the tag.
    Bytes cut_header = text_frame();
    append(cut_header, {'A', 'P', 'I', 'C', 0, 0});

    struct Case {
        const char* name;
        Bytes tag;
        std::optional<Bytes> image;
        const char* type;
    };
    const Case cases[] = {
        {"a picture after a text frame", tag(after_text), jpeg_bytes, "image/jpeg"},
        {"ID3v2.4 with synchsafe frame sizes", tag(frame("APIC", apic(3, {'d', 0}, png_bytes), 4), 4), png_bytes,
         "image/png"},
        // The description "d" in UTF-16 with its byte-order mark; its code units hold zero bytes
        // that are not the terminator.
        {"a UTF-16 description", tag(frame("APIC", apic(1, {0xFF, 0xFE, 'd', 0, 0, 0}, jpeg_bytes))), jpeg_bytes,
         "image/jpeg"},
        {"the first APIC frame counts, whatever its type", tag(two), png_bytes, "image/png"},
        {"a GIF is no cover", tag(frame("APIC", apic(0, {0}, gif_bytes))), std::nullopt, ""},
        {"padding ends the walk", tag(padded), std::nullopt, ""},
        {"a frame of size zero", tag(size_zero), std::nullopt, ""},
        {"a frame running past the tag", tag(past_tag), std::nullopt, ""},
        {"a frame cut inside its header", tag(cut_header), std::nullopt, ""},
        {"a tag claiming more than there is", tag(latin_apic, 3, 5000), std::nullopt, ""},
        {"a size that is not synchsafe", tag(latin_apic, 3, 0x80), std::nullopt, ""},
        {"a media type without its end", tag(frame("APIC", {0, 'i', 'm', 'a', 'g', 'e'})), std::nullopt, ""},
        {"no ID3 at all", bytes_of("TAG and more bytes than a header"), std::nullopt, ""},
        {"nothing", {}, std::nullopt, ""},
    };
    // Presence is asserted first, so data and type are compared only when both sides have a
    // picture.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto picture = id3v2_picture(c.tag);
        ASSERT_EQ(picture.has_value(), c.image.has_value());
        if (!picture) continue;
        EXPECT_EQ(picture->data, *c.image);
        EXPECT_EQ(picture->mime, c.type);
    }
}

// Every cut of a good tag is read without reaching past its end (the sanitizer build checks the
// reads); only the whole tag gives the picture.
TEST(Id3v2Picture, EveryTruncationGivesNothing) {
    // The APIC has a UTF-16 description that is only its byte-order mark and a two-byte
    // terminator. Every prefix, from empty to one byte short, must give nothing.
    Bytes frames = text_frame();
    append(frames, frame("APIC", apic(1, {0xFF, 0xFE, 0, 0}, jpeg_bytes)));
    const Bytes whole = tag(frames);
    ASSERT_TRUE(id3v2_picture(whole));
    for (std::size_t length = 0; length < whole.size(); ++length) {
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_FALSE(id3v2_picture(cut)) << "cut to " << length << " bytes";
    }
}

class DsfPicture : public ::testing::Test {
protected:
    // A mono DSD64 file of 4096 samples with `pictures`, as the service writes it.
    fs::path write(const char* name, const std::vector<Picture>& pictures) {
        // One channel of 512 bytes, that is 4096 one-bit samples.
        const std::vector<Bytes> channel(1, Bytes(512, 0x55));
        TagList tags;
        tags.push("TITLE", "Song");
        write_dsf(dir / name, 2822400, 4096, channel, tags, pictures);
        return dir / name;
    }
    // Rewrites `file` byte by byte from `at` on.
    static void patch(const fs::path& file, std::size_t at, const Bytes& bytes) {
        std::string content = read_file(file);
        content.replace(at, bytes.size(), std::string(bytes.begin(), bytes.end()));
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    }
    // The 64-bit little-endian field at byte 20 of the file, the one the damage cases patch. Bytes
    // are read from the highest address down.
    static std::uint64_t metadata_offset(const fs::path& file) {
        const std::string b = read_file(file);
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(b[20 + static_cast<std::size_t>(i)]);
        return v;
    }
    TempDir dir;
};

TEST_F(DsfPicture, ReadsThePictureOurWriterStored) {
    Picture back{"image/png", png_bytes, 4, 0, 0};
    Picture front{"image/jpeg", jpeg_bytes, 3, 0, 0};
    // The back cover is stored first. The DSF reader still returns it, unlike the FLAC path below,
    // which prefers the front cover.
    const auto file = write("a.dsf", {back, front});
    auto picture = dsf_picture(file);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->data, png_bytes) << "the first APIC frame is used";
    EXPECT_EQ(picture->mime, "image/png");
    // `embedded_picture` gives the same result as `dsf_picture` for a DSF file.
    EXPECT_EQ(embedded_picture(file)->data, png_bytes);
    EXPECT_FALSE(dsf_picture(write("none.dsf", {})));
}

TEST_F(DsfPicture, DamagedFilesHaveNoPicture) {
    const Picture front{"image/jpeg", jpeg_bytes, 3, 0, 0};
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
    };
    // Offset + 5 leaves less than a ten-byte tag header. Offset + 14 is the size field of the
    // first frame after the tag header and its four-byte id. Cutting the file to 27 bytes cuts the
    // eight-byte offset field at 20.
    const Case cases[] = {
        {"cut inside the tag",
         [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) - 4); }},
        {"cut before the tag", [](const fs::path& f) { fs::resize_file(f, metadata_offset(f) + 5); }},
        {"metadata offset 0", [](const fs::path& f) { patch(f, 20, Bytes(8, 0)); }},
        {"metadata offset past the end", [](const fs::path& f) { patch(f, 20, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}); }},
        {"metadata offset into the samples", [](const fs::path& f) { patch(f, 20, {100, 0, 0, 0, 0, 0, 0, 0}); }},
        {"a frame size far past the tag",
         [](const fs::path& f) { patch(f, metadata_offset(f) + 14, {0x7F, 0xFF, 0xFF, 0xFF}); }},
        {"no DSD chunk", [](const fs::path& f) { patch(f, 0, bytes_of("RIFF")); }},
        {"shorter than a DSD chunk", [](const fs::path& f) { fs::resize_file(f, 27); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages a fresh file that is first shown to hold a picture, so only the damage
        // can explain a missing result.
        const auto file = write("damaged.dsf", {front});
        ASSERT_TRUE(dsf_picture(file));
        c.damage(file);
        EXPECT_FALSE(dsf_picture(file));
    }
}

TEST(EmbeddedPicture, FrontCoverFirstAndOnlyJpegOrPng) {
    TempDir dir;
    for (const char* colour : {"red", "blue"})
        tool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", std::string("color=c=") + colour + ":s=16x16", "-frames:v",
                        "1", (dir / (std::string(colour) + ".jpg")).string()});
    tool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "color=c=green:s=16x16", "-frames:v", "1",
                    (dir / "green.gif").string()});
    const fs::path flac = make_source(dir.path(), SourceRecipe("01.flac").seconds(0.1));
    // A back cover and a GIF stated as the front cover come first in the file.
    tool("metaflac", {"--import-picture-from=4||||" + (dir / "red.jpg").string(),
                      "--import-picture-from=3|image/jpeg||16x16x24|" + (dir / "green.gif").string(),
                      "--import-picture-from=3||||" + (dir / "blue.jpg").string(), flac.string()});
    auto picture = embedded_picture(flac);
    ASSERT_TRUE(picture);
    EXPECT_EQ(std::string(picture->data.begin(), picture->data.end()), read_file(dir / "blue.jpg"));
    EXPECT_EQ(picture->mime, "image/jpeg");
    EXPECT_FALSE(embedded_picture(dir / "red.jpg")) << "not a music file";
    // Neither a file that is not music nor a missing path throws; both give no picture.
    EXPECT_FALSE(embedded_picture(dir / "missing.flac"));
}

}  // namespace
}  // namespace quillmere
