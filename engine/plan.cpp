#include "engine/plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "common/error.h"
#include "common/files.h"
#include "common/lang.h"
#include "common/text.h"
#include "io/names.h"

namespace quillmere {

namespace {

namespace fs = std::filesystem;

// The text after the last "." of a file name, or nothing when the name has no "." or only a
// leading one (".flac" is a hidden file, not an extension).
std::optional<std::string_view> extension_of(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// A name that stands for a folder entry of its own: not empty, not "." or "..", not the root.
bool is_normal_name(const fs::path& part) {
    const auto& text = part.native();
    return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos;
}

// The last real component of `path`, looking through trailing "/" and "." as "/Music/Album/."
// still names Album; nothing when the path ends in ".." or is a root.
std::optional<fs::path> last_normal_name(const fs::path& path) {
    std::optional<fs::path> last;
    for (const auto& part : path) {
        if (part.empty() || part == ".") continue;
        last = part;
    }
    if (last && is_normal_name(*last)) return last;
    return std::nullopt;
}

// `name` with its extension replaced by `extension`, or with it appended after a "." when the name
// has none.
fs::path with_extension(const fs::path& name, std::string_view extension) {
    std::string_view text = name.native();
    auto dot = text.rfind('.');
    std::string stem(dot == std::string_view::npos || dot == 0 ? text : text.substr(0, dot));
    return stem + "." + std::string(extension);
}

const char* output_extension(Format format) {
    switch (format) {
        case Format::Flac: return "flac";
        case Format::Wav: return "wav";
        case Format::Dsf: return "dsf";
    }
    return "dsf";
}

// Device and inode: what makes a folder the same folder whichever link it was reached through.
struct FolderId {
    dev_t device;
    ino_t inode;
    bool operator==(const FolderId&) const = default;
};

std::optional<FolderId> folder_id(const struct stat& status) {
    if (!S_ISDIR(status.st_mode)) return std::nullopt;
    return FolderId{status.st_dev, status.st_ino};
}

// One file found by the walk: its path, and the same path relative to the walked folder.
struct Found {
    fs::path file;
    fs::path relative;
};

// Walks `folder` (reached as `relative` from the top), calling found(file, relative) for each
// file. `open_folders` holds the folders on the current path, so that a link back to one of them
// is not entered again: without that a link cycle makes ever longer paths until the system
// refuses them.
template <typename Sink>
void walk_below(const fs::path& folder, const fs::path& relative, std::optional<FolderId> id,
                std::vector<FolderId>& open_folders, Sink& found) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) throw Error(ec.message());
    if (id) open_folders.push_back(*id);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& entry = it->path();
        const auto name = entry.filename();
        if (is_hidden_name(name)) continue;

