// The sound settings of one conversion, their JSON form, and the small functions that turn the
// text fields into numbers. Every function here makes its messages in the display language.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

constexpr std::uint32_t max_dsd_order = 8;
// The range of `dsd_hinf` in which the modulator's noise transfer function is designed.
constexpr double min_dsd_hinf = 1.1;
constexpr double max_dsd_hinf = 1.6;

struct Settings {
    Format format = Format::Dsf;
    std::string target = "8fs";  // rate name or hertz; PCM output only
    Family family = Family::Auto;
    std::uint32_t dsd = 128;  // multiple of the family base rate
    Filter filter = Filter::Nyquist;
    std::string gain = "auto";
    bool dither = true;
    bool noise_shaping = true;
    std::uint32_t bits = 24;
    std::uint64_t dsd_order = 7;
    double dsd_hinf = 1.45;  // bound on the modulator's largest noise gain: 1.1 to 1.6
    bool gapless = false;

    // Throws Error with the first failing check's message. The target's spelling is checked
    // here; whether its rate suits a source (and the family) is checked per file by target_rate.
    void validate() const;

    bool operator==(const Settings&) const = default;
};

// JSON spellings: "flac", "44k1", "nyquist", ...
const char* to_text(Format value);
const char* to_text(Family value);
const char* to_text(Filter value);

// The twelve members in their fixed order (ordered_json keeps it for the setup file; answers sort
// them anyway).
nlohmann::ordered_json settings_to_json(const Settings& settings);

// Reads a JSON object; missing members (or null) take their defaults, unknown members are
// ignored, wrong types and unknown enumeration spellings fail.
Settings settings_from_json(const Json& object);

Gain parse_gain(std::string_view text);

// 44 100 or 48 000 Hz.
std::uint32_t family_base(std::uint32_t source_rate, Family family);

// The PCM target rate in Hz for a rate name ("2fs" … "32fs", "dxd") or a number of hertz;
// strictly above the source rate.
std::uint32_t target_rate(std::string_view text, std::uint32_t source_rate, Family family);

}  // namespace quillmere
