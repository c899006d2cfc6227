/*
 * Finds a picture for a track or folder and serves it for the cover request. cover_answer checks
 * the requested path against the libraries, the output and the archive folder, then asks the cover
 * cache. On a miss, find_cover goes level by level: a file's own embedded picture, then the named
 * picture files in the folder, then the embedded picture of its first three music files, and for a
 * folder the same search in its first subfolder. A search that finds nothing is cached like a
 * found cover, while one that throws is not.
 */
#include "server/library/cover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <string>
#include <vector>

#include "common/posix.h"
#include "engine/plan.h"
#include "io/embedded_picture.h"
#include "io/image.h"
#include "server/storage/paths.h"

namespace fs = std::filesystem;

namespace quillmere {

namespace {

constexpr std::array<const char*, 8> cover_names{"folder.jpg", "cover.jpg", "front.jpg", "Folder.jpg",
                                                 "Cover.jpg",  "Front.jpg", "cover.png", "folder.png"};
constexpr std::array<std::string_view, 6> music_extensions{"flac", "wav", "aif", "aiff", "m4a", "dsf"};
// So many of a folder's music files are asked for an embedded picture.
constexpr std::size_t files_tried = 3;

// The whole of a regular file of at most max_cover_bytes; nothing for anything else.
std::optional<std::string> read_image_file(const fs::path& file) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; fstat then turns away
    // anything that is not a regular file.
    const Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!in) return std::nullopt;
    struct stat about {};
    // The size limit is checked before the buffer is allocated, so an oversized file never gets
    // memory.
    if (::fstat(in.get(), &about) != 0 || !S_ISREG(about.st_mode) || static_cast<std::uint64_t>(about.st_size) > max_cover_bytes)
        return std::nullopt;
    std::string bytes(static_cast<std::size_t>(about.st_size), '\0');
    std::size_t got = 0;
    // A read may return fewer bytes than asked, so it loops; EINTR retries, while an error or an
    // early end of file stops the loop.
    while (got < bytes.size()) {
        ssize_t n = ::read(in.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // If the file shrank after fstat, only the bytes actually read are kept.
    bytes.resize(got);
    return bytes;
}

std::optional<Cover> as_cover(std::optional<Picture> picture) {
    if (!picture) return std::nullopt;
    return Cover{std::string(picture->data.begin(), picture->data.end()), picture->mime};
}

std::optional<Cover> cover_file(const fs::path& folder) {
    for (const char* name : cover_names) {
        auto bytes = read_image_file(folder / name);
        if (!bytes) continue;
        // The name alone does not decide: the bytes must be recognised by image_type, whose type
        // becomes the content type, and an unrecognised file moves on to the next name.
        auto view = std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
        if (auto type = image_type(view)) return Cover{std::move(*bytes), *type};
    }
    return std::nullopt;
}

std::optional<Cover> from_music_files(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    // A listing error ends the loop quietly, and only the files gathered so far are tried.
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code kind_ec;
        if (!it->is_directory(kind_ec) && has_ext(it->path(), music_extensions)) files.push_back(it->path());
    }
    // Sorting by path means the same three files are asked each time, whatever order the directory
    // lists them in.
    std::sort(files.begin(), files.end());
    for (std::size_t i = 0; i < files.size() && i < files_tried; ++i)
        if (auto cover = as_cover(embedded_picture(files[i]))) return cover;
    return std::nullopt;
}

// The first entry of `folder` as the system lists it that is a folder; skipped names count here.
std::optional<fs::path> first_subfolder(const fs::path& folder) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code kind_ec;
        if (it->is_directory(kind_ec)) return it->path();
    }
    return std::nullopt;
}

}  // namespace

std::optional<Cover> find_cover(const fs::path& path) {
    // Each level either answers or goes one folder deeper; the component bound ends a descent
    // through links that lead back up.
    fs::path current = path;
    while (true) {
        std::error_code ec;
        const auto kind = fs::status(current, ec);
        const bool is_folder = fs::is_directory(kind);
        // For a file, its parent; a relative name with one component such as "a.flac" has an empty
        // parent, which ends the search below.
        const fs::path folder = is_folder ? current : current.parent_path();
        if (folder.empty()) return std::nullopt;
        if (fs::is_regular_file(kind))
            if (auto cover = as_cover(embedded_picture(current))) return cover;
        if (auto cover = cover_file(folder)) return cover;
        if (auto cover = from_music_files(folder)) return cover;
        // Only a folder goes deeper; a file whose own folder gave nothing has no cover.
        if (!is_folder) return std::nullopt;
        // The root counts as one component, so "/a/b" has three: "/", "a" and "b".
        if (static_cast<std::size_t>(std::distance(current.begin(), current.end())) >= cover_descent_components)
            return std::nullopt;
        auto sub = first_subfolder(current);
        if (!sub) return std::nullopt;
        current = *sub;
    }
}

Answer cover_answer(ServiceState& state, std::string_view path) {
    const SetupState setup = state.setup_state();
    // These are the roots a requested path must lie within.
    std::vector<fs::path> roots = setup.libraries;
    if (setup.output) roots.push_back(*setup.output);
    if (setup.archive) roots.push_back(*setup.archive);
    fs::path checked;
    try {
        checked = checked_path(path, roots);
    } catch (const std::exception&) {
        return not_found();
    }
    // The cached value holds an optional cover, so "searched, nothing found" differs from "never
    // searched".
    auto cover = state.covers.find(checked);
    if (!cover) {
        try {
            cover = find_cover(checked);
        } catch (const std::exception&) {
            return not_found();  // not remembered: the next request looks again
        }
        // The absence of a cover is stored as well, so a folder without one is not searched again.
        state.covers.store(checked, *cover);
    }
    if (!*cover) return not_found();
    // max-age=86400 is one day in seconds.
    return {200, (*cover)->content_type, "max-age=86400", (*cover)->bytes, {}};
}

}  // namespace quillmere
