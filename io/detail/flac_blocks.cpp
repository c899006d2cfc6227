#include "io/detail/flac_blocks.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/posix.h"
#include "common/text.h"
#include "io/detail/picture_rules.h"
#include "io/tag_keys.h"

namespace quillmere {

namespace {

std::uint32_t big_endian(const std::uint8_t* bytes, int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
    return value;
}

// One PICTURE block body (RFC 9639, 8.8): type, media type, description, width, height, colour
// depth, palette size, then the image. Nothing when the lengths do not fit or the picture is a
// link ("-->") instead of an image.
std::optional<Picture> parse_flac_picture(std::vector<std::uint8_t> block) {
    std::size_t at = 0;
    auto field = [&](std::uint32_t& value) {
        if (block.size() - at < 4) return false;
        value = big_endian(block.data() + at, 4);
        at += 4;
        return true;
    };
    auto text = [&](std::string& value) {
        std::uint32_t length;
        if (!field(length) || block.size() - at < length) return false;
        value = lossy_utf8(std::string_view(reinterpret_cast<const char*>(block.data() + at), length));
        at += length;
        return true;
    };
    std::uint32_t type, depth, colours, length;
    std::string mime, description;
    Picture picture;
    if (!field(type) || !text(mime) || !text(description) || !field(picture.width) || !field(picture.height) ||
        !field(depth) || !field(colours) || !field(length) || block.size() - at < length || mime == "-->")
        return std::nullopt;
    // The image is most of the block: keep the block's memory rather than copy it.
    block.erase(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(at));
    block.resize(length);
    picture.data = std::move(block);
    picture.mime = mime.empty() ? sniffed_mime(picture.data) : mime;
    picture.kind = picture_kind_of_type(type);
    return picture;
}

// One VORBIS_COMMENT block body (RFC 9639, 8.6; little-endian lengths): vendor string, then
// "KEY=value" entries.
void parse_vorbis_comments(const std::vector<std::uint8_t>& block, TagList& tags) {
    std::size_t at = 0;
    auto length = [&](std::uint32_t& value) {
        if (block.size() - at < 4) return false;
        value = block[at] | block[at + 1] << 8 | block[at + 2] << 16 | static_cast<std::uint32_t>(block[at + 3]) << 24;
        at += 4;
        return true;
    };
    std::uint32_t vendor, count;
    if (!length(vendor) || block.size() - at < vendor) return;
    at += vendor;
    if (!length(count)) return;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t size;
        if (!length(size) || block.size() - at < size) return;
        std::string_view comment(reinterpret_cast<const char*>(block.data() + at), size);
        at += size;
        size_t equals = comment.find('=');
        if (equals != std::string_view::npos)
            collect_tag(comment.substr(0, equals), comment.substr(equals + 1), TagLevel::File, tags);
    }
}

}  // namespace

void read_flac_blocks(int fd, TagList& tags, std::vector<Picture>& pictures) {
    constexpr std::uint8_t kVorbisCommentBlock = 4;
    constexpr std::uint8_t kPictureBlock = 6;
    std::uint8_t head[10];
    std::uint64_t offset = 0;
    // An ID3v2 tag in front (ID3v2.4 structure, 3.1) is skipped as the library skips it.
    if (read_at(fd, 0, head) && std::memcmp(head, "ID3", 3) == 0) {
        offset = 10 + ((head[6] & 0x7F) << 21 | (head[7] & 0x7F) << 14 | (head[8] & 0x7F) << 7 | (head[9] & 0x7F));
        if (head[5] & 0x10) offset += 10;  // footer
    }
    if (!read_at(fd, offset, std::span(head).first(4)) || std::memcmp(head, "fLaC", 4) != 0) return;
    offset += 4;
    bool last = false;
    while (!last && read_at(fd, offset, std::span(head).first(4))) {
        last = head[0] & 0x80;
        std::uint8_t type = head[0] & 0x7F;
        std::uint32_t length = big_endian(head + 1, 3);
        if (type == kVorbisCommentBlock || type == kPictureBlock) {
            std::vector<std::uint8_t> block(length);
            if (!read_at(fd, offset + 4, block)) return;
            if (type == kVorbisCommentBlock) parse_vorbis_comments(block, tags);
            else if (auto picture = parse_flac_picture(std::move(block))) pictures.push_back(std::move(*picture));
        }
        offset += 4 + length;
    }
}

}  // namespace quillmere
