/*
 * Sweeps spill folders left behind by earlier runs, sparing any whose name carries the id of a
 * live process, and turns SpillError into worded Error messages in the display language. The sweep
 * reads the owner's process id from each folder's name and hands the folders to
 * remove_stale_spills with that liveness test. The wording runs through throw_worded, which
 * spill_failure_text and fail_on_disk both call, so a failed spill reads the same in a report as
 * in a thrown error.
 */
#include "engine/spill.h"

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "common/error.h"
#include "common/lang.h"
#include "common/text.h"
#include "core/spilled.h"
#include "engine/detail/mem.h"

namespace quillmere {

namespace {

namespace fs = std::filesystem;

// The process id in a spill folder's name "quillmere-stufe1-{pid}-{n}", if it has one.
std::optional<pid_t> owner_of(std::string_view name) {
    if (!name.starts_with(spill_folder_prefix)) return std::nullopt;
    name.remove_prefix(spill_folder_prefix.size());
    long long pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The digits must be followed by '-', so "…-4711-3" gives 4711, while "…-4711", "…-0-3" or a
    // name with no digits after the prefix give no owner.
    if (ec != std::errc() || end == name.data() || pid <= 0 || end == name.data() + name.size() || *end != '-')
        return std::nullopt;
    return static_cast<pid_t>(pid);
}

// A process that exists, whether or not we may signal it.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::uint64_t remove_leftover_spills() { return remove_leftover_spills(candidates()); }

std::uint64_t remove_leftover_spills(const std::vector<fs::path>& folders) {
    // A folder whose conversion still runs in another process is not left over.
    auto running = [](std::string_view name) {
        // A name with no owner id counts as not running, so such a folder is left to
        // remove_stale_spills to judge.
        const auto pid = owner_of(name);
        return pid && alive(*pid);
    };
    std::uint64_t removed = 0;
    for (const auto& folder : folders) removed += remove_stale_spills(folder, running);
    return removed;
}

std::string on_disk_text() { return tr("Zwischenergebnis auf der Festplatte", "intermediate on disk"); }

std::string spill_failure_text(const std::exception& e) {
    std::string text;
    // A SpillError carries only a step and a code, so it is first thrown as a worded Error and
    // caught here to get its text.
    if (const auto* spill = dynamic_cast<const SpillError*>(&e)) {
        try {
            throw_worded(*spill);
        } catch (const Error& worded) {
            text = error_text(worded);
        }
    } else {
        text = error_text(e);
    }
    return tr("Zwischenergebnis auf der Festplatte: {}", "intermediate on disk: {}", text);
}

void throw_worded(const SpillError& e) {
    const std::string file = path_text(e.file);
    switch (e.step) {
    case SpillStep::CreateFolder:
        fail_with_cause(
            tr("Zwischenordner {} lässt sich nicht anlegen", "cannot create the intermediate folder {}", file), e.code);
    case SpillStep::CreateFile:
        fail_with_cause(
            tr("Zwischendatei {} lässt sich nicht anlegen", "cannot create the intermediate file {}", file), e.code);
    case SpillStep::Open:
        fail_with_cause(tr("Zwischendatei {} lässt sich nicht öffnen", "cannot open the intermediate file {}", file),
                        e.code);
    case SpillStep::Write:
        fail_with_cause(
            tr("Zwischendatei {} lässt sich nicht schreiben", "cannot write the intermediate file {}", file), e.code);
    case SpillStep::Read:
        fail_with_cause(tr("Zwischendatei {} lässt sich nicht lesen", "cannot read the intermediate file {}", file),
                        e.code);
    // A short read has no system code, so it leaves the switch and fails without a cause.
    case SpillStep::ShortRead: break;
    }
    throw Error(tr("Zwischendatei {} ist kürzer als geschrieben", "the intermediate file {} is shorter than written",
                   file));
}

void fail_on_disk() {
    try {
        // The inner try turns a SpillError into a worded Error, and the outer one wraps any Error
        // as the cause; anything else passes through both unchanged.
        try {
            throw;
        } catch (const SpillError& e) {
            throw_worded(e);
        }
    } catch (const Error&) {
        fail_with_current(on_disk_text());
    }
}

}  // namespace quillmere
