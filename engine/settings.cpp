#include "engine/settings.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/error.h"
#include "common/lang.h"
#include "common/text.h"

namespace quillmere {

namespace {

constexpr Spelling<Format> format_spellings[] = {
    {Format::Flac, "flac", "Flac"}, {Format::Wav, "wav", "Wav"}, {Format::Dsf, "dsf", "Dsf"}};
constexpr Spelling<Family> family_spellings[] = {{Family::Auto, "auto", "Auto"},
                                                 {Family::F44k1, "44k1", "F44k1", "44,1er", "44.1"},
                                                 {Family::F48k, "48k", "F48k", "48er", "48"}};
constexpr Spelling<Filter> filter_spellings[] = {{Filter::Nyquist, "nyquist", "Nyquist"},
                                                 {Filter::Steep, "steep", "Steep"},
                                                 {Filter::Gentle, "gentle", "Gentle"},
                                                 {Filter::Brickwall, "brickwall", "Brickwall"}};
constexpr std::uint32_t dsd_multiples[] = {64, 128, 256, 512};
constexpr std::uint32_t word_lengths[] = {24, 32};

SettingTable make_table() {
    SettingTable t{};
    t.format = {.json = "format", .fallback = Format::Dsf, .spellings = format_spellings,
                .description = "output format", .album_key = true, .state_key = true};
    t.target = {.json = "target", .fallback = "8fs", .description = "PCM target rate",
                .values = "2fs, 4fs, 8fs/dxd, 16fs, 32fs or hertz", .album_key = true, .state_key = true};
    t.family = {.json = "family", .fallback = Family::Auto, .spellings = family_spellings,
                .description = "rate family", .album_key = true, .state_key = true};
    t.dsd = {.json = "dsd", .fallback = 128, .allowed = dsd_multiples, .unit = "multiples of the base rate",
             .description = "DSD rate", .invalid_de = "DSD-Rate muss 64, 128, 256 oder 512 sein",
             .invalid_en = "DSD rate must be 64, 128, 256 or 512", .album_key = true, .state_key = true};
    t.filter = {.json = "filter", .fallback = Filter::Nyquist, .spellings = filter_spellings,
                .description = "reconstruction filter", .album_key = true, .state_key = true};
    t.gain = {.json = "gain", .fallback = "auto", .unit = "dB", .description = "level",
              .values = "auto, none or a number", .state_key = true};
    t.dither = {.json = "dither", .fallback = true, .description = "TPDF dither when quantising to PCM"};
    t.noise_shaping = {.json = "noise_shaping", .fallback = true, .description = "noise shaping of PCM at 8fs and above"};
    t.bits = {.json = "bits", .fallback = 24, .allowed = word_lengths, .unit = "bits", .description = "PCM word length",
              .invalid_de = "Bittiefe muss 24 oder 32 sein", .invalid_en = "bit depth must be 24 or 32"};
    t.dsd_order = {.json = "dsd_order", .fallback = 7, .ranged = true, .min = 1, .max = max_dsd_order,
                   .description = "order of the DSD modulator",
                   .invalid_de = "Modulator-Ordnung muss zwischen {min} und {max} liegen",
                   .invalid_en = "Modulator order must be between {min} and {max}", .state_key = true};
    // Below the lower end the design has next to no room to shape the noise; above the upper
    // end a 1-bit loop of order 4 and more leaves its stable region on ordinary music and the
    // modulator keeps resetting. Orders 1 to 3 would take more, but one range serves them all.
    t.dsd_hinf = {.json = "dsd_hinf", .fallback = 1.45, .ranged = true, .min = min_dsd_hinf, .max = max_dsd_hinf,
                  .description = "largest noise gain of the DSD modulator",
                  .invalid_de = "H∞ des Modulators muss zwischen {min:.2f} und {max:.2f} liegen",
                  .invalid_en = "the modulator's H∞ must be between {min:.2f} and {max:.2f}", .state_key = true};
    t.gapless = {.json = "gapless", .fallback = false, .description = "treat the folder as one gapless album",
                 .label_de = "am Stück", .label_en = "gapless"};
    return t;
}

template <typename E, std::size_t N>
const Spelling<E>& spelling_in(E value, const Spelling<E> (&spellings)[N]) {
    for (const auto& s : spellings)
        if (s.value == value) return s;
    return spellings[0];  // every enumerator is listed
}

// A value outside the allowed values or the range fails with the row's message.
template <typename T>
void check_value(const SettingFacts<T>& facts, T value) {
    bool valid = true;
    if (!facts.allowed.empty())
        valid = std::find(facts.allowed.begin(), facts.allowed.end(), value) != facts.allowed.end();
    if (facts.ranged) valid = value >= facts.min && value <= facts.max;  // false for a NaN
    if (valid) return;
    const std::string_view text = display_language() == Language::En ? facts.invalid_en : facts.invalid_de;
    throw Error(fmt::format(fmt::runtime(text), fmt::arg("min", facts.min), fmt::arg("max", facts.max)));
}

// Decimal floating point: optional sign, digits with an optional fraction and exponent, or the
// words inf, infinity and nan in any case. Returns the parser's own complaint, if any.
const char* parse_float(std::string_view text, double& value) {
    if (text.empty()) return "cannot parse float from empty string";
    std::string_view body = text;
    bool negative = false;
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // strtod rather than from_chars, which libc++ (Apple's as well) has no floating-point form
    // of. strtod also takes leading blanks, a second sign, hexadecimal and "nan(...)", which a
    // decimal number is not; its decimal point is the C locale's, which the programs never change.
    // Too large becomes infinity and too small zero, as strtod rounds them.
    const bool hexadecimal = body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
    if (body.empty() || body.front() == '+' || body.front() == '-' ||
        std::isspace(static_cast<unsigned char>(body.front())) || hexadecimal ||
        body.find('(') != std::string_view::npos)
        return "invalid float literal";
    const std::string digits(body);
    char* end = nullptr;
    value = std::strtod(digits.c_str(), &end);
    if (end != digits.c_str() + digits.size()) return "invalid float literal";
    if (negative) value = -value;
    return nullptr;
}

// An unsigned 32-bit decimal, with the parser's own complaint when it is none.
const char* parse_u32(std::string_view text, std::uint32_t& value) {
    const Decimal d = read_decimal(text);
    if (!d.fault && d.value > std::numeric_limits<std::uint32_t>::max()) return "number too large to fit in target type";
    if (!d.fault) {
        value = static_cast<std::uint32_t>(d.value);
        return nullptr;
    }
    switch (*d.fault) {
    case Decimal::Fault::Empty: return "cannot parse integer from empty string";
    case Decimal::Fault::InvalidDigit: return "invalid digit found in string";
    case Decimal::Fault::TooLarge: break;
    }
    return "number too large to fit in target type";
}

// JSON members by the type of the setting; absence and null keep the default.
template <typename E>
void read_choice(const Json& value, const SettingFacts<E>& facts, E& out) {
    const char* key = facts.json.data();
    if (!value.is_string()) throw Error(fmt::format("invalid type for `{}`: expected a string", key));
    const auto text = value.get<std::string>();
    std::string expected;
    for (const auto& s : facts.spellings) {
        if (text == s.json) {
            out = s.value;
            return;
        }
        expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", s.json);
    }
    throw Error(fmt::format("unknown variant `{}`, expected one of {}", text, expected));
}

template <typename T>
void read_member(const Json& object, const SettingFacts<T>& facts, T& out) {
    const char* key = facts.json.data();  // the table's spellings are literals, so end in a NUL
    const Json* value = present_member(object, key);
    if (!value) return;
    if constexpr (std::is_enum_v<T>)
        read_choice(*value, facts, out);
    else if constexpr (std::is_same_v<T, std::string>)
        out = string_value(*value, key);
    else if constexpr (std::is_same_v<T, bool>)
        out = bool_value(*value, key);
    else if constexpr (std::is_same_v<T, double>)
        out = number_value(*value, key);
    else
        out = static_cast<T>(count_value(*value, key, std::numeric_limits<T>::max()));
}

// The value as the JSON form writes it: enumerations by their spelling.
template <typename T>
void write_member(nlohmann::ordered_json& j, const SettingFacts<T>& facts, const T& value) {
    // A double is written as the shortest round-trip decimal; null when not finite.
    if constexpr (std::is_enum_v<T>)
        j[std::string(facts.json)] = std::string(spelling(value).json);
    else
        j[std::string(facts.json)] = value;
}

// The value as the keys of the gapless tables spell it: enumerations by their value names, a
// double in the shortest form that reads back as the same value.
template <typename T>
std::string key_part(const T& value) {
    if constexpr (std::is_enum_v<T>)
        return std::string(spelling(value).name);
    else
        return fmt::format("{}", value);
}

}  // namespace

const SettingTable& setting_facts() {
    static const SettingTable table = make_table();
    return table;
}

const Spelling<Format>& spelling(Format value) { return spelling_in(value, format_spellings); }
const Spelling<Family>& spelling(Family value) { return spelling_in(value, family_spellings); }
const Spelling<Filter>& spelling(Filter value) { return spelling_in(value, filter_spellings); }

const char* to_text(Format value) { return spelling(value).json.data(); }
const char* to_text(Family value) { return spelling(value).json.data(); }
const char* to_text(Filter value) { return spelling(value).json.data(); }

CheckedSettings Settings::validate() const {
    const SettingTable& t = setting_facts();
    check_value(t.dsd, dsd);
    check_value(t.dsd_order, dsd_order);
    check_value(t.bits, bits);
    if (bits == 32 && format == Format::Flac)
        throw Error(tr("FLAC wird mit 24 Bit geschrieben; für 32 Bit WAV wählen",
                       "FLAC is written with 24 bits; choose WAV for 32 bits"));
    CheckedSettings checked;
    checked.gain = parse_gain(gain);
    checked.target = parse_target(target);
    check_value(t.dsd_hinf, dsd_hinf);
    return checked;
}

nlohmann::ordered_json settings_to_json(const Settings& s) {
    nlohmann::ordered_json j;
    for_each_setting(s, [&](const auto& facts, const auto& value) { write_member(j, facts, value); });
    return j;
}

Settings settings_from_json(const Json& object) {
    if (!object.is_object()) throw Error(fmt::format("invalid type: {}, expected an object", object.type_name()));
    Settings s;
    for_each_setting(s, [&](const auto& facts, auto& value) { read_member(object, facts, value); });
    return s;
}

std::string settings_key(const Settings& s, KeyKind kind) {
    std::string key;
    for_each_setting(s, [&](const auto& facts, const auto& value) {
        if (!(kind == KeyKind::Album ? facts.album_key : facts.state_key)) return;
        if (!key.empty()) key += '|';
        key += key_part(value);
    });
    return key;
}

Gain parse_gain(std::string_view text) {
    if (text == "auto") return {Gain::Kind::Auto, 0.0};
    if (text == "none") return {Gain::Kind::None, 0.0};
    double value = 0.0;
    const char* cause = parse_float(text, value);
    // An infinite or undefined gain would turn every sample into garbage, and so would a finite
    // number of decibels whose factor is not (1e308 dB); neither is a level.
    if (!cause && !std::isfinite(value)) cause = "not a finite number";
    if (!cause) {
        const double factor = std::pow(10.0, value / 20.0);
        if (!std::isfinite(factor) || factor == 0.0) cause = "out of range: the factor 10^(dB/20) is not a finite level";
    }
    if (cause) fail_with_cause(tr("Pegel: auto, none oder Zahl in dB", "level: auto, none or a number in dB"), cause);
    return {Gain::Kind::Db, value};
}

TargetChoice parse_target(std::string_view text) {
    if (text == "2fs") return {2, 0};
    if (text == "4fs") return {4, 0};
    if (text == "8fs" || text == "dxd") return {8, 0};
    if (text == "16fs") return {16, 0};
    if (text == "32fs") return {32, 0};
    std::uint32_t hz = 0;
    if (const char* cause = parse_u32(text, hz))
        fail_with_cause(tr("Zielrate: 2fs, 4fs, 8fs/dxd, 16fs, 32fs oder Rate in Hz",
                           "target rate: 2fs, 4fs, 8fs/dxd, 16fs, 32fs or a rate in Hz"),
                        cause);
    return {0, hz};
}

std::uint32_t family_base(std::uint32_t source_rate, Family family) {
    switch (family) {
        case Family::F44k1: return 44100;
        case Family::F48k: return 48000;
        case Family::Auto: break;
    }
    // 44.1 first, so a rate both divide (0, 7 056 000) counts as the 44.1 family.
    if (source_rate % 44100 == 0) return 44100;
    if (source_rate % 48000 == 0) return 48000;
    throw Error(tr("Abtastrate {} Hz gehört weder zur 44,1- noch zur 48-kHz-Familie; Familie wählen",
                   "sample rate {} Hz belongs neither to the 44.1 nor to the 48 kHz family; choose a family",
                   source_rate));
}

Family dsd_family(Family family) { return family == Family::F48k ? Family::F48k : Family::F44k1; }

std::uint32_t target_rate(const TargetChoice& target, std::uint32_t source_rate, Family family) {
    const std::uint64_t base = family_base(source_rate, family);
    const std::uint64_t rate = target.factor ? base * target.factor : target.hz;
    if (rate <= source_rate)
        throw Error(tr("Quelle hat schon {} Hz, Ziel {} Hz wäre kein Hochrechnen",
                       "the source already has {} Hz, a target of {} Hz would not be upsampling", source_rate, rate));
    return static_cast<std::uint32_t>(rate);
}

std::uint32_t target_rate(std::string_view text, std::uint32_t source_rate, Family family) {
    // The family is judged before the spelling, so a source of neither family says so first.
    family_base(source_rate, family);
    return target_rate(parse_target(text), source_rate, family);
}

}  // namespace quillmere
