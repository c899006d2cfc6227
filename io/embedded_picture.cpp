#include "io/embedded_picture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include "common/posix.h"
#include "common/text.h"
#include "io/dsf.h"
#include "io/read.h"

namespace quillmere {

namespace {

// ID3v2 (id3.org, "ID3 tag version 2.3.0" and "2.4.0 Main Structure"): a 10-byte tag header and
// frames of a 10-byte header each: 4-byte identifier, 4-byte size, 2 flag bytes.
constexpr std::size_t id3_header_bytes = 10;
constexpr std::size_t id3_frame_header_bytes = 10;
constexpr std::size_t smallest_dsf_tag_bytes = 20;
constexpr std::uint8_t front_cover = 3;

using Bytes = std::span<const std::uint8_t>;

std::uint32_t big_endian32(Bytes b) {
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | std::uint32_t{b[3]};
}

// Seven bits per byte, most significant first; a byte with its top bit set is not synchsafe.
std::optional<std::uint32_t> synchsafe32(Bytes b) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (b[i] & 0x80) return std::nullopt;
        value = value << 7 | b[i];
    }
    return value;
}

// Offset just past the terminator of the text starting at `from`: one zero byte, or for the
// UTF-16 encodings (1 and 2) a zero code unit, two zero bytes at an even distance.
std::optional<std::size_t> past_terminator(Bytes content, std::size_t from, bool utf16) {
    if (!utf16) {
        for (std::size_t i = from; i < content.size(); ++i)
            if (content[i] == 0) return i + 1;
        return std::nullopt;
    }
    for (std::size_t i = from; i + 1 < content.size(); i += 2)
        if (content[i] == 0 && content[i + 1] == 0) return i + 2;
    return std::nullopt;
}

// APIC content: encoding, media type up to a zero byte, picture type, description up to its
// terminator, then the image.
std::optional<Picture> apic_picture(Bytes content) {
    if (content.empty()) return std::nullopt;
    const bool utf16 = content[0] == 1 || content[0] == 2;
    auto after_mime = past_terminator(content, 1, false);
    if (!after_mime || *after_mime >= content.size()) return std::nullopt;
    const std::uint8_t kind = content[*after_mime];
    auto after_description = past_terminator(content, *after_mime + 1, utf16);
    if (!after_description) return std::nullopt;
    Bytes image = content.subspan(*after_description);
    auto type = image_type(image);
    if (!type) return std::nullopt;
    Picture picture;
    picture.mime = *type;
    picture.data.assign(image.begin(), image.end());
    picture.kind = kind;
    return picture;
}

}  // namespace

std::optional<Picture> id3v2_picture(Bytes tag) {
    if (tag.size() < id3_header_bytes || tag[0] != 'I' || tag[1] != 'D' || tag[2] != '3') return std::nullopt;
    const std::uint8_t major = tag[3];
    auto tag_size = synchsafe32(tag.subspan(6, 4));
    if (!tag_size || *tag_size > tag.size() - id3_header_bytes) return std::nullopt;
    const Bytes frames = tag.subspan(id3_header_bytes, *tag_size);
    std::size_t at = 0;
    while (frames.size() - at >= id3_frame_header_bytes) {
        if (frames[at] == 0) break;  // padding
        const Bytes header = frames.subspan(at, id3_frame_header_bytes);
        std::optional<std::uint32_t> size =
            major == 4 ? synchsafe32(header.subspan(4, 4)) : std::optional(big_endian32(header.subspan(4, 4)));
        at += id3_frame_header_bytes;
        if (!size || *size == 0 || *size > frames.size() - at) return std::nullopt;
        if (std::string_view(reinterpret_cast<const char*>(header.data()), 4) == "APIC")
            return apic_picture(frames.subspan(at, *size));
        at += *size;
    }
    return std::nullopt;
}

std::optional<Picture> dsf_picture(const std::filesystem::path& file) {
    const Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return std::nullopt;
    struct stat about {};
    if (::fstat(in.get(), &about) != 0 || !S_ISREG(about.st_mode)) return std::nullopt;
    const auto file_size = static_cast<std::uint64_t>(about.st_size);
    std::array<std::uint8_t, kDsfHeaderBytes> head{};
    if (!read_at(in.get(), 0, head)) return std::nullopt;
    const std::optional<DsfHeader> header = parse_dsf_header(head);
    if (!header) return std::nullopt;
    const std::uint64_t offset = header->metadata_offset;
    if (offset == 0 || offset >= file_size) return std::nullopt;
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(file_size - offset, max_cover_bytes));
    if (length < smallest_dsf_tag_bytes) return std::nullopt;
    std::vector<std::uint8_t> block(length);
    if (!read_at(in.get(), offset, block)) return std::nullopt;
    return id3v2_picture(block);
}

std::optional<Picture> embedded_picture(const std::filesystem::path& file) {
    if (ascii_lower(file.extension().string()) == ".dsf") return dsf_picture(file);
    std::vector<Picture> pictures;
    try {
        pictures = probe(file).pictures;
    } catch (const std::exception&) {
        return std::nullopt;  // not music, or damaged: no picture
    }
    std::stable_partition(pictures.begin(), pictures.end(), [](const Picture& p) { return p.kind == front_cover; });
    for (auto& picture : pictures) {
        if (auto type = image_type(picture.data)) {
            picture.mime = *type;
            return std::move(picture);
        }
    }
    return std::nullopt;
}

}  // namespace quillmere
