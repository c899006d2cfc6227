#include "server/storage/archive.h"
#include "common/stop.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/beneath.h"
#include "common/cancelled.h"
#include "common/error.h"
#include "common/files.h"
#include "common/lang.h"
#include "common/posix.h"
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

// The names the service writes into the target besides results and side files: the write probe
// of the setup, and the marker of the album a folder was converted from.
constexpr std::array<std::string_view, 2> own_names{".quillmere-schreibtest", album_marker_name};

bool result_or_side_file(std::string_view name) {
    const fs::path file(name);
    return has_ext(file, result_extensions) || has_ext(file, side_file_extensions);
}

// Whether the service writes files of this name into the target: results ("01.flac"), side files
// ("cover.jpg"), a result's part file ("01.flac.part"), a copy's temporary (".cover.jpg.kopie")
// and its own marker files.
bool written_by_quillmere(std::string_view name) {
    constexpr std::string_view part = ".part";
    constexpr std::string_view kopie = ".kopie";
    if (result_or_side_file(name)) return true;
    if (name.ends_with(part)) return has_ext(fs::path(name.substr(0, name.size() - part.size())), result_extensions);
    if (name.starts_with('.') && name.ends_with(kopie) && name.size() > 1 + kopie.size())
        return result_or_side_file(name.substr(1, name.size() - 1 - kopie.size()));
    return std::find(own_names.begin(), own_names.end(), name) != own_names.end();
}

// The names in the open folder `folder`.
std::vector<std::string> names_in(int folder, const fs::path& shown) {
    DIR* listing = ::fdopendir(::dup(folder));
    if (!listing) fail_with_cause(path_text(shown), last_error());
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    const std::error_code code = errno != 0 ? last_error() : std::error_code();
    ::closedir(listing);
    if (code) fail_with_cause(path_text(shown), code);
    return names;
}

// Removes `name` in the open folder `holder` (`shown` for messages) as far as the service wrote
// it: its own files, then each folder left empty. Everything else stays and adds to `left`; a
// link is neither followed nor removed. Each step goes by descriptor from the folder above, so a
// folder swapped for a link meanwhile is seen as the link.
void remove_written(int holder, const std::string& name, const fs::path& shown, std::size_t& left) {
    struct stat info {};
    if (::fstatat(holder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;  // gone meanwhile
        fail_with_cause(path_text(shown), last_error());
    }
    if (S_ISREG(info.st_mode) && written_by_quillmere(name)) {
        if (::unlinkat(holder, name.c_str(), 0) != 0 && errno != ENOENT) fail_with_cause(path_text(shown), last_error());
        return;
    }
    if (!S_ISDIR(info.st_mode)) {
        ++left;
        return;
    }
    const Fd folder(::openat(holder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        if (errno == ELOOP || errno == ENOTDIR) {  // a link in its place by now
            ++left;
            return;
        }
        fail_with_cause(path_text(shown), last_error());
    }
    const std::size_t left_before = left;
    for (const auto& inner : names_in(folder.get(), shown)) remove_written(folder.get(), inner, shown / inner, left);
    // AT_REMOVEDIR removes only an empty folder and never a link that took its place.
    if (left == left_before && ::unlinkat(holder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
        errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR)
        fail_with_cause(path_text(shown), last_error());
}

void end_copy(ServiceState& state, JobState outcome, std::string text) {
    state.copies.change([&](CopyStatus& copy) {
        copy.state = outcome;
        copy.text = std::move(text);
    });
}

// A copy stopped by the service's end throws Cancelled from its progress report; what it had
// written so far is its partial file, which copy_tree removes.
void run_copy(ServiceState& state, const fs::path& from, const fs::path& to, const fs::path& beneath,
              const std::string& label, const StopToken& stop) {
    std::uint64_t copied = 0;
    try {
        copy_tree(from, to, beneath, copied, [&](std::uint64_t done) {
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
    const Beneath root(output);
    const fs::path relative = root.relative(entry);
    // The folder holding the entry, opened beneath the target without following any link, so
    // that a link swapped in after the checks above cannot lead the removal out of it.
    const Fd holder(open_beneath(root.fd(), relative.parent_path(), O_RDONLY | O_DIRECTORY));
    if (!holder) {
        const std::error_code code = last_error();
        if (const auto link = root.link_on_the_way(relative.parent_path()))
            throw Error(tr("{} ist ein Verweis; Quillmere löscht nicht durch Verweise",
                           "{} is a link; Quillmere does not delete through links", path_text(output / *link)));
        fail_with_cause(path_text(entry), code);
    }
    std::size_t left = 0;
    try {
        struct stat info {};
        if (::fstatat(holder.get(), relative.filename().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            fail_with_cause(path_text(entry), last_error());
        remove_written(holder.get(), relative.filename().native(), entry, left);
    } catch (...) {
        // Even a removal that failed half-way may have taken pictures away.
        state.covers.forget_below(entry);
        throw;
    }
    state.covers.forget_below(entry);
    Json answer{{"ok", true}, {"left", left}};
    if (left > 0)
        answer["message"] = tr("{} Dateien blieben liegen, die Quillmere nicht geschrieben hat",
                               "{} files were left that Quillmere did not write", left);
    return answer;
}

Json save_to_archive(ServiceState& state, std::string_view body) {
    const fs::path output = state.output_folder();
    const fs::path archive = state.archive_folder();
    const CopyPlan plan = plan_copy(body, output, archive);
    if (!fits(archive, plan.size))
        throw Error(tr("im Archiv ist nicht genug Platz für {}", "not enough space in the archive for {}", plan.relative));
    start_copy(state, plan.from, plan.to, archive, tr("„{}“ ins Archiv", "“{}” to the archive", plan.relative),
               plan.size);
    return Json{{"ok", true}};
}

Json load_from_archive(ServiceState& state, std::string_view body) {
    const fs::path output = state.output_folder();
    const fs::path archive = state.archive_folder();
    const CopyPlan plan = plan_copy(body, archive, output);
    if (!fits(output, plan.size))
        throw Error(tr("auf der RAM-Disk ist nicht genug Platz für {}; erst etwas entfernen",
                       "not enough space on the RAM disk for {}; remove something first", plan.relative));
    start_copy(state, plan.from, plan.to, output,
               tr("„{}“ auf die RAM-Disk", "“{}” to the RAM disk", plan.relative), plan.size);
    return Json{{"ok", true}};
}

void start_copy(ServiceState& state, const fs::path& from, const fs::path& to, const fs::path& beneath,
                const std::string& label, std::uint64_t total) {
    // Checking and claiming are one holding of the board's lock, so two requests at once cannot
    // both start a copy.
    const bool claimed = state.copies.claim(CopyStatus{JobState::Running, label, 0, total},
                                            [](const CopyStatus& copy) { return copy.state == JobState::Running; });
    if (!claimed)
        throw Error(tr("es wird gerade schon kopiert, bitte kurz warten", "a copy is already running, please wait a moment"));
    try {
        state.background.start(
            [&state, from, to, beneath, label](StopToken stop) { run_copy(state, from, to, beneath, label, stop); });
    } catch (const std::exception& e) {
        // Without its thread the copy would show as running for ever and block every later one.
        end_copy(state, JobState::Failed, fmt::format("{}: {}", label, error_text(e)));
        throw;
    }
}

}  // namespace quillmere
