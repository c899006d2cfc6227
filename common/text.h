// Text helpers: bytes become text only through lossy_utf8, so every invalid sequence turns into
// U+FFFD the same way everywhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

bool is_valid_utf8(std::string_view bytes);

// Replaces each maximal invalid subsequence by U+FFFD (the Unicode "substitution of maximal
// subparts" practice).
std::string lossy_utf8(std::string_view bytes);

// The code points of `bytes`, each maximal invalid subsequence as U+FFFD (as lossy_utf8 has it).
std::u32string code_points(std::string_view bytes);

// UTF-8 of code points (which must be scalar values).
std::string to_utf8(std::u32string_view code_points);

// A path as text, invalid sequences replaced.
std::string path_text(const std::filesystem::path& path);

// An unsigned decimal number: digits only, optionally after one "+". `fault` says why a text
// is none; a text with a character that is not a digit is InvalidDigit even when its digits
// alone would also be too large.
struct Decimal {
    enum class Fault { Empty, InvalidDigit, TooLarge };
    std::uint64_t value = 0;
    std::optional<Fault> fault;
};
Decimal read_decimal(std::string_view text);

// The number, or nothing when the text is none.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

// Removes white space (Unicode White_Space) from both ends.
std::string_view trim(std::string_view text);

// Lower-cases ASCII letters only; other bytes are kept.
std::string ascii_lower(std::string_view text);

// Lower-cases the letters of the European scripts that names in a music library use: ASCII,
// Latin-1 and Latin Extended-A (Ä, É, Ł, Š …), Greek and Cyrillic. Other characters, and bytes
// that are not UTF-8, are kept as they are. For searching and sorting names, not for display.
std::string lower_text(std::string_view text);

}  // namespace quillmere
