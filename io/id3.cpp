// Byte layout after the ID3v2.3.0 informal standard (id3.org): synchsafe tag size in the header,
// plain 32-bit big-endian frame sizes, no unsynchronisation, no extended header, no padding.
#include "io/id3.h"

#include <algorithm>
#include <optional>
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
// COMM and USLT name the language of their text; ours does not know it and says English, the
// language the common players look for first.
constexpr std::string_view kLanguage = "eng";

// Byte-order mark FF FE and the text in UTF-16LE with surrogate pairs, no terminator.
void append_utf16(std::vector<std::uint8_t>& out, std::string_view text) {
    out.push_back(0xFF);
    out.push_back(0xFE);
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
}

void append_utf16_terminator(std::vector<std::uint8_t>& out) {
    out.push_back(0);
    out.push_back(0);
}

// Encoding byte 1, then each value as append_utf16 writes it, with a zero character between
// values. One value is the plain ID3v2.3 text frame; further values follow it the way ID3v2.4
// separates them, which taggers read as more values and older readers skip (they stop at the
// zero), so a second artist neither replaces the first nor gets lost.
std::vector<std::uint8_t> text_content(const std::vector<std::string>& values) {
    std::vector<std::uint8_t> out{kEncodingUtf16};
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) append_utf16_terminator(out);
        append_utf16(out, values[i]);
    }
    return out;
}

std::vector<std::uint8_t> text_content(std::string_view text) {
    return text_content(std::vector<std::string>{std::string(text)});
}

// TXXX: encoding 1, the description terminated, then the values as text_content writes them.
std::vector<std::uint8_t> user_text_content(std::string_view description, const std::vector<std::string>& values) {
    std::vector<std::uint8_t> out{kEncodingUtf16};
    append_utf16(out, description);
    append_utf16_terminator(out);
    const auto text = text_content(values);
    out.insert(out.end(), text.begin() + 1, text.end());
    return out;
}

// COMM and USLT: encoding 1, language, an empty description (terminated), then the values as
// text_content writes them.
std::vector<std::uint8_t> language_text_content(const std::vector<std::string>& values) {
    std::vector<std::uint8_t> out{kEncodingUtf16};
    for (char c : kLanguage) out.push_back(static_cast<std::uint8_t>(c));
    append_utf16(out, "");
    append_utf16_terminator(out);
    const auto text = text_content(values);
    out.insert(out.end(), text.begin() + 1, text.end());
    return out;
}

// "{number}/{total}" when a total exists and the number does not carry one already.
std::string with_total(const std::string& number, const std::optional<std::string>& total) {
    if (!total || number.find('/') != std::string::npos) return number;
    return number + "/" + *total;
}

std::string year_of(const std::string& date) {
    const auto cps = code_points(date);
    return to_utf8(std::u32string_view(cps).substr(0, kYearChars));
}

// Frames go straight into the tag buffer behind room for the 10-byte header, so a large picture
// is copied once.
class TagBuilder {
public:
    TagBuilder() : out_(kHeaderBytes) {}

    void text_frame(const char (&id)[5], std::string_view text) { frame(id, text_content(text)); }
    void text_frame(const char (&id)[5], const std::vector<std::string>& values) { frame(id, text_content(values)); }

