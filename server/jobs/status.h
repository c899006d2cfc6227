// The status object the page asks for once a second: what runs and how far it is, an estimate of
// the time it still needs, the queue, the output folder's space and the last lines of the log.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace quillmere {

class ServiceState;
struct EtaSamples;

using TimePoint = std::chrono::steady_clock::time_point;

// Records the fraction of `stage` seen at `now` and estimates the seconds still needed from the
// samples of the last 20 seconds; nothing while quiet, without a fraction, or before the samples
// span more than 2 seconds. A new stage starts the samples afresh.
std::optional<double> estimate_remaining(EtaSamples& samples, const std::string& stage,
                                         std::optional<double> fraction, TimePoint now, bool quiet);

// 16 hexadecimal digits: SipHash-1-3 with both keys 0 over the page text and one 0xFF byte. The
// page reloads itself when the stamp it was served with changes.
std::string page_stamp(std::string_view page);

// The status object; `now` is the time the estimate is taken at.
Json status_json(ServiceState& state, TimePoint now = std::chrono::steady_clock::now());

}  // namespace quillmere
