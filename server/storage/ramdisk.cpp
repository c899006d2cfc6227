#include "server/storage/ramdisk.h"
#include "common/stop.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>

#include "common/error.h"
#include "common/lang.h"
#include "common/text.h"
#include "server/storage/setup.h"
#include "server/state/service_state.h"

namespace fs = std::filesystem;

namespace quillmere {

namespace {

constexpr std::uint64_t gib_bytes = std::uint64_t{1} << 30;
// Memory left to the system and the programs when the largest disk is chosen.
constexpr std::uint64_t reserved_gib = 4;
// The suggestion leaves this much to the system and the conversion itself ...
constexpr std::uint64_t suggest_reserve_gib = 16;
// ... and stays within these bounds.
constexpr std::uint64_t suggest_min_gib = 2;
constexpr std::uint64_t suggest_max_gib = 16;
constexpr std::size_t max_name_chars = 40;
// Disks at once: each is a mount to keep track of, and memory is shared by all of them.
constexpr std::size_t max_disks = 4;


std::string busy_refusal() {
    return tr("gerade wird schon eine RAM-Disk angelegt oder entfernt",
              "a RAM disk is already being created or removed");
}

std::string no_tool_refusal() {
    return tr("auf diesem System kann der Quillmere keine RAM-Disk anlegen",
              "the Quillmere cannot create a RAM disk on this system");
}

bool is_running(const RamDiskJob& job) { return job.state == JobState::Running; }

bool job_running(ServiceState& state) {
    const auto job = state.ramdisks.get();
    return job && is_running(*job);
}

// Checking that no job runs and recording the new one are one holding of the board's lock, so
// that two requests at once cannot both start a job.
void begin_job(ServiceState& state, RamDiskJob job) {
    if (!state.ramdisks.claim(std::move(job), is_running)) throw Error(busy_refusal());
}

void end_job(ServiceState& state, JobState outcome, std::string message) {
    state.ramdisks.change([&](RamDiskJob& job) {
        job.state = outcome;
        job.message = std::move(message);
    });
}

// Runs `work` in a background thread of the state's; its message or its error's text ends the
// job. The request never waits for it; the service's end waits for the system's tool to finish.
void run_job(ServiceState& state, std::function<std::string()> work) {
    try {
        state.background.start([&state, work = std::move(work)](StopToken) {
            try {
                auto message = work();
                end_job(state, JobState::Done, std::move(message));
            } catch (const std::exception& e) {
                end_job(state, JobState::Failed, error_text(e));
            }
        });
    } catch (const std::exception& e) {
        // Without its thread the job would show as running for ever and block every later one.
        end_job(state, JobState::Failed, error_text(e));
        throw;
    }
}

// "gb": a whole number of GiB, not negative; a fraction or a sign is refused, never rounded.
std::uint64_t requested_gib(const Json& body) {
    auto it = body.find("gb");
    if (it == body.end() || it->is_null()) throw Error("missing field `gb`");
    if (!it->is_number_unsigned())
        throw Error(fmt::format("invalid type for `gb`: {} is not a whole number of GB", it->dump()));
    return it->get<std::uint64_t>();
}

bool exists_at(const fs::path& path) {
    std::error_code ec;
    // Not following links: a dangling link is in the way too.
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

bool is_own(const SetupState& setup, const fs::path& mount_point) {
    const std::string text = path_text(mount_point);
    return std::find(setup.setup.ramdisks.begin(), setup.setup.ramdisks.end(), text) != setup.setup.ramdisks.end();
}

// What keeps a disk from being removed, in the display language; nothing when it may go. Only
// disks this service created are its to remove, and never the one holding the target or the
// archive.
std::optional<std::string> kept_because(const SetupState& setup, const fs::path& mount_point) {
    if (setup.output && lies_within(*setup.output, mount_point))
        return tr("{} ist gerade das Ziel. Erst in der Einrichtung ein anderes Ziel wählen",
                  "{} is the current target. Choose another target in the setup first", path_text(mount_point));
    if (setup.archive && lies_within(*setup.archive, mount_point))
        return tr("{} hält gerade das Archiv. Erst in der Einrichtung ein anderes Archiv wählen",
                  "{} holds the archive right now. Choose another archive in the setup first", path_text(mount_point));
    if (!is_own(setup, mount_point))
        return tr("{} ist keine RAM-Disk, die der Quillmere entfernen kann", "{} is not a RAM disk the Quillmere can remove",
                  path_text(mount_point));
    return std::nullopt;
}

// Adds or drops a disk in the setup's list of the service's own disks and saves it. A disk that
// cannot be recorded is still known until the service ends; the log says why it will be
// forgotten then.
void record_own_disk(ServiceState& state, const fs::path& mount_point, bool own) {
    MutexLock saving(state.save_lock);
    const std::string text = path_text(mount_point);
    const SetupState changed = state.change_setup_state([&](SetupState& s) {
        auto& list = s.setup.ramdisks;
        std::erase(list, text);
        if (own) list.push_back(text);
    });
    try {
        save_setup(state, changed.setup, state.current_settings());
    } catch (const std::exception& e) {
        state.service_log(tr("RAM-Disks nicht gespeichert: {}", "RAM disks not saved: {}", error_text(e)));
    }
}

}  // namespace

RamDiskSizes ram_disk_sizes(std::uint64_t total_bytes) {
    const std::uint64_t total_gib = total_bytes / gib_bytes;
    RamDiskSizes sizes;
    sizes.max_gb = total_gib < reserved_gib ? 0 : total_gib - reserved_gib;
    const std::uint64_t spare = total_gib < suggest_reserve_gib ? 0 : total_gib - suggest_reserve_gib;
    sizes.suggest_gb = std::min(std::max(spare, suggest_min_gib), suggest_max_gib);
    return sizes;
}

bool valid_ram_disk_name(std::string_view name) {
    if (name.empty() || name.size() > max_name_chars) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
               c == '_';
    });
}

