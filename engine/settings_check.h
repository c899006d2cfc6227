// Everything about the sound settings that can be known before any source is looked at, checked
// once before jobs are planned or files written, so that a wrong setting is one error and not one
// failure per file.
#pragma once

#include "engine/settings.h"

namespace quillmere {

// Settings::validate, then for PCM output the spelling of the target and FLAC's rate limit at the
// lowest rate the target can mean (the 44.1 kHz family unless the 48 kHz family is chosen). What
// depends on a source's rate (a target at or below it, a rate of neither family under Auto) is
// left to each file. Throws Error with the same message the file would have failed with.
// Returns what validation made of the text fields.
CheckedSettings check_settings(const Settings& settings);

// "FLAC geht nur bis 384 kHz; für {rate} Hz WAV wählen" / "FLAC only goes up to 384 kHz; …".
[[noreturn]] void fail_flac_rate(std::uint32_t rate);

}  // namespace quillmere
