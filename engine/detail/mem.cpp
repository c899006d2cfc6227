/*
 * Picks where a spilled Stage 1 intermediate goes and reads the machine's memory through the
 * platform layer. Candidate folders (temp, executable folder, working folder) are normalised and
 * adjacent duplicates dropped. Each is asked for its free bytes in order, and choose_spill returns
 * the first with room for all channels, else for one channel at a time; otherwise it throws an
 * Error naming each folder that was too small.
 */
#include "engine/detail/mem.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/error.h"
#include "common/lang.h"
#include "common/text.h"

namespace quillmere {

namespace fs = std::filesystem;

namespace {

constexpr double bytes_per_gb = 1e9;
// Integer division rounds the margin down: 1,000,000,000 bytes need 1,050,000,000 free.
constexpr std::uint64_t margin_divisor = 20;  // 5 % more room than the intermediate itself

// "/tmp/" and "/tmp" name the same folder; TMPDIR on macOS ends in a separator.
fs::path without_trailing_separator(fs::path path) {
    // The root "/" has no relative path and so keeps its separator.
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
}

fs::path system_temp_folder() {
#ifdef __APPLE__
    char buffer[1024];
    std::size_t size = confstr(_CS_DARWIN_USER_TEMP_DIR, buffer, sizeof buffer);
    // confstr returns the length including the terminator, so a larger value means the text was
    // cut off and "/tmp" is used instead.
    if (size > 0 && size <= sizeof buffer) return buffer;
#endif
    return "/tmp";
}

}  // namespace

MemoryInfo memory() { return platform::system_platform().memory(); }

std::vector<fs::path> candidates(std::optional<fs::path> temp, std::optional<fs::path> executable_folder,
                                 std::optional<fs::path> working_folder) {
    std::vector<fs::path> folders;
    for (auto& folder : {temp, executable_folder, working_folder}) {
        if (!folder) continue;
        auto path = without_trailing_separator(*folder);
        if (folders.empty() || folders.back() != path) folders.push_back(std::move(path));
    }
    return folders;
}

std::vector<fs::path> candidates() {
    const char* tmpdir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    fs::path temp = tmpdir && *tmpdir ? fs::path(tmpdir) : system_temp_folder();

    std::optional<fs::path> executable_folder;
    if (auto exe = platform::executable_path(); exe && exe->has_parent_path()) executable_folder = exe->parent_path();

    std::optional<fs::path> working;
    std::error_code ec;
    // A working folder that cannot be read is left out rather than failing the search.
    if (auto cwd = fs::current_path(ec); !ec) working = cwd;
    return candidates(temp, executable_folder, working);
}

std::optional<std::uint64_t> folder_free_bytes(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return std::nullopt;  // follows symbolic links
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
    // f_bavail counts fragments free to unprivileged users, so it is multiplied by the fragment
    // size f_frsize.
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

SpillPlace choose_spill(std::uint64_t together, std::uint64_t one_at_a_time) {
    return choose_spill(together, one_at_a_time, candidates());
}

SpillPlace choose_spill(std::uint64_t together, std::uint64_t one_at_a_time, const std::vector<fs::path>& folders,
                        const FreeBytes& free_bytes) {
    auto with_margin = [](std::uint64_t bytes) { return bytes + bytes / margin_divisor; };
    std::string notes;
    for (const auto& folder : folders) {
        auto available = free_bytes(folder);
        if (!available) continue;
        // A folder that fits only one channel at a time is taken before any later folder that fits
        // everything.
        if (*available >= with_margin(together)) return {folder, false};
        if (*available >= with_margin(one_at_a_time)) return {folder, true};
        // Folders that could not be asked are skipped and do not appear in the notes.
        if (!notes.empty()) notes += "; ";
        notes += tr("{}: nur {:.1f} GB frei", "{}: only {:.1f} GB free", path_text(folder),
                    static_cast<double>(*available) / bytes_per_gb);
    }
    if (notes.empty()) notes = tr("kein Ordner beschreibbar", "no folder writable");
    throw Error(tr("Kein Platz für das Zwischenergebnis ({:.1f} GB): {}. Abhilfe: TMPDIR auf einen Ordner auf der "
                   "Festplatte setzen.",
                   "No room for the intermediate ({:.1f} GB): {}. Remedy: point TMPDIR at a folder on disk.",
                   static_cast<double>(one_at_a_time) / bytes_per_gb, notes));
}

}  // namespace quillmere
