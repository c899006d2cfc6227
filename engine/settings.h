// The sound settings of one conversion. Their facts (JSON spelling, default, allowed values or
// range, unit, the texts of the command line and of the queue labels) are written once, in the
// table `setting_facts`; the JSON form, validation, the command-line options and the keys of the
// gapless tables are all derived from it. Every function here makes its messages in the display
// language.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/json.h"

namespace quillmere {

enum class Format { Flac, Wav, Dsf };
enum class Family { Auto, F44k1, F48k };
enum class Filter { Nyquist, Steep, Gentle, Brickwall };

// The parsed `gain` text: Auto lowers the level only as far as needed against overload, Db
// applies 10^(db/20), None applies 1.
struct Gain {
    enum class Kind { Auto, Db, None };
    Kind kind = Kind::Auto;
    double db = 0.0;  // only meaningful for Db
    bool operator==(const Gain&) const = default;
};

// The parsed `target` text: a rate name is a multiple of the family base rate ("2fs" … "32fs",
// "dxd" = 8), anything else a number of hertz.
struct TargetChoice {
    std::uint32_t factor = 0;  // of the base rate; 0 for a number of hertz
    std::uint32_t hz = 0;
    bool operator==(const TargetChoice&) const = default;
};

// What validation makes of the text fields, once: the stages read these instead of the text.
struct CheckedSettings {
    TargetChoice target;
    Gain gain;
};

// The range of a gain given in dB.
constexpr int min_gain_db = -60;
constexpr int max_gain_db = 24;

constexpr std::uint64_t max_dsd_order = 8;
// The range of `dsd_hinf` in which the modulator's noise transfer function is designed.
constexpr double min_dsd_hinf = 1.1;
constexpr double max_dsd_hinf = 1.6;


// One value of an enumeration setting: its JSON and command-line spelling, its name in the keys
// of the gapless tables (the enumerator's own name), and what a queue label adds for it (nothing
// when empty).
template <typename E>
struct Spelling {
    E value;
    std::string_view json;
    std::string_view name;
    std::string_view label_de = {};
    std::string_view label_en = {};
};

// The facts of one setting of type T. `json` is the member of the JSON form; the command-line
// option is "--" and the same words joined by "-" ("--dsd-order"), or "--no-…" for a switch that
// is on by default. A value must be one of `allowed` when that is not empty, and lie in
// [`min`, `max`] when `ranged`; `invalid_de`/`invalid_en` say so, with {min} and {max} standing
// for the bounds.
template <typename T>
struct SettingFacts {
    std::string_view json = {};
    T fallback{};                                 // the default
    std::span<const Spelling<T>> spellings = {};  // enumerations only
    std::span<const T> allowed = {};
    bool ranged = false;
    T min{};
    T max{};
    std::string_view unit = {};         // of the number, as the command-line help names it
    std::string_view description = {};  // the command-line help, before the allowed values
    std::string_view values = {};       // how the help lists the values when no list or range says it
    std::string_view invalid_de = {};
    std::string_view invalid_en = {};
    std::string_view label_de = {};  // what a queue label adds when a switch is on
    std::string_view label_en = {};
    bool album_key = false;  // changes an album's measurement
    bool state_key = false;  // changes the modulator's signal or loop
};

// The table itself: one row per member of Settings, in the order of the JSON form.
struct SettingTable {
    SettingFacts<Format> format;
    SettingFacts<std::string> target;
    SettingFacts<Family> family;
    SettingFacts<std::uint32_t> dsd;
    SettingFacts<Filter> filter;
    SettingFacts<std::string> gain;
    SettingFacts<bool> dither;
    SettingFacts<bool> noise_shaping;
    SettingFacts<std::uint32_t> bits;
    SettingFacts<std::uint64_t> dsd_order;
    SettingFacts<double> dsd_hinf;
    SettingFacts<bool> gapless;
};

const SettingTable& setting_facts();

// A rate name of the `target` setting: a multiple of the family's base rate. "dxd" is another
// name for "8fs"; the first name of a multiple is the one shown.
struct RateName {
    std::string_view name;
    std::uint32_t factor;
};
std::span<const RateName> rate_names();

// What a format demands of the other settings, with the message of each refusal. A PCM format
// writes the word lengths in `bits` (empty for DSF, whose setting is then left alone) and states
// rates up to `max_rate_hz` (0 for no limit of its own). The rate message has {max} and {rate}
// in hertz.
struct FormatRules {
    Format format;
    bool pcm = false;
    std::span<const std::uint32_t> bits = {};
    std::uint32_t max_rate_hz = 0;
    std::string_view bits_invalid_de = {};
    std::string_view bits_invalid_en = {};
    std::string_view rate_invalid_de = {};
    std::string_view rate_invalid_en = {};
};
const FormatRules& format_rules(Format format);

struct Settings {
    // The defaults are the table's.
    Format format = setting_facts().format.fallback;
    std::string target = setting_facts().target.fallback;  // rate name or hertz; PCM output only
    Family family = setting_facts().family.fallback;
    std::uint32_t dsd = setting_facts().dsd.fallback;  // multiple of the family base rate
    Filter filter = setting_facts().filter.fallback;
    std::string gain = setting_facts().gain.fallback;
    bool dither = setting_facts().dither.fallback;
    bool noise_shaping = setting_facts().noise_shaping.fallback;
    std::uint32_t bits = setting_facts().bits.fallback;
    std::uint64_t dsd_order = setting_facts().dsd_order.fallback;
    double dsd_hinf = setting_facts().dsd_hinf.fallback;  // bound on the modulator's largest noise gain
    bool gapless = setting_facts().gapless.fallback;

