#include "engine/settings.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "common/error.h"
#include "common/lang.h"

namespace quillmere {

namespace {

template <typename E, size_t N>
E parse_enum(const Json& object, const char* key, E fallback, const std::pair<E, const char*> (&spellings)[N]) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fallback;
    if (!it->is_string()) throw Error(fmt::format("invalid type for `{}`: expected a string", key));
    auto text = it->template get<std::string>();
    std::string expected;
    for (const auto& [value, spelling] : spellings) {
        if (text == spelling) return value;
        expected += (expected.empty() ? "`" : ", `") + std::string(spelling) + "`";
    }
    throw Error(fmt::format("unknown variant `{}`, expected one of {}", text, expected));
}

constexpr std::pair<Format, const char*> format_spellings[] = {
    {Format::Flac, "flac"}, {Format::Wav, "wav"}, {Format::Dsf, "dsf"}};
constexpr std::pair<Family, const char*> family_spellings[] = {
    {Family::Auto, "auto"}, {Family::F44k1, "44k1"}, {Family::F48k, "48k"}};
constexpr std::pair<Filter, const char*> filter_spellings[] = {
    {Filter::Nyquist, "nyquist"}, {Filter::Steep, "steep"}, {Filter::Gentle, "gentle"}, {Filter::Brickwall, "brickwall"}};

template <typename E, size_t N>
const char* spelling_of(E value, const std::pair<E, const char*> (&spellings)[N]) {
    for (const auto& [v, s] : spellings)
        if (v == value) return s;
    return "";
}

template <typename T>
T unsigned_member(const Json& object, const char* key, T fallback) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fallback;
    // nlohmann converts -1 to a huge unsigned value on request; only a non-negative integer that
    // fits is a valid value here.
    if (!it->is_number_unsigned()) {
        if (it->is_number_integer())
            throw Error(fmt::format("invalid value for `{}`: {}, expected a non-negative integer", key, it->dump()));
        throw Error(fmt::format("invalid type for `{}`: expected an integer", key));
    }
    auto value = it->template get<std::uint64_t>();
    if (value > std::numeric_limits<T>::max())
        throw Error(fmt::format("invalid value for `{}`: {} is too large", key, value));
    return static_cast<T>(value);
}

bool bool_member(const Json& object, const char* key, bool fallback) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fallback;
    if (!it->is_boolean()) throw Error(fmt::format("invalid type for `{}`: expected a boolean", key));
    return it->get<bool>();
}

std::string string_member(const Json& object, const char* key, std::string fallback) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fallback;
    if (!it->is_string()) throw Error(fmt::format("invalid type for `{}`: expected a string", key));
    return it->get<std::string>();
}

double float_member(const Json& object, const char* key, double fallback) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fallback;
    if (!it->is_number()) throw Error(fmt::format("invalid type for `{}`: expected a number", key));
    return it->get<double>();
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

// An unsigned 32-bit decimal: optional '+', then at least one digit and nothing else.
const char* parse_u32(std::string_view text, std::uint32_t& value) {
    if (text.empty()) return "cannot parse integer from empty string";
    std::string_view digits = text.front() == '+' ? text.substr(1) : text;
    if (digits.empty()) return "invalid digit found in string";
    std::uint64_t acc = 0;
    bool overflow = false;
    for (char c : digits) {
        if (c < '0' || c > '9') return "invalid digit found in string";
        acc = acc * 10 + static_cast<unsigned>(c - '0');
        if (acc > std::numeric_limits<std::uint32_t>::max()) overflow = true, acc = std::numeric_limits<std::uint32_t>::max();
    }
    if (overflow) return "number too large to fit in target type";
    value = static_cast<std::uint32_t>(acc);
    return nullptr;
}

// A target is a rate name (a multiple of the family base) or a number of hertz.
struct TargetChoice {
    std::uint32_t factor = 0;  // of the base rate; 0 for a number of hertz
    std::uint32_t hz = 0;
};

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

}  // namespace

