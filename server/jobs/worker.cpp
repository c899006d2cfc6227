#include "server/jobs/worker.h"
#include "common/stop.h"

#include <array>
#include <chrono>
#include <mutex>
#include <optional>

#include "common/error.h"
#include "common/files.h"
#include "common/lang.h"
#include "common/platform/platform.h"
#include "common/text.h"
#include "engine/pipeline.h"
#include "engine/plan.h"
#include "io/dsf.h"
#include "io/read.h"
#include "server/jobs/existing_output.h"
#include "server/storage/paths.h"
#include "server/storage/setup.h"
#include "server/state/service_state.h"

namespace fs = std::filesystem;

namespace quillmere {

namespace {


using PickedJob = QueueItem;

// Where the job's output would lie in the archive, when both folders are active and the output
// lies inside the output folder.
std::optional<fs::path> archive_twin(const SetupState& setup, const fs::path& output) {
    if (!setup.output || !setup.archive || !lies_within(output, *setup.output)) return std::nullopt;
    return *setup.archive / output.lexically_relative(*setup.output);
}

// Finishes the item `id`; it may have been removed meanwhile.
void finish(ServiceState& state, std::uint64_t id, const std::function<void(QueueItem&)>& change) {
    state.queue.update(id, change);
}

// Copies a matching archived result instead of computing it again. True when the job is done
// with (copied, or failed to copy).
bool reuse_archived(ServiceState& state, const PickedJob& job, const fs::path& candidate) {
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) return false;
    auto rate = expected_rate(job.input, job.settings, job.checked);
    if (!rate || !made_alike(candidate, *rate, job.settings)) return false;
    std::uint64_t copied = 0;
    try {
        copy_tree(candidate, job.output, job.beneath, copied,
                  [](std::uint64_t) {});
    } catch (const std::exception& e) {
        const std::string why = error_text(e);
        finish(state, job.id, [&](QueueItem& item) {
            item.state = JobState::Failed;
            item.message = why;
        });
        state.service_log(tr("  FEHLER beim Kopieren aus dem Archiv: {}", "  ERROR copying from the archive: {}", why));
        return true;
    }
    const std::string done = tr("aus dem Archiv kopiert, nicht neu gerechnet", "copied from the archive, not computed again");
    finish(state, job.id, [&](QueueItem& item) {
        item.state = JobState::Done;
        item.message = done;
    });
    state.service_log(tr("  aus dem Archiv kopiert: {}", "  copied from the archive: {}", path_text(candidate)));
    return true;
}

// The fresh result and the pictures and booklets beside it go to the archive; a failure is
// logged and leaves the job's outcome alone.
void copy_to_archive(ServiceState& state, const fs::path& output, const fs::path& twin, const fs::path& archive) {
    try {
        std::uint64_t copied = 0;
        auto ignore = [](std::uint64_t) {};
        copy_tree(output, twin, archive, copied, ignore);
        for (const auto& entry : fs::directory_iterator(output.parent_path()))
            if (has_ext(entry.path(), side_file_extensions))
                copy_tree(entry.path(), twin.parent_path() / entry.path().filename(), archive, copied, ignore);
        state.service_log(tr("  ins Archiv kopiert → {}", "  copied to the archive → {}", path_text(twin)));
    } catch (const std::exception& e) {
        state.service_log(tr("  Archiv: Kopieren fehlgeschlagen: {}", "  Archive: copy failed: {}", error_text(e)));
    }
}

// The engine has removed its partial file itself: a file of that name may belong to another
// conversion by now, so the worker never removes one.
void cancelled(ServiceState& state, const PickedJob& job) {
    state.queue.drop(job.id);
    state.service_log(tr("  abgebrochen: {}", "  cancelled: {}", path_text(job.input)));
}

// With Keep, a job whose output is there (found before, or made meanwhile) ends as present; with
// Replace the output there is the old one, left intact, and the job has failed.
void failed(ServiceState& state, const PickedJob& job, const std::exception& error, Existing existing) {
    std::error_code ec;
    const bool present = existing == Existing::Keep && fs::exists(fs::symlink_status(job.output, ec));
    const std::string message = present ? std::string(error.what()) : error_text(error);
    finish(state, job.id, [&](QueueItem& item) {
        item.state = present ? JobState::Present : JobState::Failed;
        item.message = message;
    });
    if (!present) state.service_log(tr("  FEHLER: {}", "  ERROR: {}", message));
}

// A job removed at any point of its start is seen at the next look at its own stop token, which
// the remove set under the queue's lock; the engine looks again before it creates anything.
void run_job(ServiceState& state, const PickedJob& job, AlbumSession& albums, const Worker::StartHook& at) {
    const StopToken stop = job.control->stop.get_token();
    auto point = [&](StartPoint p) {
        if (at) at(p, job.id);
        return stop.stop_requested();
    };
    if (point(StartPoint::Picked)) return cancelled(state, job);
    state.service_log("▶ " + path_text(job.input));
    // An output made with the same settings is done; one made with others is converted anew, and
    // the new file replaces it only once complete.
    Existing existing = Existing::Keep;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(job.output, ec))) {
        const auto rate = expected_rate(job.input, job.settings, job.checked);
        if (rate && made_alike(job.output, *rate, job.settings))
            return failed(state, job, Error(tr("existiert schon", "already exists")), existing);
        existing = Existing::Replace;
    }
    if (point(StartPoint::OutputChecked)) return cancelled(state, job);

    const auto twin = archive_twin(state.setup_state(), job.output);
    if (twin && reuse_archived(state, job, *twin)) return;
    if (point(StartPoint::ArchiveChecked)) return cancelled(state, job);

    try {
        if (point(StartPoint::Converting)) throw Cancelled();
        const ConversionJob context{stop,    &job.control->pause,
                                    job.control->progress,
                                    [&](std::string line) { state.service_log("  " + line); },
                                    &albums, job.beneath};
        Outcome outcome = process_file(job.input, job.output, job.settings, context, existing);
        const SetupState setup = state.setup_state();
        if (setup.setup.archiv_auto)
            if (auto fresh_twin = archive_twin(setup, job.output))
                copy_to_archive(state, job.output, *fresh_twin, *setup.archive);
        finish(state, job.id, [&](QueueItem& item) {
            item.state = JobState::Done;
            item.seconds = outcome.seconds;
            item.elapsed = outcome.elapsed;
            item.message = fmt::format("{:.0f} s gerechnet · {:+.1f} dB", outcome.elapsed, outcome.gain_db);
        });
        state.service_log(tr("  fertig in {:.1f} s → {}", "  done in {:.1f} s → {}", outcome.elapsed,
                             path_text(job.output)));
    } catch (const Cancelled&) {
        cancelled(state, job);
    } catch (const std::exception& e) {
        failed(state, job, e, existing);
    }
}

}  // namespace

Worker::Worker(ServiceState& state, StartHook at_start)
    : state_(state), at_start_(std::move(at_start)), thread_([this](StopToken stop) { run(stop); }) {}

Worker::~Worker() {
    thread_.request_stop();
    state_.queue.stop_running();
    thread_.join();
}

void Worker::run(const StopToken& stop) {
    // The conversion's own thread pools start from this thread and inherit its priority, so a
    // conversion using every core still leaves the page's requests answered at once.
    platform::lower_thread_priority();
    while (!stop.stop_requested()) {
        std::optional<QueueItem> job = state_.queue.pick(stop);
        if (!job) continue;
        // The service ending stops the job at work, which then leaves the queue as a cancel does.
        StopCallback end_with_service(stop, [control = job->control] { control->stop.request_stop(); });
        run_job(state_, *job, albums_, at_start_);
    }
}

}  // namespace quillmere