    void frame(const char (&id)[5], const std::vector<std::uint8_t>& content) {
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

// Text frames of their own for tags that the first set leaves out.
constexpr TextFrame kMoreTextFrames[] = {{"TSRC", "ISRC"}, {"TCMP", "COMPILATION"}};

bool is_digits(std::u32string_view text) {
    return std::all_of(text.begin(), text.end(), [](char32_t c) { return c >= '0' && c <= '9'; });
}

// The parts of a date that ID3v2.3 has frames for: TDAT "DDMM" and TIME "HHMM" beside TYER.
// `whole` is true when the three frames hold all of the date (up to four characters, which TYER
// takes as they are, "1999-04-01", or "1999-04-01T10:20" or with a space before the time);
// anything else also travels as TXXX.
struct DateParts {
    std::string ddmm, hhmm;
    bool whole = false;
};

DateParts date_parts(const std::string& date) {
    const std::u32string d = code_points(date);
    const std::u32string_view v(d);
    DateParts parts;
    if (v.size() <= kYearChars) {
        parts.whole = true;  // TYER holds all of it
        return parts;
    }
    const bool has_day = v.size() >= 10 && v[4] == '-' && v[7] == '-' && is_digits(v.substr(0, 4)) &&
                         is_digits(v.substr(5, 2)) && is_digits(v.substr(8, 2));
    if (!has_day) return parts;
    parts.ddmm = to_utf8(v.substr(8, 2)) + to_utf8(v.substr(5, 2));
    if (v.size() == 10) {
        parts.whole = true;
        return parts;
    }
    const bool has_time = v.size() >= 16 && (v[10] == 'T' || v[10] == ' ') && v[13] == ':' &&
                          is_digits(v.substr(11, 2)) && is_digits(v.substr(14, 2));
    if (!has_time) return parts;
    parts.hhmm = to_utf8(v.substr(11, 2)) + to_utf8(v.substr(14, 2));
    parts.whole = v.size() == 16;
    return parts;
}

// Marks the entries that a frame of its own carries; the rest go to TXXX.
class Consumed {
public:
    explicit Consumed(const TagList& tags) : tags_(tags), taken_(tags.size(), false) {}

    std::optional<std::string> take(std::string_view key) {
        const auto& entries = tags_.entries();
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i].first == key) {
                taken_[i] = true;
                return entries[i].second;
            }
        return std::nullopt;
    }
    std::optional<std::string> peek(std::string_view key) const { return tags_.get(key); }

    // Every value of `key`, in order; empty when there is none.
    std::vector<std::string> take_all(std::string_view key) {
        std::vector<std::string> values;
        const auto& entries = tags_.entries();
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i].first == key) {
                taken_[i] = true;
                values.push_back(entries[i].second);
            }
        return values;
    }

    // The entries no frame took, grouped by key in the order each key first appears.
    std::vector<std::pair<std::string, std::vector<std::string>>> rest() const {
        std::vector<std::pair<std::string, std::vector<std::string>>> out;
        const auto& entries = tags_.entries();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (taken_[i]) continue;
            auto it = std::find_if(out.begin(), out.end(), [&](const auto& g) { return g.first == entries[i].first; });
            if (it == out.end()) it = out.insert(out.end(), {entries[i].first, {}});
            it->second.push_back(entries[i].second);
        }
        return out;
    }

private:
    const TagList& tags_;
    std::vector<bool> taken_;
};

}  // namespace

std::vector<std::uint8_t> id3v2_tag(const TagList& tags, std::span<const Picture> pictures) {
    TagBuilder tag;
    Consumed entries(tags);
    for (const auto& f : kPlainTextFrames)
        if (auto values = entries.take_all(f.key); !values.empty()) tag.text_frame(f.id, values);
    if (auto track = entries.take("TRACKNUMBER")) tag.text_frame("TRCK", with_total(*track, entries.take("TRACKTOTAL")));
    if (auto disc = entries.take("DISCNUMBER")) tag.text_frame("TPOS", with_total(*disc, entries.take("DISCTOTAL")));
    if (auto date = entries.peek("DATE")) {
        tag.text_frame("TYER", year_of(*date));
        const DateParts parts = date_parts(*date);
        if (!parts.ddmm.empty()) tag.text_frame("TDAT", parts.ddmm);
        if (!parts.hhmm.empty()) tag.text_frame("TIME", parts.hhmm);
        if (parts.whole) entries.take("DATE");
    }
    if (auto comments = entries.take_all("COMMENT"); !comments.empty()) tag.frame("COMM", language_text_content(comments));
    if (auto lyrics = entries.take_all("LYRICS"); !lyrics.empty()) tag.frame("USLT", language_text_content(lyrics));
    for (const auto& f : kMoreTextFrames)
        if (auto values = entries.take_all(f.key); !values.empty()) tag.text_frame(f.id, values);
    for (const auto& [key, values] : entries.rest()) tag.frame("TXXX", user_text_content(key, values));
    for (const auto& picture : pictures) tag.picture_frame(picture);
    return std::move(tag).finish();
}

}  // namespace quillmere