const char* to_text(Format value) { return spelling_of(value, format_spellings); }
const char* to_text(Family value) { return spelling_of(value, family_spellings); }
const char* to_text(Filter value) { return spelling_of(value, filter_spellings); }

void Settings::validate() const {
    if (dsd != 64 && dsd != 128 && dsd != 256 && dsd != 512)
        throw Error(tr("DSD-Rate muss 64, 128, 256 oder 512 sein", "DSD rate must be 64, 128, 256 or 512"));
    if (dsd_order < 1 || dsd_order > max_dsd_order)
        throw Error(tr("Modulator-Ordnung muss zwischen 1 und {} liegen", "Modulator order must be between 1 and {}",
                       max_dsd_order));
    if (bits != 24 && bits != 32) throw Error(tr("Bittiefe muss 24 oder 32 sein", "bit depth must be 24 or 32"));
    if (bits == 32 && format == Format::Flac)
        throw Error(tr("FLAC wird mit 24 Bit geschrieben; für 32 Bit WAV wählen",
                       "FLAC is written with 24 bits; choose WAV for 32 bits"));
    parse_gain(gain);
    parse_target(target);
    // Below the lower end the design has next to no room to shape the noise; above the upper
    // end a 1-bit loop of order 4 and more leaves its stable region on ordinary music and the
    // modulator keeps resetting. Orders 1 to 3 would take more, but one range serves them all.
    if (!(dsd_hinf >= min_dsd_hinf && dsd_hinf <= max_dsd_hinf))
        throw Error(tr("H∞ des Modulators muss zwischen {:.2f} und {:.2f} liegen",
                       "the modulator's H∞ must be between {:.2f} and {:.2f}", min_dsd_hinf, max_dsd_hinf));
}

nlohmann::ordered_json settings_to_json(const Settings& s) {
    nlohmann::ordered_json j;
    j["format"] = to_text(s.format);
    j["target"] = s.target;
    j["family"] = to_text(s.family);
    j["dsd"] = s.dsd;
    j["filter"] = to_text(s.filter);
    j["gain"] = s.gain;
    j["dither"] = s.dither;
    j["noise_shaping"] = s.noise_shaping;
    j["bits"] = s.bits;
    j["dsd_order"] = s.dsd_order;
    j["dsd_hinf"] = s.dsd_hinf;  // written as the shortest round-trip decimal; null when not finite
    j["gapless"] = s.gapless;
    return j;
}

Settings settings_from_json(const Json& object) {
    if (!object.is_object()) throw Error(fmt::format("invalid type: {}, expected an object", object.type_name()));
    const Settings d;
    Settings s;
    s.format = parse_enum(object, "format", d.format, format_spellings);
    s.target = string_member(object, "target", d.target);
    s.family = parse_enum(object, "family", d.family, family_spellings);
    s.dsd = unsigned_member<std::uint32_t>(object, "dsd", d.dsd);
    s.filter = parse_enum(object, "filter", d.filter, filter_spellings);
    s.gain = string_member(object, "gain", d.gain);
    s.dither = bool_member(object, "dither", d.dither);
    s.noise_shaping = bool_member(object, "noise_shaping", d.noise_shaping);
    s.bits = unsigned_member<std::uint32_t>(object, "bits", d.bits);
    s.dsd_order = unsigned_member<std::uint64_t>(object, "dsd_order", d.dsd_order);
    s.dsd_hinf = float_member(object, "dsd_hinf", d.dsd_hinf);
    s.gapless = bool_member(object, "gapless", d.gapless);
    return s;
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

std::uint32_t target_rate(std::string_view text, std::uint32_t source_rate, Family family) {
    const std::uint64_t base = family_base(source_rate, family);
    const TargetChoice choice = parse_target(text);
    const std::uint64_t rate = choice.factor ? base * choice.factor : choice.hz;
    if (rate <= source_rate)
        throw Error(tr("Quelle hat schon {} Hz, Ziel {} Hz wäre kein Hochrechnen",
                       "the source already has {} Hz, a target of {} Hz would not be upsampling", source_rate, rate));
    return static_cast<std::uint32_t>(rate);
}

}  // namespace quillmere
