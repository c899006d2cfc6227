// The job queue: adding albums and tracks, removing and cancelling, clearing what is finished,
// and quiet mode. The worker that converts the queued jobs lives in worker.h.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "engine/settings.h"

namespace quillmere {

class ServiceState;

// What a job queued with `settings` produces, in the display language: "DSD128 · am Stück",
// "PCM 8fS · FLAC", "PCM DXD · WAV 32 Bit · 48er".
std::string job_label(const Settings& settings);

// Plans the chosen paths (a body {"paths": [...]}) with the current settings and appends one item
// per job not already waiting or running; copies the pictures and booklets along. Answers
// {"added": n}.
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
