#include "engine/settings.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/error.h"
#include "common/lang.h"
#include "common/text.h"
#include "io/flac.h"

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
constexpr std::uint32_t flac_word_lengths[] = {kFlacMaxBits};
static_assert(kFlacMaxBits == 24, "the FLAC message below names 24 bits");

constexpr std::uint32_t base_44k1_hz = 44100;
constexpr std::uint32_t base_48k_hz = 48000;

constexpr RateName rate_name_table[] = {{"2fs", 2}, {"4fs", 4}, {"8fs", 8}, {"dxd", 8}, {"16fs", 16}, {"32fs", 32}};

// kFlacMaxRate is 65 535 x 10 Hz, the most a FLAC frame header can state.
constexpr FormatRules format_rule_table[] = {
    {.format = Format::Flac, .pcm = true, .bits = flac_word_lengths, .max_rate_hz = kFlacMaxRate,
     .bits_invalid_de = "FLAC wird mit 24 Bit geschrieben; für 32 Bit WAV wählen",
     .bits_invalid_en = "FLAC is written with 24 bits; choose WAV for 32 bits",
     .rate_invalid_de = "FLAC geht nur bis {max} Hz; für {rate} Hz WAV wählen",
     .rate_invalid_en = "FLAC only goes up to {max} Hz; choose WAV for {rate} Hz"},
    {.format = Format::Wav, .pcm = true, .bits = word_lengths},
    {.format = Format::Dsf},
};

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
              .values = "auto, none or a number from -60 to +24", .state_key = true};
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

std::string_view in_language(std::string_view de, std::string_view en) {
    return display_language() == Language::En ? en : de;
}