Json ram_disk_overview(ServiceState& state) {
    const auto& system = *state.platform;
    const auto memory = system.memory();
    const auto sizes = ram_disk_sizes(memory.total);
    const SetupState setup = state.setup_state();
    Json disks = Json::array();
    for (const auto& disk : system.ram_disks()) {
        const auto total = folder_space(disk.mount_point).total;
        Json entry = Json::object();
        entry["path"] = path_text(disk.mount_point);
        entry["size"] = total ? Json(total) : Json();
        entry["own"] = is_own(setup, disk.mount_point);
        const auto kept = kept_because(setup, disk.mount_point);
        entry["removable"] = !kept;
        entry["kept"] = kept ? Json(*kept) : Json();
        disks.push_back(std::move(entry));
    }
    Json job;  // null before the first job
    if (const auto j = state.ramdisks.get())
        job = Json{{"kind", j->kind}, {"state", state_name(j->state)}, {"message", j->message}, {"path", path_text(j->path)}};
    Json overview = Json::object();
    overview["platform"] = system.name();
    overview["ram_total"] = memory.total;
    overview["ram_free"] = memory.available;
    overview["max_gb"] = sizes.max_gb;
    overview["suggest_gb"] = sizes.suggest_gb;
    overview["tool"] = system.can_create_ram_disks();
    overview["letters"] = Json::array();
    overview["disks"] = std::move(disks);
    overview["job"] = std::move(job);
    return overview;
}

