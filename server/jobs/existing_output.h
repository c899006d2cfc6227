// Whether an output already in the target is what a job would make now: converted with the same
// settings it is left alone, converted with others it is converted anew and replaced once the new
// one is complete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "engine/settings.h"

namespace quillmere {

// The rate a job with `settings` makes from a source of `source_rate` Hz, as the pipeline works
// it out; nothing when it cannot.
std::optional<std::uint32_t> produced_rate(std::uint32_t source_rate, const Settings& settings,
                                           const CheckedSettings& checked);

// The same, looking at the source `input` for its rate; nothing when it cannot be read.
std::optional<std::uint32_t> expected_rate(const std::filesystem::path& input, const Settings& settings,
                                           const CheckedSettings& checked);

// Whether the file at `output` holds `rate` Hz and, for PCM, the word length a job with `settings`
// writes (FLAC always 24 bits, WAV the setting's bits); a DSF file is read by its header, anything
// else by a probe. A file that cannot be read is not alike.
bool made_alike(const std::filesystem::path& output, std::uint32_t rate, const Settings& settings);

}  // namespace quillmere