        struct stat status;
        if (::stat(entry.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            auto entry_id = folder_id(status);
            if (std::find(open_folders.begin(), open_folders.end(), *entry_id) != open_folders.end())
                continue;
            walk_below(entry, relative / name, entry_id, open_folders, found);
        } else {
            found(entry, relative / name);
        }
    }
    if (ec) throw Error(ec.message());
    if (id) open_folders.pop_back();
}

template <typename Sink>
void walk_folder(const fs::path& folder, Sink&& found) {
    std::vector<FolderId> open_folders;
    struct stat status;
    std::optional<FolderId> id;
    if (::stat(folder.c_str(), &status) == 0) id = folder_id(status);
    walk_below(folder, fs::path(), id, open_folders, found);
}

// Component by component, each compared byte by byte, so "CD1/x" comes before "CD1 x/y" although
// " " is a smaller byte than "/".
bool path_order_less(const fs::path& a, const fs::path& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

// `path` without trailing "/" and "." components: "/Music/Album/." is "/Music/Album".
fs::path tidy(const fs::path& path) {
    std::vector<fs::path> parts(path.begin(), path.end());
    while (!parts.empty() && (parts.back().empty() || parts.back() == ".")) parts.pop_back();
    fs::path tidied;
    for (const auto& part : parts) tidied /= part;
    return tidied;
}

// Where the files of `folder` go below the output folder: the album's folder as `choose` names it,
// then the disc folder when `folder` is one inside a named album; nothing when `folder` has no
// normal name.
fs::path folder_below_output(const fs::path& folder, const AlbumFolderChoice& choose) {
    const fs::path tidied = tidy(folder);
    const auto name = last_normal_name(tidied);
    if (!name) return {};
    fs::path album = tidied;
    fs::path album_name = *name;
    fs::path disc;
    if (is_disc_folder(*name)) {
        if (auto parent_name = last_normal_name(tidied.parent_path())) {
            album = tidied.parent_path();
            album_name = *parent_name;
            disc = *name;
        }
    }
    fs::path below = choose ? choose(album, album_name) : album_name;
    if (!disc.empty()) below /= disc;
    return below;
}

void plan_folder(const fs::path& folder, const fs::path& output_folder, std::string_view extension,
                 const AlbumFolderChoice& choose, Plan& plan) {
    std::vector<Found> files;
    walk_folder(folder, [&](const fs::path& file, const fs::path& relative) { files.push_back({file, relative}); });
    std::stable_sort(files.begin(), files.end(),
                     [](const Found& a, const Found& b) { return path_order_less(a.relative, b.relative); });

    // A folder with nothing to convert or copy gets no folder in the target.
    const bool wanted = std::any_of(files.begin(), files.end(), [](const Found& found) {
        return has_ext(found.file, audio_extensions) || has_ext(found.file, side_file_extensions);
    });
    if (!wanted) return;
    fs::path target = output_folder;
    if (auto below = folder_below_output(folder, choose); !below.empty()) target /= below;
    for (auto& [file, relative] : files) {
        if (has_ext(file, audio_extensions)) {
            auto output = target / relative.parent_path() / with_extension(relative.filename(), extension);
            plan.conversions.push_back({std::move(file), std::move(output)});
        } else if (has_ext(file, side_file_extensions)) {
            auto output = target / relative;
            plan.side_files.push_back({std::move(file), std::move(output)});
        }
    }
}

void plan_file(const fs::path& file, const fs::path& output_folder, std::string_view extension,
               const AlbumFolderChoice& choose, Plan& plan) {
    auto name = file.filename();
    if (!is_normal_name(name)) throw Error(tr("ungültiger Dateiname", "invalid file name"));
    fs::path output = output_folder;
    if (auto below = folder_below_output(file.parent_path(), choose); !below.empty()) output /= below;
    output /= with_extension(name, extension);
    plan.conversions.push_back({file, std::move(output)});
}

}  // namespace

bool has_ext(const fs::path& path, std::span<const std::string_view> extensions) {
    auto name = last_normal_name(path);
    if (!name) return false;
    auto extension = extension_of(name->native());
    if (!extension || !is_valid_utf8(*extension)) return false;
    auto lower = ascii_lower(*extension);
    return std::find(extensions.begin(), extensions.end(), lower) != extensions.end();
}

void walk(const fs::path& folder, std::vector<fs::path>& files) {
    walk_folder(folder, [&](const fs::path& file, const fs::path&) { files.push_back(file); });
}

fs::path album_folder_candidate(const fs::path& album, const fs::path& name, unsigned attempt) {
    if (attempt == 0) return name;
    const auto parent = last_normal_name(tidy(album).parent_path());
    std::string text = name.native();
    if (!parent) return text + fmt::format(" ({})", attempt + 1);
    text += " (" + parent->native();
    if (attempt > 1) text += fmt::format(" {}", attempt);
    return text + ")";
}

fs::path choose_album_folder(const fs::path& album, const fs::path& name,
                             const std::function<bool(const fs::path& candidate)>& claim) {
    for (unsigned attempt = 0; attempt < max_album_folder_attempts; ++attempt) {
        fs::path candidate = album_folder_candidate(album, name, attempt);
        if (claim(candidate)) return candidate;
    }
    throw Error(tr("kein freier Ordnername für {}", "no free folder name for {}", path_text(name)));
}

Plan plan_jobs(std::span<const std::string> chosen_paths, const fs::path& output_folder, const Settings& settings,
               const AlbumFolderChoice& choose) {
    const std::string_view extension = output_extension(settings.format);
    Plan plan;
    for (const auto& text : chosen_paths) {
        const fs::path path(text);
        std::error_code ec;
        const auto status = fs::status(path, ec);
        if (fs::is_directory(status))
            plan_folder(path, output_folder, extension, choose, plan);
        else if (fs::is_regular_file(status))
            plan_file(path, output_folder, extension, choose, plan);
        else
            throw Error(tr("nicht gefunden: {}", "not found: {}", lossy_utf8(text)));
    }
    return plan;
}

}  // namespace quillmere
