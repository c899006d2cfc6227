/*
 * Checks how conversion settings are read and judged. It covers resolving a target rate and rate
 * family, parsing the level, the ordered checks of validate, the JSON form, the table served to
 * the page, the command-line options built from that table and the keys of the gapless tables.
 * Most tests are tables of cases run in a loop, each under SCOPED_TRACE so that a failure names
 * its case. error_of turns a call into its error text, which is empty when the call succeeds.
 * Messages follow the display language, so the fixture pins German and single checks switch to
 * English where both languages are compared.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/lang.h"
#include "engine/settings.h"
#include "support/errors.h"

namespace quillmere {
namespace {

using testing::error_of;

// German is set both before and after each test. The expected texts are German unless a check
// switches language, and a test that ends in English, as the validate loop does, must not change
// the language the next test starts in.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override { set_display_language(Language::De); }
    void TearDown() override { set_display_language(Language::De); }
};

// Named rates are multiples of the family base, so the source only picks the family and must then
// lie below the result. For example, 2fs from 96000 Hz resolves to 48000 × 2 = 96000, which equals
// the source and is refused, while 4fs gives 192000. Numeric targets still resolve the family, so
// 96000 from 22050 Hz fails on the family, not on the number. Names match in lower case only, and
// numbers are unsigned 32-bit values with an optional plus sign and nothing around them.
TEST_F(SettingsTest, TargetRate) {
    struct Case {
        const char* text;
        std::uint32_t source;
        Family family;
        std::uint32_t rate;   // 0 when an error is expected
        const char* error;    // expected error text
    };
    // Only parse failures carry this prefix. The family and no-upsampling messages stand alone,
    // and the check at the end of the loop relies on that.
    const char* bad_target = "Zielrate: 2fs, 4fs, 8fs/dxd, 16fs, 32fs oder Rate in Hz: ";
    const Case cases[] = {
        {"2fs", 44100, Family::Auto, 88200, ""},
        {"4fs", 44100, Family::Auto, 176400, ""},
        {"8fs", 44100, Family::Auto, 352800, ""},
        {"dxd", 44100, Family::Auto, 352800, ""},
        {"16fs", 48000, Family::Auto, 768000, ""},
        {"32fs", 96000, Family::Auto, 1536000, ""},
        {"32fs", 44100, Family::Auto, 1411200, ""},
        {"2fs", 44100, Family::F48k, 96000, ""},  // the family is not checked against the source
        // The rate names are multiples of the family base, not of the source rate.
        {"2fs", 96000, Family::Auto, 0, "Quelle hat schon 96000 Hz, Ziel 96000 Hz wäre kein Hochrechnen"},
        {"4fs", 96000, Family::Auto, 192000, ""},
        {"2fs", 96000, Family::F44k1, 0, "Quelle hat schon 96000 Hz, Ziel 88200 Hz wäre kein Hochrechnen"},
        {"44100", 44100, Family::Auto, 0, "Quelle hat schon 44100 Hz, Ziel 44100 Hz wäre kein Hochrechnen"},
        {"2fs", 22050, Family::Auto, 0,
         "Abtastrate 22050 Hz gehört weder zur 44,1- noch zur 48-kHz-Familie; Familie wählen"},
        {"96000", 22050, Family::Auto, 0,
         "Abtastrate 22050 Hz gehört weder zur 44,1- noch zur 48-kHz-Familie; Familie wählen"},
        {"2fs", 22050, Family::F44k1, 88200, ""},
        {"+352800", 44100, Family::Auto, 352800, ""},
        {"96001", 44100, Family::Auto, 96001, ""},  // need not be a multiple of the base
        {"4294967295", 44100, Family::Auto, 4294967295u, ""},
        {"8FS", 44100, Family::Auto, 0, "invalid digit found in string"},
        {" 8fs", 44100, Family::Auto, 0, "invalid digit found in string"},
        {"8 fs", 44100, Family::Auto, 0, "invalid digit found in string"},
        {"-352800", 44100, Family::Auto, 0, "invalid digit found in string"},
        {"352800 Hz", 44100, Family::Auto, 0, "invalid digit found in string"},
        {"+", 44100, Family::Auto, 0, "invalid digit found in string"},
        {"", 44100, Family::Auto, 0, "cannot parse integer from empty string"},
        {"4294967296", 44100, Family::Auto, 0, "number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("target \"") + c.text + "\" from " + std::to_string(c.source));
        // A rate of 0 marks an expected error. No successful case expects 0, so the sentinel
        // cannot hide a result.
        if (c.rate != 0) {
            EXPECT_EQ(target_rate(c.text, c.source, c.family), c.rate);
        } else {
            // A case meant to fail that returns a rate instead fails this ASSERT, which ends the
            // test and skips the remaining cases.
            auto error = error_of([&] { target_rate(c.text, c.source, c.family); });
            ASSERT_TRUE(error);
            std::string expected = c.error;
            // Parse messages are recognised by the words "string" and "type". The two German
            // messages contain neither, so they are compared exactly as written.
            if (expected.find("string") != std::string::npos || expected.find("type") != std::string::npos)
                expected = bad_target + expected;
            EXPECT_EQ(*error, expected);
        }
    }
}

// With Auto the source must be a whole multiple of 44100 or 48000. 7056000 = 160 × 44100 resolves
// to 44100, 22050 is half of 44100 and fails, and 0, a multiple of both, resolves to 44100. An
// explicit family gives its base without looking at the source, even for 12345 Hz.
TEST_F(SettingsTest, FamilyBase) {
    struct Case {
        std::uint32_t source;
        Family family;
        std::uint32_t base;  // 0 = error
    };
    const Case cases[] = {
        {44100, Family::Auto, 44100},  {88200, Family::Auto, 44100}, {48000, Family::Auto, 48000},
        {96000, Family::Auto, 48000},  {0, Family::Auto, 44100},     {7056000, Family::Auto, 44100},
        {22050, Family::Auto, 0},      {22050, Family::F44k1, 44100}, {44100, Family::F48k, 48000},
        {12345, Family::F48k, 48000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.source) + " " + to_text(c.family));
        if (c.base) {
            EXPECT_EQ(family_base(c.source, c.family), c.base);
        } else {
            EXPECT_TRUE(error_of([&] { family_base(c.source, c.family); }));
        }
    }
}

// Only the lower-case keywords and plain decimal numbers with an optional sign and exponent count
// as levels. A comma, a unit, a blank, a doubled sign, hexadecimal forms and nan payloads are
// refused as invalid literals. Infinities, NaN and the overflowing 1e400 are refused as not
// finite.
TEST_F(SettingsTest, ParseGain) {
    struct Case {
        const char* text;
        Gain::Kind kind;
        double db;
        const char* cause;  // non-empty when the text must fail
    };
    const Case cases[] = {
        {"auto", Gain::Kind::Auto, 0, ""},
        {"none", Gain::Kind::None, 0, ""},
        {"-3", Gain::Kind::Db, -3, ""},
        {"-3.5", Gain::Kind::Db, -3.5, ""},
        {"+1.5", Gain::Kind::Db, 1.5, ""},
        {"0", Gain::Kind::Db, 0, ""},
        {"1e1", Gain::Kind::Db, 10, ""},
        {".5", Gain::Kind::Db, 0.5, ""},
        {"-3,5", Gain::Kind::Auto, 0, "invalid float literal"},
        {"Auto", Gain::Kind::Auto, 0, "invalid float literal"},
        {"-3 dB", Gain::Kind::Auto, 0, "invalid float literal"},
        {" -3", Gain::Kind::Auto, 0, "invalid float literal"},
        {"+-3", Gain::Kind::Auto, 0, "invalid float literal"},
        {"", Gain::Kind::Auto, 0, "cannot parse float from empty string"},
        {"inf", Gain::Kind::Auto, 0, "not a finite number"},
        {"-Infinity", Gain::Kind::Auto, 0, "not a finite number"},
        {"NaN", Gain::Kind::Auto, 0, "not a finite number"},
        {"1e400", Gain::Kind::Auto, 0, "not a finite number"},
        {"nan(1)", Gain::Kind::Auto, 0, "invalid float literal"},
        // Forms strtod would take: hexadecimal, and a blank after the sign.
        {"0x1p3", Gain::Kind::Auto, 0, "invalid float literal"},
        {"-0X10", Gain::Kind::Auto, 0, "invalid float literal"},
        {"- 3", Gain::Kind::Auto, 0, "invalid float literal"},
        {"-60", Gain::Kind::Db, -60, ""},
        {"+24", Gain::Kind::Db, 24, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("gain \"") + c.text + "\"");
        // An empty cause marks a case that must parse.
        if (*c.cause == 0) {
            Gain g = parse_gain(c.text);
            EXPECT_EQ(g.kind, c.kind);
            // Doubles are compared exactly, which works because every expected value is held
            // exactly, as with -3.5 or 1e1 = 10.
            EXPECT_EQ(g.db, c.db);
        } else {
            EXPECT_EQ(error_of([&] { parse_gain(c.text); }),
                      std::string("Pegel: auto, none oder Zahl in dB: ") + c.cause);
        }
    }
    // 1e-400 underflows to zero and is taken as 0 dB, unlike 1e400, which overflows and is
    // refused.
    EXPECT_EQ(parse_gain("1e-400").db, 0.0);

    // A level beyond +24 dB clips any music to a square wave: refused with the range, in both
    // languages, up to the decibels whose factor no longer is a number.
    for (const char* text : {"24.01", "300", "-60.5", "1e308", "-1e308"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(error_of([&] { parse_gain(text); }),
                  fmt::format("Pegel {} dB liegt außerhalb von -60 … +24 dB", text));
        // The next iteration's German check relies on this guard restoring the language when it
        // leaves scope at the end of the loop body.
        testing::ScopedLanguage english(Language::En);
        EXPECT_EQ(error_of([&] { parse_gain(text); }), fmt::format("level {} dB lies outside -60 … +24 dB", text));
    }
}

// The combined cases fix the order of checks: the DSD rate comes before word length and level,
// FLAC's word length before its rate limit, and the H∞ range before that limit, which therefore
// comes last. The DSD rate is checked even for PCM formats and the target is parsed even for DSF,
// but the rate ceiling applies only to FLAC. For example, 16fs with Auto is judged at 16 × 44100 =
// 705600 Hz, above 655350, while 8fs in the 48 kHz family gives 384000 and passes. The H∞ bounds
// are inclusive, and NaN fails them.
TEST_F(SettingsTest, ValidateChecksInOrderInBothLanguages) {
    struct Case {
        const char* name;
        Settings settings;
        const char* de;
        const char* en;
    };
    // Starts from the defaults, so each case differs from a valid Settings only in the fields its
    // lambda sets. The lambdas chain their assignments with the comma operator.
    auto with = [](auto change) {
        Settings s;
        change(s);
        return s;
    };
    const Case cases[] = {
        {"defaults", Settings{}, "", ""},
        {"dsd 96", with([](Settings& s) { s.dsd = 96; }), "DSD-Rate muss 64, 128, 256 oder 512 sein",
         "DSD rate must be 64, 128, 256 or 512"},
        {"dsd 1024", with([](Settings& s) { s.dsd = 1024; }), "DSD-Rate muss 64, 128, 256 oder 512 sein",
         "DSD rate must be 64, 128, 256 or 512"},
        {"dsd 0", with([](Settings& s) { s.dsd = 0; }), "DSD-Rate muss 64, 128, 256 oder 512 sein",
         "DSD rate must be 64, 128, 256 or 512"},
        {"order 0", with([](Settings& s) { s.dsd_order = 0; }), "Modulator-Ordnung muss zwischen 1 und 8 liegen",
         "Modulator order must be between 1 and 8"},
        {"order 9", with([](Settings& s) { s.dsd_order = 9; }), "Modulator-Ordnung muss zwischen 1 und 8 liegen",
         "Modulator order must be between 1 and 8"},
        {"bits 16", with([](Settings& s) { s.bits = 16; }), "Bittiefe muss 24 oder 32 sein",
         "bit depth must be 24 or 32"},
        {"flac 32", with([](Settings& s) { s.format = Format::Flac, s.bits = 32; }),
         "FLAC wird mit 24 Bit geschrieben; für 32 Bit WAV wählen",
         "FLAC is written with 24 bits; choose WAV for 32 bits"},
        {"wav 32", with([](Settings& s) { s.format = Format::Wav, s.bits = 32; }), "", ""},
        {"bad gain", with([](Settings& s) { s.gain = "-3 dB"; }),
         "Pegel: auto, none oder Zahl in dB: invalid float literal",
         "level: auto, none or a number in dB: invalid float literal"},
        {"target not a rate", with([](Settings& s) { s.target = "not-a-rate"; }),
         "Zielrate: 2fs, 4fs, 8fs/dxd, 16fs, 32fs oder Rate in Hz: invalid digit found in string",
         "target rate: 2fs, 4fs, 8fs/dxd, 16fs, 32fs or a rate in Hz: invalid digit found in string"},
        {"target empty", with([](Settings& s) { s.target = ""; }),
         "Zielrate: 2fs, 4fs, 8fs/dxd, 16fs, 32fs oder Rate in Hz: cannot parse integer from empty string",
         "target rate: 2fs, 4fs, 8fs/dxd, 16fs, 32fs or a rate in Hz: cannot parse integer from empty string"},
        {"target in hertz", with([](Settings& s) { s.target = "+352800"; }), "", ""},
        {"target checked for dsf too", with([](Settings& s) { s.target = "8FS"; }),
         "Zielrate: 2fs, 4fs, 8fs/dxd, 16fs, 32fs oder Rate in Hz: invalid digit found in string",
         "target rate: 2fs, 4fs, 8fs/dxd, 16fs, 32fs or a rate in Hz: invalid digit found in string"},
        {"hinf at the ends", with([](Settings& s) { s.dsd_hinf = 1.1; }), "", ""},
        {"hinf upper end", with([](Settings& s) { s.dsd_hinf = 1.6; }), "", ""},
        {"hinf 1", with([](Settings& s) { s.dsd_hinf = 1.0; }), "H∞ des Modulators muss zwischen 1.10 und 1.60 liegen",
         "the modulator's H∞ must be between 1.10 and 1.60"},
        {"hinf -5", with([](Settings& s) { s.dsd_hinf = -5; }), "H∞ des Modulators muss zwischen 1.10 und 1.60 liegen",
         "the modulator's H∞ must be between 1.10 and 1.60"},
        {"hinf 2", with([](Settings& s) { s.dsd_hinf = 2; }), "H∞ des Modulators muss zwischen 1.10 und 1.60 liegen",
         "the modulator's H∞ must be between 1.10 and 1.60"},
        {"hinf huge", with([](Settings& s) { s.dsd_hinf = 1e308; }),
         "H∞ des Modulators muss zwischen 1.10 und 1.60 liegen", "the modulator's H∞ must be between 1.10 and 1.60"},
        {"hinf nan", with([](Settings& s) { s.dsd_hinf = NAN; }), "H∞ des Modulators muss zwischen 1.10 und 1.60 liegen",
         "the modulator's H∞ must be between 1.10 and 1.60"},
        {"dsd checked first", with([](Settings& s) { s.dsd = 1, s.bits = 1, s.gain = "x"; }),
         "DSD-Rate muss 64, 128, 256 oder 512 sein", "DSD rate must be 64, 128, 256 or 512"},
        {"pcm still needs a valid dsd", with([](Settings& s) { s.format = Format::Wav, s.dsd = 96; }),
         "DSD-Rate muss 64, 128, 256 oder 512 sein", "DSD rate must be 64, 128, 256 or 512"},
        // FLAC's limit is what its frame headers can state, judged at the lowest rate the target
        // can mean: the 44.1 kHz family unless the 48 kHz family is chosen.
        {"flac 16fs", with([](Settings& s) { s.format = Format::Flac, s.target = "16fs"; }),
         "FLAC geht nur bis 655350 Hz; für 705600 Hz WAV wählen", "FLAC only goes up to 655350 Hz; choose WAV for 705600 Hz"},
        {"flac 32fs, 48 kHz family",
         with([](Settings& s) { s.format = Format::Flac, s.target = "32fs", s.family = Family::F48k; }),
         "FLAC geht nur bis 655350 Hz; für 1536000 Hz WAV wählen",
         "FLAC only goes up to 655350 Hz; choose WAV for 1536000 Hz"},
        {"flac 8fs, 48 kHz family", with([](Settings& s) { s.format = Format::Flac, s.family = Family::F48k; }), "", ""},
        {"flac at its limit", with([](Settings& s) { s.format = Format::Flac, s.target = "655350"; }), "", ""},
        {"flac one hertz above", with([](Settings& s) { s.format = Format::Flac, s.target = "655351"; }),
         "FLAC geht nur bis 655350 Hz; für 655351 Hz WAV wählen", "FLAC only goes up to 655350 Hz; choose WAV for 655351 Hz"},
        {"flac above 32 bits", with([](Settings& s) { s.format = Format::Flac, s.target = "4294967295"; }),
         "FLAC geht nur bis 655350 Hz; für 4294967295 Hz WAV wählen",
         "FLAC only goes up to 655350 Hz; choose WAV for 4294967295 Hz"},
        // A rate at or below the source is judged per file, as for any other low number.
        {"wav at 0 Hz", with([](Settings& s) { s.format = Format::Wav, s.target = "0"; }), "", ""},
        {"wav 32fs", with([](Settings& s) { s.format = Format::Wav, s.target = "32fs"; }), "", ""},
        {"dsf ignores the target's rate", with([](Settings& s) { s.target = "32fs"; }), "", ""},
        {"flac bits before its rate", with([](Settings& s) { s.format = Format::Flac, s.bits = 32, s.target = "16fs"; }),
         "FLAC wird mit 24 Bit geschrieben; für 32 Bit WAV wählen", "FLAC is written with 24 bits; choose WAV for 32 bits"},
        {"flac rate checked last", with([](Settings& s) { s.format = Format::Flac, s.target = "16fs", s.dsd_hinf = 2; }),
         "H∞ des Modulators muss zwischen 1.10 und 1.60 liegen", "the modulator's H∞ must be between 1.10 and 1.60"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is checked in both languages, so the loop leaves English set and TearDown
        // restores German.
        for (auto [lang, text] : {std::pair{Language::De, c.de}, std::pair{Language::En, c.en}}) {
            set_display_language(lang);
            auto error = error_of([&] { c.settings.validate(); });
            if (*text == 0) {
                // The streamed text is evaluated only when the expectation fails, that is when
                // error holds a message, so the dereference happens only in that case.
                EXPECT_FALSE(error) << *error;
            } else {
                EXPECT_EQ(error, std::string(text));
            }
        }
    }
}

// Writing gives every member in a fixed order with its default value.
TEST_F(SettingsTest, JsonFormKeepsOrderDefaultsAndSpellings) {
    EXPECT_EQ(settings_to_json(Settings{}).dump(),
              R"({"format":"dsf","target":"8fs","family":"auto","dsd":128,"filter":"nyquist","gain":"auto",)"
              R"("dither":true,"noise_shaping":true,"bits":24,"dsd_order":7,"dsd_hinf":1.45,"gapless":false})");

    // The input mixes an unknown member, a null and a dsd_hinf that validate would refuse. Reading
    // accepts all three: it ignores the unknown member, fills absent or null members with defaults
    // and checks types and encodings but not ranges.
    Settings s = settings_from_json(Json::parse(R"({"format":"wav","family":"48k","filter":"brickwall",
        "dsd":256,"dsd_hinf":2,"bits":32,"gapless":true,"unknown":1,"gain":null})"));
    EXPECT_EQ(s.format, Format::Wav);
    EXPECT_EQ(s.family, Family::F48k);
    EXPECT_EQ(s.filter, Filter::Brickwall);
    EXPECT_EQ(s.dsd, 256u);
    EXPECT_EQ(s.dsd_hinf, 2.0);
    EXPECT_EQ(s.bits, 32u);
    EXPECT_TRUE(s.gapless);
    EXPECT_EQ(s.gain, "auto");  // null counts as absent
    EXPECT_EQ(s.target, "8fs");
    // Reading back the written form must give an equal Settings, so every member survives the
    // round trip.
    EXPECT_EQ(settings_from_json(settings_to_json(s)), s);

    // Enumerations match only their exact lower-case spellings, dsd must be a non-negative integer
    // below 2^32, and each member must have its JSON type. Any mismatch throws instead of falling
    // back to the default.
    const char* rejected[] = {
        R"({"format":"FLAC"})", R"({"family":"44.1k"})", R"({"dsd":-64})",     R"({"dsd":64.5})",
        R"({"dsd":4294967296})", R"({"dither":"yes"})", R"({"dsd_hinf":"1"})", R"({"target":8})",
    };
    for (const char* text : rejected) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(error_of([&] { settings_from_json(Json::parse(text)); }));
    }
    // Messages name the member and either the expected type or the offending value, and for an
    // enumeration they list the accepted spellings.
    const std::pair<const char*, const char*> messages[] = {
        {R"({"format":"mp3"})", "unknown variant `mp3`, expected one of `flac`, `wav`, `dsf`"},
        {R"({"format":1})", "invalid type for `format`: expected a string"},
        {R"({"dither":"yes"})", "invalid type for `dither`: expected a boolean"},
        {R"({"dsd_hinf":"1"})", "invalid type for `dsd_hinf`: expected a number"},
        {R"({"target":8})", "invalid type for `target`: expected a string"},
        {R"({"dsd":-64})", "invalid value for `dsd`: -64, expected a non-negative integer"},
        {R"({"dsd":64.5})", "invalid type for `dsd`: expected an integer"},
        {R"({"bits":4294967296})", "invalid value for `bits`: 4294967296 is too large"},
    };
    for (const auto& [text, message] : messages) {
        SCOPED_TRACE(text);
        // Captured under a name of its own: clang 14 (make tsan) cannot capture a structured binding.
        EXPECT_EQ(error_of([&json = text] { settings_from_json(Json::parse(json)); }), message);
    }

    Settings odd;
    odd.dsd_hinf = 0.1 + 0.2;  // needs all 17 digits to read back
    // Reading the dumped text back must give the identical double, so the writer has to print
    // enough digits.
    EXPECT_EQ(settings_from_json(Json::parse(settings_to_json(odd).dump())).dsd_hinf, odd.dsd_hinf);
    // NaN has no JSON number form and is written as null.
    odd.dsd_hinf = NAN;
    EXPECT_EQ(settings_to_json(odd)["dsd_hinf"].dump(), "null");
}

// Finds a row by its key with a linear scan and returns a reference into table, so table must
// outlive it. A missing key throws, and the exception fails the test that asked for the row.
const Json& table_row(const Json& table, const char* key) {
    for (const Json& row : table["settings"])
        if (row["key"] == key) return row;
    throw std::runtime_error(std::string("no row ") + key);
}

// The table the page reads: every setting in the table's order with its default as the JSON form
// writes it, and the values, ranges, units and labels of the table.
TEST_F(SettingsTest, ServedTableHoldsTheFacts) {
    // The expected row dumps list members alphabetically, while the JSON form keeps its own order.
    // The defaults are therefore held as ordered_json, whose items walk that order row by row in
    // step with i.
    const Json table = settings_table_json();
    const nlohmann::ordered_json defaults = settings_to_json(Settings{});
    // Equal sizes let the index walk cover every row. With matching keys, each JSON member then
    // has exactly one row in the same position.
    ASSERT_EQ(table["settings"].size(), defaults.size());
    std::size_t i = 0;
    for (const auto& [key, value] : defaults.items()) {
        SCOPED_TRACE(key);
        const Json& row = table["settings"][i++];
        EXPECT_EQ(row["key"], key);
        EXPECT_EQ(row["default"].dump(), value.dump());
    }
    // Each expected row is a full dump, so adding or changing any member of a row fails the check.
    const std::pair<const char*, const char*> rows[] = {
        {"format", R"({"default":"dsf","help":"output format","key":"format","kind":"choice","values":[)"
                   R"({"bits":[24],"max_rate_hz":655350,"pcm":true,"value":"flac"},{"bits":[24,32],"pcm":true,"value":"wav"},)"
                   R"({"bits":[],"pcm":false,"value":"dsf"}]})"},
        {"target", R"({"default":"8fs","help":"PCM target rate: 2fs, 4fs, 8fs/dxd, 16fs, 32fs or hertz","key":"target",)"
                   R"("kind":"text","values":[{"factor":2,"value":"2fs"},{"factor":4,"value":"4fs"},{"factor":8,"value":"8fs"},)"
                   R"({"factor":8,"value":"dxd"},{"factor":16,"value":"16fs"},{"factor":32,"value":"32fs"}]})"},
        {"family", R"({"default":"auto","help":"rate family","key":"family","kind":"choice","values":[{"value":"auto"},)"
                   R"({"base_hz":44100,"label":{"de":"44,1er","en":"44.1"},"value":"44k1"},)"
                   R"({"base_hz":48000,"label":{"de":"48er","en":"48"},"value":"48k"}]})"},
        {"dsd", R"({"allowed":[64,128,256,512],"default":128,"help":"DSD rate in multiples of the base rate: 64, 128, 256 or 512",)"
                R"("key":"dsd","kind":"integer","unit":"multiples of the base rate"})"},
        {"gain", R"({"default":"auto","help":"level in dB: auto, none or a number from -60 to +24","key":"gain","kind":"text","unit":"dB"})"},
        {"dither", R"({"default":true,"help":"TPDF dither when quantising to PCM","key":"dither","kind":"switch"})"},
        {"bits", R"({"allowed":[24,32],"default":24,"help":"PCM word length in bits: 24 or 32","key":"bits","kind":"integer",)"
                 R"("unit":"bits"})"},
        {"dsd_order", R"({"default":7,"help":"order of the DSD modulator: 1 to 8","key":"dsd_order","kind":"integer","max":8,"min":1})"},
        {"dsd_hinf", R"({"default":1.45,"help":"largest noise gain of the DSD modulator: 1.1 to 1.6","key":"dsd_hinf",)"
                     R"("kind":"number","max":1.6,"min":1.1})"},
        {"gapless", R"({"default":false,"help":"treat the folder as one gapless album","key":"gapless","kind":"switch",)"
                    R"("label":{"de":"am Stück","en":"gapless"}})"},
    };
    for (const auto& [key, expected] : rows) {
        SCOPED_TRACE(key);
        EXPECT_EQ(table_row(table, key).dump(), expected);
    }
}

// The rules the page applies before it saves are the validator's: every format, word length,
// rate name and family the table lists passes validation exactly when the table's rules allow it.
TEST_F(SettingsTest, ServedRulesAgreeWithTheValidator) {
    const Json table = settings_table_json();
    const Json& family_row = table_row(table, "family");
    // Walks all 3 × 2 × 6 × 3 = 108 combinations of the listed formats, word lengths, rate names
    // and families. The other settings keep their valid defaults, so only these four decide the
    // outcome.
    for (const Json& format : table_row(table, "format")["values"])
        for (const Json& bits : table_row(table, "bits")["allowed"])
            for (const Json& target : table_row(table, "target")["values"])
                for (const Json& family : family_row["values"]) {
                    Settings s = settings_from_json(Json{{"format", format["value"]}, {"bits", bits},
                                                         {"target", target["value"]}, {"family", family["value"]}});
                    SCOPED_TRACE(settings_to_json(s).dump());
                    const auto& allowed_bits = format["bits"];
                    // An empty bits list, as for DSF, means the word length does not matter for
                    // that format.
                    bool allowed = allowed_bits.empty() ||
                                   std::find(allowed_bits.begin(), allowed_bits.end(), bits) != allowed_bits.end();
                    // Only a format with max_rate_hz has a ceiling. The rate is the name's factor
                    // times the chosen family's base, or the lowest base when the family has none.
                    // For FLAC, 16fs with auto gives min(44100, 48000) × 16 = 705600 > 655350 and
                    // must fail, while 8fs with 48k gives 384000 and must pass.
                    if (format.contains("max_rate_hz")) {
                        // Auto means the lowest base of the families.
                        std::uint64_t base = std::numeric_limits<std::uint64_t>::max();
                        for (const Json& other : family_row["values"])
                            if (other.contains("base_hz") && (family == other || !family.contains("base_hz")))
                                base = std::min(base, other["base_hz"].get<std::uint64_t>());
                        const auto rate = base * target["factor"].get<std::uint64_t>();
                        allowed = allowed && rate <= format["max_rate_hz"].get<std::uint64_t>();
                    }
                    // Passing validation must coincide exactly with allowed, so the table can
                    // neither loosen nor tighten the validator's rules.
                    EXPECT_EQ(!error_of([&] { s.validate(); }), allowed);
                }
}

// The command line of quillmere-convert is made from the table: every setting has its option,
// named after its JSON member, and its help names the values the table allows.
TEST_F(SettingsTest, CommandLineOptionsComeFromTheTable) {
    std::vector<std::pair<std::string, std::string>> options;
    Settings s;
    // for_each_setting visits each setting with its facts and the matching field. Only the facts
    // are used here, and the visit order becomes the option order, which matches the JSON form.
    for_each_setting(s, [&](const auto& facts, auto&) { options.emplace_back(option_name(facts), option_help(facts)); });
    // Member names turn underscores into hyphens. The two switches that default to true appear as
    // --no- options, while gapless, false by default, keeps its own name. The help texts are those
    // of the served table.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"--format", "output format"},
        {"--target", "PCM target rate: 2fs, 4fs, 8fs/dxd, 16fs, 32fs or hertz"},
        {"--family", "rate family"},
        {"--dsd", "DSD rate in multiples of the base rate: 64, 128, 256 or 512"},
        {"--filter", "reconstruction filter"},
        {"--gain", "level in dB: auto, none or a number from -60 to +24"},
        {"--no-dither", "TPDF dither when quantising to PCM"},
        {"--no-noise-shaping", "noise shaping of PCM at 8fs and above"},
        {"--bits", "PCM word length in bits: 24 or 32"},
        {"--dsd-order", "order of the DSD modulator: 1 to 8"},
        {"--dsd-hinf", "largest noise gain of the DSD modulator: 1.1 to 1.6"},
        {"--gapless", "treat the folder as one gapless album"},
    };
    EXPECT_EQ(options, expected);
}

// The keys of the gapless tables hold exactly the settings marked for them, in the table's order.
TEST_F(SettingsTest, KeysHoldTheMarkedSettings) {
    Settings s;
    // The album key joins format, target, family, DSD rate and filter with '|', writing
    // enumerations by their enumerator names and text settings as typed. The state key appends the
    // level, the modulator order and H∞.
    EXPECT_EQ(settings_key(s, KeyKind::Album), "Dsf|8fs|Auto|128|Nyquist");
    EXPECT_EQ(settings_key(s, KeyKind::State), "Dsf|8fs|Auto|128|Nyquist|auto|7|1.45");
    // Settings that change neither the measurement nor the modulator leave both keys alone.
    Settings other = s;
    other.dither = false;
    other.noise_shaping = false;
    other.bits = 32;
    other.gapless = true;
    EXPECT_EQ(settings_key(other, KeyKind::Album), settings_key(s, KeyKind::Album));
    EXPECT_EQ(settings_key(other, KeyKind::State), settings_key(s, KeyKind::State));
    // The level enters only the state key, so changing it leaves the album key as it was.
    other.gain = "-3";
    EXPECT_EQ(settings_key(other, KeyKind::Album), settings_key(s, KeyKind::Album));
    EXPECT_NE(settings_key(other, KeyKind::State), settings_key(s, KeyKind::State));
}

}  // namespace
}  // namespace quillmere
