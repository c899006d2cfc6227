// The one state of every job the service runs: a queued conversion, an archive copy, a RAM-disk
// job. The page reads each state by its German name.
#pragma once

#include <cstdint>

namespace quillmere {

enum class JobState : std::uint8_t { Waiting, Running, Done, Failed, Present };

// "wartet", "laeuft", "fertig", "fehler", "vorhanden"
constexpr const char* state_name(JobState state) {
    switch (state) {
        case JobState::Waiting: return "wartet";
        case JobState::Running: return "laeuft";
        case JobState::Done: return "fertig";
        case JobState::Failed: return "fehler";
        case JobState::Present: return "vorhanden";
    }
    return "";
}

}  // namespace quillmere
