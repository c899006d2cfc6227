/*
 * Builds the status answer: one snapshot of the queue items, the running job's progress turned
 * into a fraction and an estimate of the remaining seconds, and the setup, disk space, copy state,
 * log lines and a stamp of the page. The estimate keeps a sliding window of (time, fraction)
 * samples in state.eta, which is restarted whenever the running stage's name changes.
 */
#include "server/jobs/status.h"

#include <algorithm>
#include <cmath>

#include "common/lang.h"
#include "common/siphash.h"
#include "common/text.h"
#include "server/page/page.h"
#include "server/storage/setup.h"
#include "server/state/service_state.h"

namespace quillmere {

namespace {

// Samples this old or older (in whole seconds) no longer count.
constexpr std::chrono::seconds sample_life{21};
// The samples must span more than this before an estimate is given.
constexpr std::chrono::seconds shortest_span{2};

// JSON has no NaN or infinity, so a non-finite or absent value becomes null.
Json finite_or_null(std::optional<double> value) {
    if (!value || !std::isfinite(*value)) return Json();
    return *value;
}

Json copy_json(ServiceState& state) {
    const std::optional<CopyStatus> copy = state.copies.get();
    if (!copy) return Json();  // no copy has run yet
    return Json{{"state", state_name(copy->state)}, {"text", copy->text}, {"done", copy->done}, {"total", copy->total}};
}

Json item_json(const QueueItem& item) {
    return Json{{"id", item.id},          {"path", item.path},         {"title", item.title},
                {"artist", item.artist},  {"album", item.album},       {"target", item.target},
                {"state", state_name(item.state)}, {"message", item.message}, {"seconds", finite_or_null(item.seconds)},
                {"elapsed", finite_or_null(item.elapsed)}};
}

}  // namespace

std::optional<double> estimate_remaining(EtaSamples& eta, const std::string& stage, std::optional<double> fraction,
                                         TimePoint now, bool quiet) {
    // Samples from a previous stage are dropped, so the rate is measured within one stage only.
    if (stage != eta.stage) {
        eta.stage = stage;
        eta.samples.clear();
    }
    if (fraction) eta.samples.emplace_back(now, *fraction);
    // Old samples are trimmed even when no new fraction arrives, so a job that stops reporting
    // loses its estimate after sample_life.
    while (!eta.samples.empty() &&
           std::chrono::duration_cast<std::chrono::seconds>(now - eta.samples.front().first) >= sample_life)
        eta.samples.pop_front();
    // In quiet mode samples are still recorded and trimmed, but no estimate is given.
    if (quiet || eta.samples.size() < 2) return std::nullopt;
    const auto& [first_time, first] = eta.samples.front();
    const auto& [last_time, last] = eta.samples.back();
    const double span = std::chrono::duration<double>(last_time - first_time).count();
    // The negated comparison also rejects NaN. No progress, or a span of two seconds or less,
    // gives no estimate.
    if (!(last > first) || span <= std::chrono::duration<double>(shortest_span).count()) return std::nullopt;
    // Straight-line extrapolation: with 0.2 at t=0 and 0.5 at t=6, the rate is 0.05 per second and
    // (1 − 0.5) / 0.05 gives 10 seconds left.
    return (1.0 - last) / ((last - first) / span);
}

// Sixteen hex digits of a SipHash over the page text followed by one 0xFF byte; it is sent as "ui"
// in every status.
std::string page_stamp(std::string_view page) {
    std::string bytes(page);
    bytes.push_back(static_cast<char>(0xFF));
    return fmt::format("{:016x}", siphash13(0, 0, bytes));
}

Json status_json(ServiceState& state, TimePoint now) {
    // 1. The queue as one moment, and the running job's progress from its own record.
    const std::vector<QueueItem> items = state.queue.items();
    const bool quiet = state.queue.quiet();
    const auto running = std::find_if(items.begin(), items.end(),
                                      [](const QueueItem& item) { return item.state == JobState::Running; });
    std::string stage;
    std::optional<double> fraction;
    if (running != items.end()) {
        const Progress& progress = running->control->progress;
        stage = progress.stage();
        const std::uint64_t done = progress.done.load();
        const std::uint64_t total = progress.total.load();
        // A total of 0 leaves no fraction. A done count past the total is capped, so 30 of 20
        // gives 1.0.
        if (total != 0) fraction = std::min(static_cast<double>(done) / static_cast<double>(total), 1.0);
    }
    // 2. Remaining time.
    const std::optional<double> eta =
        state.eta.with([&](EtaSamples& samples) { return estimate_remaining(samples, stage, fraction, now, quiet); });
    // The output folder's space is read with no lock held: a sleeping network drive must not hold
    // up anything else.
    const SetupState setup = state.setup_state();
    const FolderSpace space = setup.output ? folder_space(*setup.output) : FolderSpace{};
    // Being static, the stamp is computed once per process, on the first status call.
    static const std::string stamp = page_stamp(page_text());

    Json queue = Json::array();
    for (const auto& item : items) queue.push_back(item_json(item));
    Json status{
        {"host", state.host_name},
        {"ui", stamp},
        {"can_quit", state.can_quit},
        {"output", setup.output ? path_text(*setup.output) : std::string()},
        {"disk", to_json(space)},
        {"setup_needed", !setup.output || setup.libraries.empty()},
        {"problem", setup.problem.value_or("")},
        {"lang", language_code(display_language())},
        {"lang_set", setup.setup.sprache.has_value()},
        {"archiv", setup.archive.has_value()},
        {"kopie", copy_json(state)},
        {"quiet", quiet},
        {"queue", std::move(queue)},
        {"log", state.log.last(status_log_lines)},
    };
    // "current" is null when no item is running.
    status["current"] = running != items.end()
                            ? Json{{"stage", stage}, {"fraction", finite_or_null(fraction)}, {"eta", finite_or_null(eta)}}
                            : Json();
    return status;
}

}  // namespace quillmere
