#include "server/storage/archive.h"
#include "common/stop.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/cancelled.h"
#include "common/error.h"
#include "common/files.h"
#include "common/lang.h"
#include "common/text.h"
#include "engine/plan.h"
#include "server/storage/paths.h"
#include "server/storage/setup.h"
#include "server/state/service_state.h"

namespace fs = std::filesystem;

namespace quillmere {

namespace {

// The files the service writes; an archive entry without any of them holds no results.
constexpr std::array<std::string_view, 3> result_extensions{"dsf", "flac", "wav"};


using FolderId = std::pair<dev_t, ino_t>;

std::uint64_t size_below(const fs::path& path, std::vector<FolderId>& open_folders) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return 0;
    if (S_ISREG(info.st_mode)) return static_cast<std::uint64_t>(info.st_size);
    if (!S_ISDIR(info.st_mode)) return 0;
    const FolderId id{info.st_dev, info.st_ino};
    if (std::find(open_folders.begin(), open_folders.end(), id) != open_folders.end()) return 0;
    open_folders.push_back(id);
    std::uint64_t total = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (!is_skipped_name(it->path().filename())) total += size_below(it->path(), open_folders);
    open_folders.pop_back();
    return total;
}

// The entries directly inside `folder` that listings show; a folder that cannot be listed is the
// answer's error.
std::vector<fs::path> listed_entries(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (!is_skipped_name(it->path().filename())) entries.push_back(it->path());
    if (ec) fail_with_cause(path_text(folder), ec);
    return entries;
}

// The DSF, FLAC and WAV files below a folder; a part that cannot be listed only leaves its files out.
std::vector<fs::path> results_below(const fs::path& folder) {
    std::vector<fs::path> files;
    try {
        walk(folder, files);
    } catch (const Error&) {
        // What was found before the unreadable folder stays.
    }
    std::erase_if(files, [](const fs::path& file) { return !has_ext(file, result_extensions); });
    return files;
}

bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool exists_at(const fs::path& path) {
    std::error_code ec;
    // Not following links: a dangling link is something of that name too.
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

void sort_by_lower_name(std::vector<Json>& items) {
    std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) {
        const auto& x = a["name"].get_ref<const std::string&>();
        const auto& y = b["name"].get_ref<const std::string&>();
        return std::pair(ascii_lower(x), x) < std::pair(ascii_lower(y), y);
    });
}

Json listing(std::vector<Json> items, const fs::path& folder) {
    sort_by_lower_name(items);
    return Json{{"items", std::move(items)}, {"disk", to_json(folder_space(folder))}};
}

Json output_item(const fs::path& entry, const std::optional<fs::path>& archive) {
    const bool dir = is_folder(entry);
    const std::uint64_t size = tree_size(entry);
    std::vector<fs::path> names;
    if (dir)
        for (const auto& file : results_below(entry)) names.push_back(file.filename());
    // Byte order of the names, not of whole paths.
    std::sort(names.begin(), names.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    Json files = Json::array();
    for (const auto& name : names) files.push_back(path_text(name));
    Json archived;  // null: the archive has nothing of this name
    if (archive && exists_at(*archive / entry.filename())) archived = tree_size(*archive / entry.filename()) >= size;
    return Json{{"name", path_text(entry.filename())}, {"path", path_text(entry)}, {"size", size},
                {"files", std::move(files)},           {"dir", dir},               {"archived", std::move(archived)}};
}

std::string path_from(std::string_view body) { return required_member<std::string>(parse_json_object(body), "path"); }

// The text made absolute without resolving links, "." and empty components dropped; checked_path
// has refused "..".
fs::path absolute_as_given(std::string_view text) {
    fs::path absolute;
    for (const auto& part : fs::absolute(fs::path(text)))
        if (part != "." && !part.empty()) absolute /= part;
    return absolute;
}

// What a delete request removes. A path that lies inside the output folder as written names that
// entry itself, even when it is a link (resolving it would delete the link's target); the folder
// holding it must resolve inside the output folder, so that no link on the way leads out of it.
// A path that only resolves into the output folder names what it resolves to.
fs::path entry_to_delete(std::string_view text, const fs::path& output) {
    const fs::path checked = checked_path(text, {output});
    fs::path entry = absolute_as_given(text);
    if (!lies_within(entry, output)) entry = checked;
    if (entry == output)
        throw Error(tr("der Ausgabeordner selbst wird nicht gelöscht", "the output folder itself is not deleted"));
    std::error_code ec;
    const fs::path holder = fs::canonical(entry.parent_path(), ec);
    if (ec) fail_with_cause(tr("Pfad nicht gefunden", "path not found"), ec);
    if (!lies_within(holder, output))
        throw Error(tr("Pfad liegt außerhalb der freigegebenen Ordner", "path lies outside the shared folders"));
    return entry;
}

void end_copy(ServiceState& state, JobState outcome, std::string text) {
    state.copies.change([&](CopyStatus& copy) {
        copy.state = outcome;
        copy.text = std::move(text);
    });
}

// A copy stopped by the service's end throws Cancelled from its progress report; what it had
// written so far is its partial file, which copy_tree removes.
void run_copy(ServiceState& state, const fs::path& from, const fs::path& to, const std::string& label,
              const StopToken& stop) {
    std::uint64_t copied = 0;
    try {
        copy_tree(from, to, copied, [&](std::uint64_t done) {
            if (stop.stop_requested()) throw Cancelled();
            state.copies.change([&](CopyStatus& copy) { copy.done = done; });
        });
    } catch (const Cancelled& e) {
        const std::string text = fmt::format("{}: {}", label, e.what());
        state.service_log(tr("Kopieren abgebrochen: {}", "Copy cancelled: {}", text));
        end_copy(state, JobState::Failed, text);
        return;
    } catch (const std::exception& e) {
        const std::string text = fmt::format("{}: {}", label, error_text(e));
        // Logged first, and never under the copy lock (the status takes the log lock after it):
        // whoever sees the copy ended finds its line in the log as well.
        state.service_log(tr("Kopieren fehlgeschlagen: {}", "Copy failed: {}", text));
        end_copy(state, JobState::Failed, text);
        return;
    }
    const std::string text = tr("{}: fertig", "{}: done", label);
    state.service_log(text);
    end_copy(state, JobState::Done, text);
}

// Where `path` (checked against `source`) goes below `destination`, after the space check.
struct CopyPlan {
    fs::path from;
    fs::path to;
    std::string relative;
    std::uint64_t size = 0;
};

CopyPlan plan_copy(std::string_view body, const fs::path& source, const fs::path& destination) {
    const fs::path from = checked_path(path_from(body), {source});
    const fs::path relative = from.lexically_relative(source);
    if (relative.empty() || relative == ".")
        throw Error(tr("bitte ein Album oder Stück wählen", "please choose an album or track"));
    return {from, destination / relative, path_text(relative), tree_size(from)};
}

// False only when the space can be read and is too small; exact bytes, no margin.
bool fits(const fs::path& folder, std::uint64_t bytes) {
    const FolderSpace space = folder_space(folder);
    return space.total == 0 || space.free >= bytes;
}

}  // namespace

