// Text helpers: bytes become text only through lossy_utf8, so every invalid sequence turns into
// U+FFFD the same way everywhere.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quillmere {

bool is_valid_utf8(std::string_view bytes);

// Replaces each maximal invalid subsequence by U+FFFD (the Unicode "substitution of maximal
// subparts" practice).
std::string lossy_utf8(std::string_view bytes);

// A path as text, invalid sequences replaced.
std::string path_text(const std::filesystem::path& path);

// Removes white space (Unicode White_Space) from both ends.
std::string_view trim(std::string_view text);

// Lower-cases ASCII letters only; other bytes are kept.
std::string ascii_lower(std::string_view text);

// Lower-cases the letters of the European scripts that names in a music library use: ASCII,
// Latin-1 and Latin Extended-A (Ä, É, Ł, Š …), Greek and Cyrillic. Other characters, and bytes
// that are not UTF-8, are kept as they are. For searching and sorting names, not for display.
std::string lower_text(std::string_view text);

}  // namespace quillmere
