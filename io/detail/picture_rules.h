// The rules that give an embedded picture its type number and media type when the file leaves
// them open, shared by the FFmpeg path and the FLAC metadata-block parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// ID3v2 / FLAC picture type 3.
constexpr std::uint32_t kFrontCover = 3;

// The picture type for a stored type number: "Other", the fish and numbers beyond the list say
// nothing useful about the picture, which is then taken as the front cover.
std::uint32_t picture_kind_of_type(std::uint32_t type);

// The picture type from the usage as FFmpeg names it ("Cover (back)"); a picture without a
// usage, or with one it does not list, is taken as the front cover, as by picture_kind_of_type.
std::uint32_t picture_kind_of_usage(std::optional<std::string_view> usage);

// For a picture that states no media type: PNG by its signature, else taken as JPEG.
std::string sniffed_mime(const std::vector<std::uint8_t>& data);

}  // namespace quillmere