Json start_ram_disk_creation(ServiceState& state, std::string_view text) {
    const Json body = parse_json_object(text);
    const std::uint64_t gb = requested_gib(body);
    const std::string raw_name = required_member<std::string>(body, "name");
    const auto& system = *state.platform;

    const auto memory = system.memory();
    const std::uint64_t total_gib = memory.total / gib_bytes;
    const auto max_gb = ram_disk_sizes(memory.total).max_gb;
    if (gb < 1 || gb > max_gb)
        throw Error(tr("Größe zwischen 1 und {} GB wählen (der Rechner hat {} GB Arbeitsspeicher)",
                       "choose a size between 1 and {} GB (the computer has {} GB of memory)", max_gb, total_gib));
    // All disks together follow the rule a single one does: each holds memory up to its size.
    const auto disks = system.ram_disks();
    if (disks.size() >= max_disks)
        throw Error(tr("höchstens {} RAM-Disks; erst eine entfernen", "at most {} RAM disks; remove one first", max_disks));
    std::uint64_t taken_gib = 0;
    std::uint64_t growth = 0;  // what the disks can still fill, taken from the free memory
    for (const auto& disk : disks) {
        const FolderSpace space = folder_space(disk.mount_point);
        taken_gib += (space.total + gib_bytes - 1) / gib_bytes;
        growth += space.free;
    }
    if (taken_gib + gb > max_gb)
        throw Error(tr("die RAM-Disks belegen schon {} GB; zusammen sind höchstens {} GB möglich",
                       "the RAM disks take {} GB already; {} GB at most are possible together", taken_gib, max_gb));
    if (memory.available < gb * gib_bytes)
        throw Error(tr("gerade sind nur {:.1f} GB Arbeitsspeicher frei, weniger wählen oder Programme schließen",
                       "only {:.1f} GB of memory is free right now, choose less or close programs",
                       static_cast<double>(memory.available) / 1e9));
    if (memory.available < gb * gib_bytes + growth)
        throw Error(tr("gerade sind nur {:.1f} GB Arbeitsspeicher frei, und die vorhandenen RAM-Disks können noch "
                       "{:.1f} GB davon füllen; weniger wählen",
                       "only {:.1f} GB of memory is free right now, and the existing RAM disks can still fill {:.1f} "
                       "GB of it; choose less",
                       static_cast<double>(memory.available) / 1e9, static_cast<double>(growth) / 1e9));
    if (job_running(state)) throw Error(busy_refusal());
    const std::string name(trim(raw_name));
    if (!valid_ram_disk_name(name))
        throw Error(tr("Name nur aus Buchstaben, Ziffern, Leerzeichen, - und _ (höchstens 40 Zeichen)",
                       "name only from letters, digits, spaces, - and _ (40 characters at most)"));
    const fs::path mount_point = system.ram_disk_mount_point(name);
    if (exists_at(mount_point))
        throw Error(tr("{} gibt es schon", "{} already exists", path_text(mount_point)));
    if (!system.can_create_ram_disks()) throw Error(no_tool_refusal());

    begin_job(state, {"anlegen", JobState::Running, tr("wird angelegt …", "being created …"), mount_point});
    run_job(state, [&state, platform = state.platform, gb, name, mount_point] {
        platform->create_ram_disk(gb, name, mount_point);
        record_own_disk(state, mount_point, true);
        return tr("RAM-Disk {} mit {} GB angelegt", "RAM disk {} with {} GB created", path_text(mount_point), gb);
    });
    return ram_disk_overview(state);
}

Json start_ram_disk_removal(ServiceState& state, std::string_view text) {
    const std::string requested(trim(required_member<std::string>(parse_json_object(text), "path")));
    const auto& system = *state.platform;

    if (job_running(state)) throw Error(busy_refusal());
    const auto disks = system.ram_disks();
    auto disk = std::find_if(disks.begin(), disks.end(),
                             [&](const platform::RamDiskInfo& d) { return path_text(d.mount_point) == requested; });
    if (disk == disks.end())
        throw Error(tr("{} ist keine RAM-Disk, die der Quillmere entfernen kann",
                       "{} is not a RAM disk the Quillmere can remove", requested));
    if (auto kept = kept_because(state.setup_state(), disk->mount_point)) throw Error(*kept);
    if (!system.can_create_ram_disks()) throw Error(no_tool_refusal());

    begin_job(state, {"entfernen", JobState::Running, tr("wird entfernt …", "being removed …"), disk->mount_point});
    run_job(state, [&state, platform = state.platform, disk = *disk] {
        platform->remove_ram_disk(disk);
        record_own_disk(state, disk.mount_point, false);
        return tr("RAM-Disk {} entfernt, der Speicher ist wieder frei", "RAM disk {} removed, the memory is free again",
                  path_text(disk.mount_point));
    });
    return ram_disk_overview(state);
}

}  // namespace quillmere
