// One source file to one finished output file: reading, tags and cover, the target rate, the
// memory decision, Stage 1, and then either quantising to PCM and writing FLAC or WAV, or the
// DSD stage and writing DSF. The file is written under the ".part" name and renamed when complete.
#pragma once

#include <filesystem>

#include "common/error.h"
#include "engine/conversion.h"
#include "engine/job.h"
#include "engine/part_file.h"
#include "engine/progress.h"
#include "engine/settings.h"

namespace quillmere {

// Converts `input` into `output` for `job`. Throws Cancelled when the job's stop token stops it
// (at the start too: a job stopped before it began writes nothing), OutputExists
// when something is at `output` already and `existing` is Keep, and Error with the user's message
// otherwise; every error names the file it concerns. The output is written as its ".part" file
// (see PartFile) beneath `job.beneath`, created and locked before the source is read, and renamed
// when complete, so nothing is ever written under `output` except by that rename, and nothing
// through a link below `job.beneath` (the error names the link). A conversion that fails or is
// cancelled removes its own ".part" file; a caller must not remove one itself, as the file by that
// name may be another running conversion's.
Outcome process_file(const std::filesystem::path& input, const std::filesystem::path& output,
                     const Settings& settings, const ConversionJob& job, Existing existing = Existing::Keep);

}  // namespace quillmere
