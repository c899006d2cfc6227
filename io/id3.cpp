// Byte layout after the ID3v2.3.0 informal standard (id3.org): synchsafe tag size in the header,
// plain 32-bit big-endian frame sizes, no unsynchronisation, no extended header, no padding.
#include "io/id3.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "common/text.h"

namespace quillmere {

namespace {

constexpr std::size_t kHeaderBytes = 10;
constexpr std::size_t kFrameHeaderBytes = 10;
constexpr std::uint64_t kMaxTagBodyBytes = (std::uint64_t{1} << 28) - 1;  // synchsafe, 4 x 7 bits
constexpr std::uint8_t kEncodingLatin1 = 0;
constexpr std::uint8_t kEncodingUtf16 = 1;  // with byte-order mark
constexpr std::uint32_t kMaxPictureType = 20;
constexpr std::size_t kYearChars = 4;

// Code points of `text`; invalid UTF-8 becomes U+FFFD first.
std::u32string code_points(std::string_view text) {
    const std::string valid = lossy_utf8(text);
    std::u32string out;
    for (std::size_t i = 0; i < valid.size();) {
        const auto lead = static_cast<std::uint8_t>(valid[i]);
        const int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
        char32_t cp = extra == 0 ? lead : extra == 1 ? lead & 0x1F : extra == 2 ? lead & 0x0F : lead & 0x07;
        for (int k = 1; k <= extra; ++k) cp = cp << 6 | (static_cast<std::uint8_t>(valid[i + k]) & 0x3F);
        out.push_back(cp);
        i += 1 + extra;
    }
    return out;
}

std::string utf8(std::u32string_view cps) {
    std::string out;
    for (char32_t c : cps) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Encoding byte 1, byte-order mark FF FE, UTF-16LE with surrogate pairs, no terminator.
std::vector<std::uint8_t> text_content(std::string_view text) {
    std::vector<std::uint8_t> out{kEncodingUtf16, 0xFF, 0xFE};
    auto unit = [&](std::uint32_t u) {
        out.push_back(static_cast<std::uint8_t>(u));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    for (char32_t c : code_points(text)) {
        if (c < 0x10000) {
            unit(c);
        } else {
            const std::uint32_t v = c - 0x10000;
            unit(0xD800 | v >> 10);
            unit(0xDC00 | (v & 0x3FF));
        }
    }
    return out;
}

// "{number}/{total}" when a total exists and the number does not carry one already.
std::string with_total(const std::string& number, const std::optional<std::string>& total) {
    if (!total || number.find('/') != std::string::npos) return number;
    return number + "/" + *total;
}

std::string year_of(const std::string& date) {
    const auto cps = code_points(date);
    return utf8(std::u32string_view(cps).substr(0, kYearChars));
}

// Frames go straight into the tag buffer behind room for the 10-byte header, so a large picture
// is copied once.
class TagBuilder {
public:
    TagBuilder() : out_(kHeaderBytes) {}

    void text_frame(const char (&id)[5], std::string_view text) {
        const auto content = text_content(text);
        if (!begin_frame(id, content.size())) return;
        out_.insert(out_.end(), content.begin(), content.end());
    }

    // Encoding byte 0, media type, zero, picture type, empty description, image bytes.
    void picture_frame(const Picture& picture) {
        if (!begin_frame("APIC", 1 + picture.mime.size() + 1 + 1 + 1 + picture.data.size())) return;
        out_.push_back(kEncodingLatin1);
        out_.insert(out_.end(), picture.mime.begin(), picture.mime.end());
        out_.push_back(0);
        out_.push_back(static_cast<std::uint8_t>(std::min(picture.kind, kMaxPictureType)));
        out_.push_back(0);
        out_.insert(out_.end(), picture.data.begin(), picture.data.end());
    }

    std::vector<std::uint8_t> finish() && {
        const std::uint64_t body = out_.size() - kHeaderBytes;
        if (body == 0) return {};
        const std::uint8_t header[kHeaderBytes] = {'I', 'D', '3', 3, 0, 0,
                                                   static_cast<std::uint8_t>(body >> 21 & 0x7F),
                                                   static_cast<std::uint8_t>(body >> 14 & 0x7F),
                                                   static_cast<std::uint8_t>(body >> 7 & 0x7F),
                                                   static_cast<std::uint8_t>(body & 0x7F)};
        std::copy(header, header + kHeaderBytes, out_.begin());
        return std::move(out_);
    }

private:
    // Writes the frame header unless the frame would not fit the tag's size field.
    bool begin_frame(const char (&id)[5], std::uint64_t content_bytes) {
        if (out_.size() - kHeaderBytes + kFrameHeaderBytes + content_bytes > kMaxTagBodyBytes) return false;
        out_.reserve(out_.size() + kFrameHeaderBytes + content_bytes);
        out_.insert(out_.end(), id, id + 4);
        for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(content_bytes >> shift));
        out_.push_back(0);  // flags
        out_.push_back(0);
        return true;
    }

    std::vector<std::uint8_t> out_;
};

struct TextFrame {
    char id[5];
    const char* key;
};

constexpr TextFrame kPlainTextFrames[] = {
    {"TIT2", "TITLE"},    {"TPE1", "ARTIST"},    {"TALB", "ALBUM"},     {"TPE2", "ALBUMARTIST"},
    {"TCOM", "COMPOSER"}, {"TCON", "GENRE"},     {"TPE3", "CONDUCTOR"}, {"TCOP", "COPYRIGHT"},
};

}  // namespace

std::vector<std::uint8_t> id3v2_tag(const TagList& tags, std::span<const Picture> pictures) {
    TagBuilder tag;
    for (const auto& f : kPlainTextFrames)
        if (auto value = tags.get(f.key)) tag.text_frame(f.id, *value);
    if (auto track = tags.get("TRACKNUMBER")) tag.text_frame("TRCK", with_total(*track, tags.get("TRACKTOTAL")));
    if (auto disc = tags.get("DISCNUMBER")) tag.text_frame("TPOS", with_total(*disc, tags.get("DISCTOTAL")));
    if (auto date = tags.get("DATE")) tag.text_frame("TYER", year_of(*date));
    for (const auto& picture : pictures) tag.picture_frame(picture);
    return std::move(tag).finish();
}

}  // namespace quillmere
