/*
 * Checks the text helpers on fixed cases. These cover UTF-8 decoding to code points and back, and
 * the lossy repair that puts one U+FFFD per maximal invalid subpart. They also cover strict
 * decimal reading with its fault kinds, trimming of Unicode white space, and per-character
 * lowercasing of letters that have a simple partner.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "common/text.h"

namespace quillmere {
namespace {

// Decoding and encoding agree with lossy_utf8: every maximal invalid subpart is one U+FFFD, and
// the code points of any text come back as its lossy form.
TEST(Text, CodePointsRoundTripThroughLossyUtf8) {
    struct Case {
        const char* name;
        std::string in;
        std::u32string points;
    };
    // E2 82 is a valid start cut short, so it becomes one replacement. ED A0 80 becomes three,
    // because ED allows only 80 to 9F next, so the two leftover bytes each stand alone.
    const Case cases[] = {
        {"ASCII", "ab", U"ab"},
        {"two to four bytes", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x8E\xB5", U"\u00E4\u20AC\U0001F3B5"},
        {"a stray continuation byte", "a\x80" "b", U"a\uFFFDb"},
        {"a truncated sequence is one replacement", "\xE2\x82z", U"\uFFFDz"},
        {"a surrogate is invalid", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
        {"empty", "", U""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(code_points(c.in), c.points);
        // Re-encoding the decoded points equals the lossy form, because each U+FFFD encodes to EF
        // BF BD.
        EXPECT_EQ(to_utf8(code_points(c.in)), lossy_utf8(c.in));
    }
}

TEST(Decimal, AcceptsDigitsWithAnOptionalPlusAndSaysWhyNot) {
    using Fault = Decimal::Fault;
    struct Case {
        const char* text;
        std::optional<std::uint64_t> value;
        std::optional<Fault> fault;
    };
    // A lone plus is InvalidDigit, not Empty, and a leading blank or minus sign is an InvalidDigit
    // fault too.
    const Case cases[] = {
        {"0", 0, std::nullopt},
        {"17179869184", 17179869184u, std::nullopt},
        {"+42", 42, std::nullopt},
        {"18446744073709551615", UINT64_MAX, std::nullopt},
        {"18446744073709551616", std::nullopt, Fault::TooLarge},  // one above the largest
        {"", std::nullopt, Fault::Empty},
        {"+", std::nullopt, Fault::InvalidDigit},
        {"++1", std::nullopt, Fault::InvalidDigit},
        {"-1", std::nullopt, Fault::InvalidDigit},
        {"12a", std::nullopt, Fault::InvalidDigit},
        {" 12", std::nullopt, Fault::InvalidDigit},
        {"99999999999999999999x", std::nullopt, Fault::InvalidDigit},  // a stray character outranks the size
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_decimal(c.text), c.value);
        // read_decimal says why a text fails. Its value is checked only where the text is valid.
        const Decimal d = read_decimal(c.text);
        EXPECT_EQ(d.fault, c.fault);
        if (c.value) {
            EXPECT_EQ(d.value, *c.value);
        }
    }
}

TEST(Text, LossyUtf8ReplacesMaximalInvalidSubparts) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const std::string r = "\xEF\xBF\xBD";
    // C0 never starts a sequence, so C0 AF is two replacements. F4 allows only 80 to 8F next, so
    // F4 90 80 80, which lies above U+10FFFF, is four.
    const Case cases[] = {
        {"ascii", "abc", "abc"},
        {"valid two-byte", "\xC3\xA4", "\xC3\xA4"},
        {"lone continuation", "a\x80z", "a" + r + "z"},
        {"truncated three-byte at end", "a\xE2\x82", "a" + r},
        {"three-byte broken by ascii", "\xE2\x82" "A", r + "A"},
        {"overlong C0", "\xC0\xAF", r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"four-byte valid", "\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lossy_utf8(c.in), c.out);
        // A text counts as valid exactly when the lossy repair leaves it unchanged.
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    }
}

TEST(Text, TrimRemovesUnicodeWhiteSpace) {
    EXPECT_EQ(trim("  /Music \t\n"), "/Music");
    EXPECT_EQ(trim("\xC2\xA0x\xE3\x80\x80"), "x");  // no-break space, ideographic space
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim("a b"), "a b");
    // Only white space is cut from the end, and the two-byte ä stays whole.
    EXPECT_EQ(trim("\xC3\xA4 "), "\xC3\xA4");
}

TEST(Text, LowerTextLowersEuropeanLetters) {
    struct Case {
        const char* text;
        const char* lower;
    };
    // Lowering goes character by character: the final capital sigma becomes σ, not the word-final
    // ς, and ß and the CJK characters have no partner to change to.
    const Case cases[] = {
        {"The BEATLES", "the beatles"},
        {"ÜBER Ärger ÖL", "über ärger öl"},
        {"ÀÉÎÕÙ ÞÝ", "àéîõù þý"},
        {"× stays", "× stays"},  // the multiplication sign between the capitals
        {"ŁÓDŹ ŠKODA Ő", "łódź škoda ő"},
        {"ĸ İ ſ Ÿ", "ĸ İ ſ ÿ"},  // no simple partner, except Ÿ
        {"ΣΩΚΡΆΤΗΣ", "σωκράτησ"},
        {"ЧАЙКОВСКИЙ Ёж", "чайковский ёж"},
        {"日本 ß", "日本 ß"},
        {"\xC3\x28 \xFF A", "\xC3\x28 \xFF a"},  // invalid bytes stay as they are
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lower_text(c.text), c.lower);
    }
}

}  // namespace
}  // namespace quillmere
