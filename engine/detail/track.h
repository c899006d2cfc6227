// What the stages of one conversion share: the decoded source, the rates and range of Stage 1,
// the settings with the parsed gain, and the job's own context: its stop token, pause gate,
// progress record, log and album session. Made by process_file and
// handed to the PCM or DSD stage; only the converting thread touches it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/dsd.h"
#include "core/reconstruct.h"
#include "engine/conversion.h"
#include "engine/job.h"
#include "engine/detail/stage_range.h"
#include "engine/part_file.h"
#include "engine/progress.h"
#include "engine/settings.h"
#include "io/output_file.h"
#include "io/read.h"

namespace quillmere {

struct Track {
    Track(std::filesystem::path output, PartFile& part, const Settings& settings, Gain gain, const ConversionJob& job,
          std::chrono::steady_clock::time_point started)
        : output(std::move(output)),
          part(part),
          settings(settings),
          gain(gain),
          job(job),
          progress(job.progress),
          log(job.log),
          started(started) {}

    std::filesystem::path output;
    PartFile& part;  // created and locked before the work began
    const Settings& settings;
    Gain gain;
    const ConversionJob& job;  // its stop token, pause gate and album session
    Progress& progress;
    const LogSink& log;
    std::chrono::steady_clock::time_point started;

    Decoded source;  // its channels are released as Stage 1 consumes them
    std::uint32_t stage1_rate = 0;
    ReconstructParams params;
    StageRange range;
    double seconds = 0.0;  // what Outcome reports as the track's duration

    // Set when the level has to be shared beyond this file (a gapless album measured it).
    std::optional<double> shared_peak;
    // Modulator continuation across album tracks: the hooks handed to every channel, and where
    // the channels' end states go once all are modulated. Unset for a file of its own.
    const AlbumHooks* modulator_album = nullptr;
    std::function<void(std::span<const ChannelBits>)> store_states;

    void check_cancel() const {
        job.throw_if_stopped();
    }
    // Wall-clock seconds since the conversion began.
    double elapsed() const;
    std::uint64_t channels() const { return source.channels.size(); }
};

// Seconds since `since` on the monotonic clock.
double seconds_since(std::chrono::steady_clock::time_point since);

// The end every output shares: the "Schreiben" stage, `write` called with the ".part" file, and
// that file renamed to the output. Failures name the file and carry the system's text.
void write_output(const Track& track, const std::function<void(OutputFile&)>& write);

// Frees a vector's memory now rather than when its owner goes.
template <typename T, typename Allocator>
void release(std::vector<T, Allocator>& v) {
    std::vector<T, Allocator>().swap(v);
}

}  // namespace quillmere
