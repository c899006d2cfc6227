// The job queue: adding albums and tracks, removing and cancelling, clearing what is finished,
// and quiet mode. The worker that converts the queued jobs lives in worker.h.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.h"
#include "engine/settings.h"

namespace quillmere {

class ServiceState;

// What a job queued with `settings` produces, in the display language: "DSD128 · am Stück",
// "PCM 8fS · FLAC", "PCM DXD · WAV 32 Bit · 48er".
std::string job_label(const Settings& settings);

// Whether the folder `candidate` (one name) below `output_folder` may hold the album whose source
// folder is `album`, claiming it if so: a folder that is absent is created and marked as the
// album's, one without a marker (made before markers were) is marked, one marked for `album` is
// taken as it is; one marked for another source, or a file or link in its place, is not. When
// the folder cannot be looked at or marked it is taken unmarked, and the conversion into it says
// what is wrong.
bool claim_album_folder(const std::filesystem::path& output_folder, const std::filesystem::path& album,
                        const std::filesystem::path& candidate);

// Plans the chosen paths (a body {"paths": [...]}) with the current settings, each album into the
// folder it claims (the plain name first, see album_folder_candidate), and appends one item per job
// not already waiting or running; copies the pictures and booklets along. An output already in the
// target is noted on its item: "liegt schon im Ziel" when it was made with the same settings,
// else "wird ersetzt (andere Einstellungen)". Answers {"added": n, "skipped": m, "reasons":
// [{"reason": text, "count": k}, …]}, the reasons in the display language and their counts adding
// up to m.
Json enqueue(ServiceState& state, std::string_view body);

// The query value `id`: a running item is asked to stop (it leaves the queue once the engine has
// stopped), any other item with that id is removed. Answers {"ok": true, "cancelling": …}.
Json remove_item(ServiceState& state, std::string_view id);

// Removes every finished item (done, failed, already present). Answers {"ok": true}.
Json clear_finished(ServiceState& state);

// Quiet mode is on only for the value "true" or "1": no new job starts and a running DSD
// modulation pauses. Answers {"quiet": …}.
Json set_quiet(ServiceState& state, std::string_view on);

}  // namespace quillmere
