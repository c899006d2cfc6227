// The picture a music file carries inside it, for the page's covers. DSF files are read here
// directly (their ID3v2 tag sits at the end of the file); every other format goes through probe().
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "io/image.h"
#include "io/tags.h"

namespace quillmere {

// The largest picture or metadata block read for a cover, in bytes; anything larger is not used.
inline constexpr std::size_t max_cover_bytes = 16'777'216;

// The first APIC frame of an ID3v2 tag (header included) when its picture is a JPEG or PNG.
// Frame sizes come from the file and are never trusted: a frame or tag that claims more bytes
// than there are, or a frame of size zero, ends the walk with nothing.
std::optional<Picture> id3v2_picture(std::span<const std::uint8_t> tag);

// The picture in the ID3v2 tag that the metadata offset of a DSF file points to.
std::optional<Picture> dsf_picture(const std::filesystem::path& file);

// The embedded picture of any music file: DSF through its tag, the rest through probe(), front
// covers first. Nothing when there is none, it is not a JPEG or PNG, or the file cannot be read.
std::optional<Picture> embedded_picture(const std::filesystem::path& file);

}  // namespace quillmere