std::uint64_t tree_size(const fs::path& path) {
    std::vector<FolderId> open_folders;
    return size_below(path, open_folders);
}

Json output_listing(const ServiceState& state) {
    const fs::path output = state.output_folder();
    const std::optional<fs::path> archive = state.setup_state().archive;
    std::vector<Json> items;
    for (const auto& entry : listed_entries(output)) items.push_back(output_item(entry, archive));
    return listing(std::move(items), output);
}

Json archive_listing(const ServiceState& state) {
    const fs::path archive = state.archive_folder();
    const std::optional<fs::path> output = state.setup_state().output;
    std::vector<Json> items;
    for (const auto& entry : listed_entries(archive)) {
        std::size_t files = 0;
        if (is_folder(entry))
            files = results_below(entry).size();
        else
            files = has_ext(entry, result_extensions) ? 1 : 0;
        if (files == 0) continue;
        items.push_back(Json{{"name", path_text(entry.filename())},
                             {"path", path_text(entry)},
                             {"size", tree_size(entry)},
                             {"files", files},
                             {"on_ram", output && exists_at(*output / entry.filename())}});
    }
    return listing(std::move(items), archive);
}

Json delete_output_entry(ServiceState& state, std::string_view body) {
    const fs::path output = state.output_folder();
    const fs::path entry = entry_to_delete(path_from(body), output);
    std::error_code ec;
    // remove_all never follows a link, neither the entry's own nor one inside a folder it empties.
    if (fs::is_directory(fs::symlink_status(entry, ec)))
        fs::remove_all(entry, ec);
    else if (!ec)
        fs::remove(entry, ec);
    // Even a removal that failed half-way may have taken pictures away.
    state.covers.forget_below(entry);
    if (ec) fail_with_cause(path_text(entry), ec);
    return Json{{"ok", true}};
}

Json save_to_archive(ServiceState& state, std::string_view body) {
    const fs::path output = state.output_folder();
    const fs::path archive = state.archive_folder();
    const CopyPlan plan = plan_copy(body, output, archive);
    if (!fits(archive, plan.size))
        throw Error(tr("im Archiv ist nicht genug Platz für {}", "not enough space in the archive for {}", plan.relative));
    start_copy(state, plan.from, plan.to, tr("„{}“ ins Archiv", "“{}” to the archive", plan.relative), plan.size);
    return Json{{"ok", true}};
}

Json load_from_archive(ServiceState& state, std::string_view body) {
    const fs::path output = state.output_folder();
    const fs::path archive = state.archive_folder();
    const CopyPlan plan = plan_copy(body, archive, output);
    if (!fits(output, plan.size))
        throw Error(tr("auf der RAM-Disk ist nicht genug Platz für {}; erst etwas entfernen",
                       "not enough space on the RAM disk for {}; remove something first", plan.relative));
    start_copy(state, plan.from, plan.to, tr("„{}“ auf die RAM-Disk", "“{}” to the RAM disk", plan.relative),
               plan.size);
    return Json{{"ok", true}};
}

void start_copy(ServiceState& state, const fs::path& from, const fs::path& to, const std::string& label,
                std::uint64_t total) {
    // Checking and claiming are one holding of the board's lock, so two requests at once cannot
    // both start a copy.
    const bool claimed = state.copies.claim(CopyStatus{JobState::Running, label, 0, total},
                                            [](const CopyStatus& copy) { return copy.state == JobState::Running; });
    if (!claimed)
        throw Error(tr("es wird gerade schon kopiert, bitte kurz warten", "a copy is already running, please wait a moment"));
    try {
        state.background.start([&state, from, to, label](StopToken stop) { run_copy(state, from, to, label, stop); });
    } catch (const std::exception& e) {
        // Without its thread the copy would show as running for ever and block every later one.
        end_copy(state, JobState::Failed, fmt::format("{}: {}", label, error_text(e)));
        throw;
    }
}

}  // namespace quillmere