template <typename T>
bool is_one_of(std::span<const T> values, T value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

// A value outside the allowed values or the range fails with the row's message.
template <typename T>
void check_value(const SettingFacts<T>& facts, T value) {
    bool valid = true;
    if (!facts.allowed.empty()) valid = is_one_of(facts.allowed, value);
    if (facts.ranged) valid = value >= facts.min && value <= facts.max;  // false for a NaN
    if (valid) return;
    throw Error(fmt::format(fmt::runtime(in_language(facts.invalid_de, facts.invalid_en)), fmt::arg("min", facts.min),
                            fmt::arg("max", facts.max)));
}

[[noreturn]] void fail_rate_limit(const FormatRules& rules, std::uint64_t rate) {
    throw Error(fmt::format(fmt::runtime(in_language(rules.rate_invalid_de, rules.rate_invalid_en)),
                            fmt::arg("max", rules.max_rate_hz), fmt::arg("rate", rate)));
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

// A text the table holds in both languages, as the page reads it; nothing when it holds none.
void put_label(Json& j, std::string_view de, std::string_view en) {
    if (de.empty() && en.empty()) return;
    j["label"] = Json{{"de", std::string(de)}, {"en", std::string(en)}};
}

template <typename T>
const char* kind_of() {
    if constexpr (std::is_enum_v<T>)
        return "choice";
    else if constexpr (std::is_same_v<T, std::string>)
        return "text";
    else if constexpr (std::is_same_v<T, bool>)
        return "switch";
    else if constexpr (std::is_floating_point_v<T>)
        return "number";
    else
        return "integer";
}

// What one value of an enumeration means for the others, beyond its spelling.
void put_value_facts(Json& j, Format format) {
    const FormatRules& rules = format_rules(format);
    j["pcm"] = rules.pcm;
    j["bits"] = std::vector<std::uint32_t>(rules.bits.begin(), rules.bits.end());
    if (rules.max_rate_hz != 0) j["max_rate_hz"] = rules.max_rate_hz;
}
void put_value_facts(Json& j, Family family) {
    constexpr std::uint32_t any_source_rate = 0;  // a chosen family's base does not depend on it
    if (family != Family::Auto) j["base_hz"] = family_base(any_source_rate, family);
}
void put_value_facts(Json&, Filter) {}

template <typename T>
Json row_json(const SettingFacts<T>& facts) {
    Json row{{"key", std::string(facts.json)}, {"kind", kind_of<T>()}, {"help", option_help(facts)}};
    if constexpr (std::is_enum_v<T>) {
        row["default"] = std::string(spelling(facts.fallback).json);
        Json values = Json::array();
        for (const auto& s : facts.spellings) {
            Json value{{"value", std::string(s.json)}};
            put_label(value, s.label_de, s.label_en);
            put_value_facts(value, s.value);
            values.push_back(std::move(value));
        }
        row["values"] = std::move(values);
    } else {
        row["default"] = facts.fallback;
    }
    if constexpr (std::is_same_v<T, std::string>) {
        if (&facts == &setting_facts().target) {
            Json values = Json::array();
            for (const RateName& rate : rate_name_table)
                values.push_back(Json{{"value", std::string(rate.name)}, {"factor", rate.factor}});
            row["values"] = std::move(values);
        }
    }
    if constexpr (std::is_arithmetic_v<T>) {
        if (!facts.allowed.empty()) row["allowed"] = std::vector<T>(facts.allowed.begin(), facts.allowed.end());
        if (facts.ranged) {
            row["min"] = facts.min;
            row["max"] = facts.max;
        }
    }
    if (!facts.unit.empty()) row["unit"] = std::string(facts.unit);
    put_label(row, facts.label_de, facts.label_en);
    return row;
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

std::span<const RateName> rate_names() { return rate_name_table; }

const FormatRules& format_rules(Format format) {
    for (const auto& rules : format_rule_table)
        if (rules.format == format) return rules;
    return format_rule_table[0];  // every format is listed
}

CheckedSettings Settings::validate() const {
    const SettingTable& t = setting_facts();
    const FormatRules& rules = format_rules(format);
    check_value(t.dsd, dsd);
    check_value(t.dsd_order, dsd_order);
    check_value(t.bits, bits);
    if (!rules.bits.empty() && !is_one_of(rules.bits, bits))
        throw Error(std::string(in_language(rules.bits_invalid_de, rules.bits_invalid_en)));
    CheckedSettings checked;
    checked.gain = parse_gain(gain);
    checked.target = parse_target(target);
    check_value(t.dsd_hinf, dsd_hinf);
    if (rules.pcm && rules.max_rate_hz != 0) {
        // The lowest base the family can mean: with Auto a source in the 44.1 kHz family, whose
        // base family_base gives for a source rate of 0.
        constexpr std::uint32_t no_source_rate = 0;
        const std::uint64_t base = family_base(no_source_rate, family);
        const std::uint64_t rate = checked.target.factor ? base * checked.target.factor : checked.target.hz;
        if (rate > rules.max_rate_hz) fail_rate_limit(rules, rate);
    }
    return checked;
}

void fail_flac_rate(std::uint32_t rate) { fail_rate_limit(format_rules(Format::Flac), rate); }

Json settings_table_json() {
    Json rows = Json::array();
    const Settings defaults;
    for_each_setting(defaults, [&](const auto& facts, const auto&) { rows.push_back(row_json(facts)); });
    return Json{{"settings", std::move(rows)}};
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
    if (cause) fail_with_cause(tr("Pegel: auto, none oder Zahl in dB", "level: auto, none or a number in dB"), cause);
    // Beyond +24 dB any music clips to a square wave; below -60 dB it sinks into the dither.
    if (value < min_gain_db || value > max_gain_db)
        throw Error(tr("Pegel {} dB liegt außerhalb von {} … +{} dB", "level {} dB lies outside {} … +{} dB", text,
                       min_gain_db, max_gain_db));
    return {Gain::Kind::Db, value};
}

TargetChoice parse_target(std::string_view text) {
    for (const RateName& rate : rate_name_table)
        if (text == rate.name) return {rate.factor, 0};
    std::uint32_t hz = 0;
    if (const char* cause = parse_u32(text, hz))
        fail_with_cause(tr("Zielrate: 2fs, 4fs, 8fs/dxd, 16fs, 32fs oder Rate in Hz",
                           "target rate: 2fs, 4fs, 8fs/dxd, 16fs, 32fs or a rate in Hz"),
                        cause);
    return {0, hz};
}

std::uint32_t family_base(std::uint32_t source_rate, Family family) {
    switch (family) {
        case Family::F44k1: return base_44k1_hz;
        case Family::F48k: return base_48k_hz;
        case Family::Auto: break;
    }
    // 44.1 first, so a rate both divide (0, 7 056 000) counts as the 44.1 family.
    if (source_rate % base_44k1_hz == 0) return base_44k1_hz;
    if (source_rate % base_48k_hz == 0) return base_48k_hz;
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
