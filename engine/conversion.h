// The words every part of one conversion shares, from the stages up to the pipeline and its
// callers: where message lines go, what a finished conversion reports, and how a cancel ends it
// (Cancelled, thrown from any depth).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/cancelled.h"

namespace quillmere {

// Receives each finished message line, on the converting thread, in the order they arise.
using LogSink = std::function<void(std::string)>;

struct Outcome {
    double gain_db = 0.0;    // the applied gain, 20·log10(gain)
    double seconds = 0.0;    // duration of the track
    double elapsed = 0.0;    // wall-clock seconds the conversion took
    std::uint32_t rate = 0;  // rate of the written file: the target rate, or the DSD rate
};

}  // namespace quillmere