    // The one check of the settings, run alike when they are saved, when jobs are queued, by the
    // command line and at the start of every file, so that what saves always queues. Throws
    // Error with the first failing check's message. Everything that can be known before a
    // source is looked at is checked here: each value, the word lengths and the rate limit of
    // the format, the latter at the lowest rate the target can mean (the 44.1 kHz family unless
    // the 48 kHz family is chosen). Whether a rate suits a source (and the family) is checked
    // per file by target_rate.
    CheckedSettings validate() const;

    bool operator==(const Settings&) const = default;
};

// Calls f(facts, member) for every setting in the table's order: the one place that pairs a row
// of the table with its member of Settings.
template <typename S, typename F>
void for_each_setting(S& s, F&& f) {
    const SettingTable& t = setting_facts();
    f(t.format, s.format);
    f(t.target, s.target);
    f(t.family, s.family);
    f(t.dsd, s.dsd);
    f(t.filter, s.filter);
    f(t.gain, s.gain);
    f(t.dither, s.dither);
    f(t.noise_shaping, s.noise_shaping);
    f(t.bits, s.bits);
    f(t.dsd_order, s.dsd_order);
    f(t.dsd_hinf, s.dsd_hinf);
    f(t.gapless, s.gapless);
}

// The spelling record of an enumeration value.
const Spelling<Format>& spelling(Format value);
const Spelling<Family>& spelling(Family value);
const Spelling<Filter>& spelling(Filter value);

// JSON spellings: "flac", "44k1", "nyquist", ...
const char* to_text(Format value);
const char* to_text(Family value);
const char* to_text(Filter value);

// "--dsd-order", "--no-dither": the command-line option of a setting.
template <typename T>
std::string option_name(const SettingFacts<T>& facts) {
    std::string name(facts.json);
    for (char& c : name)
        if (c == '_') c = '-';
    if constexpr (std::is_same_v<T, bool>)
        if (facts.fallback) return "--no-" + name;
    return "--" + name;
}

// The command-line help of a setting: its description, in its unit, and its values ("order of
// the DSD modulator: 1 to 8", "PCM word length in bits: 24 or 32").
template <typename T>
std::string option_help(const SettingFacts<T>& facts) {
    std::string help(facts.description);
    if (!facts.unit.empty()) help += fmt::format(" in {}", facts.unit);
    if constexpr (std::is_arithmetic_v<T>) {
        if (!facts.allowed.empty()) {
            help += ": ";
            for (std::size_t i = 0; i < facts.allowed.size(); ++i)
                help += fmt::format("{}{}", i == 0 ? "" : i + 1 == facts.allowed.size() ? " or " : ", ", facts.allowed[i]);
            return help;
        }
        if (facts.ranged) return help + fmt::format(": {} to {}", facts.min, facts.max);
    }
    if (!facts.values.empty()) help += fmt::format(": {}", facts.values);
    return help;
}

// The table as the page reads it: one row per setting in the table's order with its key, kind,
// default, allowed values or range, unit, help and labels (both languages), the rate names of
// `target` with their multiples, the base rate of each family and, per format, the rules of
// FormatRules. Independent of the display language.
Json settings_table_json();

// Refuses a FLAC target rate above what a FLAC stream can state, with the format's message.
[[noreturn]] void fail_flac_rate(std::uint32_t rate);

// The members in their fixed order (ordered_json keeps it for the setup file; answers sort them
// anyway).
nlohmann::ordered_json settings_to_json(const Settings& settings);

// Reads a JSON object; missing members (or null) take their defaults, unknown members are
// ignored, wrong types and unknown enumeration spellings fail.
Settings settings_from_json(const Json& object);

// The settings marked for the album key or for the state key of the gapless tables, in the
// table's order, joined by "|"; enumerations by their value names ("Dsf|8fs|Auto|128|Nyquist").
enum class KeyKind { Album, State };
std::string settings_key(const Settings& settings, KeyKind kind);

Gain parse_gain(std::string_view text);
TargetChoice parse_target(std::string_view text);

// 44 100 or 48 000 Hz.
std::uint32_t family_base(std::uint32_t source_rate, Family family);

// DSD in the 48 kHz family is played by hardly any device, so Auto stays in the 44.1 family.
Family dsd_family(Family family);

// The PCM target rate in Hz for a parsed target; strictly above the source rate.
std::uint32_t target_rate(const TargetChoice& target, std::uint32_t source_rate, Family family);
// The same for the text of a target: a rate name ("2fs" … "32fs", "dxd") or a number of hertz.
std::uint32_t target_rate(std::string_view text, std::uint32_t source_rate, Family family);

}  // namespace quillmere
