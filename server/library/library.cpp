/*
 * Builds the JSON for walking the libraries from the page and for the folder picker of the setup
 * form. Both go through list_folder, which gives the subfolders sorted by lower-cased name and, on
 * request, the music files. browse accepts only paths inside the libraries, sorts their tracks by
 * path and probes each one for its tags and length. dirs accepts any folder of the computer after
 * resolving it with fs::canonical, and at the top level offers "/", the home folder and the
 * volumes found in the platform's volume places.
 */
#include "server/library/library.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/files.h"
#include "common/lang.h"
#include "common/text.h"
#include "engine/plan.h"
#include "io/read.h"
#include "server/storage/paths.h"
#include "server/storage/setup.h"
#include "server/state/service_state.h"

namespace fs = std::filesystem;

namespace quillmere {

namespace {

// A folder as shown to the page: its display name, its sort key and its full path.
struct Named {
    std::string name;
    std::string key;  // the name lower-cased, for sorting
    fs::path path;
};

void sort_by_lower_name(std::vector<Named>& folders) {
    // std::sort is not stable, so names that differ only by case, such as "Jazz" and "jazz", can
    // come in either order.
    std::sort(folders.begin(), folders.end(), [](const Named& a, const Named& b) { return a.key < b.key; });
}

Json entries_json(const std::vector<Named>& folders) {
    Json list = Json::array();
    for (const auto& f : folders) list.push_back(Json{{"name", f.name}, {"path", path_text(f.path)}});
    return list;
}

Named named(const fs::path& path) {
    std::string name = path_text(path.filename());
    return {name, lower_text(name), path};
}

// The subfolders (links to folders included) of `folder` without the skipped names, and, when
// `tracks` is given, its music files. Throws with the system's reason when it cannot be listed.
std::vector<Named> list_folder(const fs::path& folder, std::vector<fs::path>* tracks) {
    std::vector<Named> folders;
    std::error_code ec;
    // An error while listing, even after some entries, ends the loop, and the check after it
    // throws instead of returning a partial list.
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& entry = it->path();
        if (is_skipped_name(entry.filename())) continue;
        std::error_code kind_ec;
        // is_directory follows links, so a link to a folder counts as a subfolder; an entry whose
        // kind cannot be read is not taken as a folder and may still count as a track by its
        // extension.
        if (it->is_directory(kind_ec)) folders.push_back(named(entry));
        else if (tracks && has_ext(entry, audio_extensions)) tracks->push_back(entry);
    }
    if (ec) fail_with_cause(path_text(folder), ec);
    sort_by_lower_name(folders);
    return folders;
}

Json track_json(const fs::path& file) {
    const std::string file_name = path_text(file.filename());
    // The defaults are the whole row for a file that cannot be probed: its file name as title, no
    // length and rate 0.
    Json track{{"path", path_text(file)}, {"file", file_name}, {"no", ""},       {"title", file_name},
               {"artist", ""},            {"album", ""},       {"seconds", nullptr}, {"rate", 0},
               {"bits", nullptr}};
    ProbeInfo info;
    try {
        info = probe(file);
    } catch (const std::exception&) {
        return track;  // a damaged file is still shown, under its name
    }
    // A track number such as "3/12" keeps only the part before the slash, "3".
    if (auto no = info.tags.get("TRACKNUMBER")) track["no"] = no->substr(0, no->find('/'));
    if (auto title = info.tags.get("TITLE")) track["title"] = *title;
    track["artist"] = info.tags.get("ARTIST").value_or("");
    track["album"] = info.tags.get("ALBUM").value_or("");
    // A missing or non-finite length stays null.
    if (info.duration && std::isfinite(*info.duration)) track["seconds"] = *info.duration;
    track["rate"] = info.rate;
    if (info.bits) track["bits"] = *info.bits;
    return track;
}

Json top_level(const std::vector<fs::path>& libraries) {
    Json list = Json::array();
    // At the top level each library is named by its full path.
    for (const auto& library : libraries) list.push_back(Json{{"name", path_text(library)}, {"path", path_text(library)}});
    return Json{{"path", ""}, {"parent", nullptr}, {"dirs", list}, {"tracks", Json::array()}};
}

}  // namespace

Json browse(ServiceState& state, std::string_view path) {
    const auto libraries = state.libraries();
    if (path.empty()) return top_level(libraries);
    // Throws for a path outside the libraries, before anything is listed.
    const fs::path folder = checked_path(path, libraries);
    const fs::path parent = folder.parent_path();
    // The parent is offered only when it lies within some library; at a library folder itself it
    // does not, and "parent" becomes null.
    const bool parent_shared = std::any_of(libraries.begin(), libraries.end(),
                                           [&](const fs::path& library) { return lies_within(parent, library); });
    std::vector<fs::path> files;
    const auto folders = list_folder(folder, &files);
    std::sort(files.begin(), files.end());
    Json tracks = Json::array();
    for (const auto& file : files) tracks.push_back(track_json(file));
    return Json{{"path", path_text(folder)},
                {"name", path_text(folder.filename())},
                {"parent", parent_shared ? Json(path_text(parent)) : Json(nullptr)},
                {"dirs", entries_json(folders)},
                {"tracks", tracks}};
}

Json dirs(ServiceState& state, std::string_view path) {
    if (path.empty()) {
        std::vector<Named> top{{"/", "/", "/"}};
        // Without HOME there is no home entry; "/" always comes first.
        if (const char* home = std::getenv("HOME")) top.push_back({tr("Benutzerordner", "Home folder"), "", home});
        for (const auto& place : state.platform->volume_places()) {
            std::vector<Named> volumes;
            try {
                volumes = list_folder(place, nullptr);
            } catch (const std::exception&) {
                continue;  // a place that does not exist on this computer has no volumes
            }
            // Entries whose names begin with "com.apple." are left out of the volumes.
            std::erase_if(volumes, [](const Named& v) { return v.name.starts_with("com.apple."); });
            top.insert(top.end(), volumes.begin(), volumes.end());
        }
        return Json{{"path", ""}, {"parent", nullptr}, {"network", true}, {"dirs", entries_json(top)}};
    }
    // A bare server name such as \\nas, with no backslash after the first two characters, gets the
    // platform's hint for "nas" as an error; \\nas\music goes on to be resolved as a path.
    if (path.starts_with("\\\\") && path.find('\\', 2) == std::string_view::npos)
        throw Error(state.platform->network_share_hint(path.substr(2)));
    std::error_code ec;
    // canonical resolves links and relative parts and fails for a path that does not exist.
    const fs::path folder = fs::canonical(fs::path(path), ec);
    if (ec) fail_with_cause(tr("nicht gefunden: {}", "not found: {}", path), ec);
    const auto folders = list_folder(folder, nullptr);
    const fs::path parent = folder.parent_path();
    // At the root the parent is the folder itself, so "parent" is an empty string there rather
    // than null.
    return Json{{"path", path_text(folder)},
                {"parent", parent == folder ? std::string() : path_text(parent)},
                {"dirs", entries_json(folders)}};
}

}  // namespace quillmere
