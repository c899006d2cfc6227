/*
 * UTF-8 helpers built around one validator, utf8_sequence, which measures the valid sequence at an
 * index or the maximal invalid subpart there. is_valid_utf8, lossy_utf8, code_points and trim walk
 * text with it. lossy_utf8 and code_points put one U+FFFD in place of each invalid subpart.
 * Lowercasing covers ASCII and two-byte code points, and a decimal reader detects overflow before
 * it happens.
 */
#include "common/text.h"

#include <cstdint>

namespace quillmere {

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 when it is invalid; `bad` receives how many
// bytes form the maximal invalid subpart (at least 1).
size_t utf8_sequence(std::string_view s, size_t i, size_t& bad) {
    auto byte = [&](size_t k) { return static_cast<std::uint8_t>(s[k]); };
    std::uint8_t b0 = byte(i);
    bad = 1;
    if (b0 < 0x80) return 1;
    size_t need;
    // lo and hi bound the second byte. E0 needs A0 or more to exclude overlong three-byte forms,
    // and ED allows at most 9F to exclude surrogates. F0 needs at least 90 against overlong
    // four-byte forms, and F4 allows at most 8F to stay within U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // C0, C1, F5..FF and a lone continuation byte 80..BF never start a valid sequence.
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        // A sequence cut off by the end of the text is invalid, and `bad` counts the bytes
        // accepted so far. Example: E2 82 at the end gives 0 with bad 2, so lossy_utf8 writes a
        // single U+FFFD for both bytes.
        if (i + k >= s.size()) return 0;
        std::uint8_t b = byte(i + k);
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
        bad = k + 1;
    }
    return need + 1;
}

// Decodes one valid sequence (as checked above) to its code point.
char32_t decode(std::string_view s, size_t i, size_t len) {
    auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<std::uint8_t>(s[i + k])); };
    switch (len) {
        case 1: return b(0);
        case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    size_t bad;
    for (size_t i = 0; i < bytes.size();) {
        size_t len = utf8_sequence(bytes, i, bad);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t bad;
    for (size_t i = 0; i < bytes.size();) {
        size_t len = utf8_sequence(bytes, i, bad);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::u32string code_points(std::string_view bytes) {
    std::u32string out;
    size_t bad;
    for (size_t i = 0; i < bytes.size();) {
        const size_t len = utf8_sequence(bytes, i, bad);
        if (len == 0) {
            out.push_back(U'\uFFFD');
            i += bad;
        } else {
            out.push_back(decode(bytes, i, len));
            i += len;
        }
    }
    return out;
}

std::string to_utf8(std::u32string_view code_points) {
    std::string out;
    for (char32_t c : code_points) {
        // Example: U+00E9 takes the second branch and becomes C3 A9.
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

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string_view trim(std::string_view text) {
    size_t begin = 0, end = text.size(), bad;
    while (begin < end) {
        size_t len = utf8_sequence(text, begin, bad);
        // Trimming stops at the first invalid byte, so invalid UTF-8 at the front is kept.
        if (len == 0 || !is_white_space(decode(text, begin, len))) break;
        begin += len;
    }
    while (end > begin) {
        // Step back to the start of the last character.
        size_t start = end - 1;
        while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        // Stepping back over at most three continuation bytes reaches a lead byte. If the sequence
        // found there does not end exactly at `end`, the tail is invalid and trimming stops.
        size_t len = utf8_sequence(text, start, bad);
        if (len != end - start || !is_white_space(decode(text, start, len))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

namespace {

// The small letter of a code point of two UTF-8 bytes (U+0080 .. U+07FF), or the code point itself.
char32_t lower_two_byte(char32_t c) {
    // Latin-1 capitals C0..DE (without D7, the multiplication sign), Greek capitals 391..3AB
    // (without the unassigned 3A2) and Cyrillic 410..42F lie 0x20 below their small letters.
    // Cyrillic 400..40F lie 0x50 below theirs.
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) || (c >= 0x410 && c <= 0x42F))
        return c + 0x20;
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    if (c == 0x178) return 0xFF;
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 0x25;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 0x3F;
    // Latin Extended-A pairs capital and small letter as neighbours; U+0130, U+0138, U+0149 and
    // U+017F have no partner of that kind.
    const bool even_capitals = (c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177);
    const bool odd_capitals = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    // Example: U+0100 is even and in range, so it becomes U+0101. U+0139 is odd in its range and
    // becomes U+013A.
    if ((even_capitals && c % 2 == 0) || (odd_capitals && c % 2 == 1)) return c + 1;
    return c;
}

}  // namespace

std::string lower_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead >= 'A' && lead <= 'Z') {
            out += static_cast<char>(lead - 'A' + 'a');
            continue;
        }
        // Only a lead byte C2..DF followed by a continuation byte is decoded. Three- and four-byte
        // sequences and invalid bytes are copied unchanged, one byte at a time.
        const bool two_bytes = lead >= 0xC2 && lead <= 0xDF && i + 1 < text.size() &&
                               (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80;
        if (!two_bytes) {
            out += static_cast<char>(lead);
            continue;
        }
        const char32_t c = lower_two_byte(char32_t(lead & 0x1F) << 6 | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
        // Every result of lower_two_byte stays within U+0080..U+07FF, so re-encoding it in two
        // bytes keeps the length. Example: U+00C4 (C3 84) becomes U+00E4 (C3 A4).
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
        ++i;
    }
    return out;
}

Decimal read_decimal(std::string_view text) {
    if (text.empty()) return {0, Decimal::Fault::Empty};
    // One leading plus is allowed. A minus, a space or a second sign counts as an invalid digit.
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return {0, Decimal::Fault::InvalidDigit};
    std::uint64_t value = 0;
    for (char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // value * 10 + digit overflows exactly when value exceeds (UINT64_MAX - digit) / 10, so
        // the test comes before the multiplication. Example: 18446744073709551615 is accepted,
        // while 18446744073709551616 gives TooLarge.
        if (value > (UINT64_MAX - digit) / 10) return {0, Decimal::Fault::TooLarge};
        value = value * 10 + digit;
    }
    return {value, std::nullopt};
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    const Decimal d = read_decimal(text);
    if (d.fault) return std::nullopt;
    return d.value;
}

}  // namespace quillmere
