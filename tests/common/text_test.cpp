#include <gtest/gtest.h>

#include "common/text.h"

namespace quillmere {
namespace {

TEST(Text, LossyUtf8ReplacesMaximalInvalidSubparts) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const std::string r = "\xEF\xBF\xBD";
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
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    }
}

TEST(Text, TrimRemovesUnicodeWhiteSpace) {
    EXPECT_EQ(trim("  /Music \t\n"), "/Music");
    EXPECT_EQ(trim("\xC2\xA0x\xE3\x80\x80"), "x");  // no-break space, ideographic space
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim("a b"), "a b");
    EXPECT_EQ(trim("\xC3\xA4 "), "\xC3\xA4");
}

TEST(Text, LowerTextLowersEuropeanLetters) {
    struct Case {
        const char* text;
        const char* lower;
    };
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
