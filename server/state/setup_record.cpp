/*
 * Converts the setup file between JSON text and the stored record, and checks the folders it
 * names. planned_folder, resolve_folder and home_folder turn entered text into absolute paths.
 * lies_within, is_system_folder and folder_rule_broken then compare those paths component by
 * component, so the checks assume absolute, resolved input.
 */
#include "server/state/setup_record.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string_view>

#include "common/json.h"
#include "common/lang.h"
#include "common/text.h"

namespace fs = std::filesystem;

namespace quillmere {

Setup read_setup(std::string_view text) {
    Json object = parse_json_object(text);
    Setup setup;
    setup.libraries = required_member<std::vector<std::string>>(object, "libraries");
    setup.output = required_member<std::string>(object, "output");
    if (auto it = object.find("klang"); it != object.end() && !it->is_null()) setup.klang = settings_from_json(*it);
    setup.archiv = optional_member<std::string>(object, "archiv");
    // Missing members get defaults here (archiv_auto false, ramdisks empty), while archiv and
    // sprache stay absent; setup_file_text keeps them absent by leaving them out.
    setup.archiv_auto = optional_member<bool>(object, "archiv_auto").value_or(false);
    setup.sprache = optional_member<std::string>(object, "sprache");
    setup.ramdisks = optional_member<std::vector<std::string>>(object, "ramdisks").value_or(std::vector<std::string>{});
    return setup;
}

std::string setup_file_text(const Setup& record, const Settings& settings, const std::optional<std::string>& sprache) {
    nlohmann::ordered_json j;
    j["libraries"] = record.libraries;
    j["output"] = record.output;
    // klang always comes from the settings argument, never from record.klang, so the file holds
    // whatever settings the caller passes.
    j["klang"] = settings_to_json(settings);
    if (record.archiv) j["archiv"] = *record.archiv;
    j["archiv_auto"] = record.archiv_auto;
    if (sprache) j["sprache"] = *sprache;
    if (!record.ramdisks.empty()) j["ramdisks"] = record.ramdisks;
    // Non-ASCII text is written as UTF-8 rather than escaped, and invalid UTF-8 in a folder name
    // is replaced by U+FFFD instead of making dump throw.
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// fs::canonical fails for a folder that does not exist; ec is then set and the returned path is
// empty.
fs::path resolve_folder(const fs::path& path, std::error_code& ec) { return fs::canonical(path, ec); }

// Each component of outer must equal inner's at the same position; inner may have more. Example:
// inner /a/b/c with outer /a/b gives true, while inner /a/bc with outer /a/b compares bc with b
// and gives false, which a plain text prefix test would not.
bool lies_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// If fs::absolute fails, the text is only normalized. weakly_canonical resolves links in the
// existing part and normalizes the rest, so a target not yet created can still be checked; if it
// fails, the absolute path is normalized instead.
fs::path planned_folder(const fs::path& text) {
    std::error_code ec;
    fs::path absolute = fs::absolute(text, ec);
    if (ec) return text.lexically_normal();
    fs::path planned = fs::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal() : planned;
}

bool is_system_folder(const fs::path& folder, const std::optional<fs::path>& home) {
    // Home counts only as exactly itself, so a folder below home passes these two tests.
    if (folder == folder.root_path()) return true;
    if (home && folder == *home) return true;
    static constexpr std::array<std::string_view, 13> system{"/etc",  "/usr",          "/bin",   "/sbin",
                                                             "/boot", "/dev",          "/proc",  "/sys",
                                                             "/var",  "/System",       "/Library", "/Applications",
                                                             "/private/etc"};
    // Tested before the list, since its /var entry would otherwise refuse this folder and
    // everything below it.
    if (lies_within(folder, "/var/lib/quillmere")) return false;
    for (std::string_view top : system)
        if (lies_within(folder, fs::path(top))) return true;
    // /lib, /lib32, /lib64, /libx32 and whatever else of that name a system has.
    auto first = ++folder.begin();
    return first != folder.end() && first->native().starts_with("lib");
}

// $HOME wins when set and non-empty, else the password entry of the real user id. With neither,
// is_system_folder protects no home folder.
std::optional<fs::path> home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home).lexically_normal();
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir)
        return fs::path(entry->pw_dir).lexically_normal();
    return std::nullopt;
}

std::optional<std::string> folder_rule_broken(const std::vector<fs::path>& libraries, const std::optional<fs::path>& target,
                                              const std::optional<fs::path>& archive, const std::optional<fs::path>& home) {
    // Rules are tried in a fixed order and only the first broken one is returned, so a target that
    // is a system folder is reported before any overlap.
    if (target && is_system_folder(*target, home))
        return tr("{} ist ein Systemordner und kann nicht das Ziel sein", "{} is a system folder and cannot be the target",
                  path_text(*target));
    if (archive && is_system_folder(*archive, home))
        return tr("{} ist ein Systemordner und kann nicht das Archiv sein",
                  "{} is a system folder and cannot be the archive", path_text(*archive));
    // Both directions are tested for each library. For target /music and library /music the first
    // test already matches, so an equal folder gets the contains message; target /music/out with
    // library /music fails the first test and matches the second.
    for (const auto& library : libraries) {
        if (target && lies_within(library, *target))
            return tr("das Ziel {} enthält den Musikordner {}. Bitte ein eigenes Ziel wählen, z. B. die RAM-Disk",
                      "the target {} contains the music folder {}. Please choose a separate target, e.g. the RAM disk",
                      path_text(*target), path_text(library));
        if (target && lies_within(*target, library))
            return tr("das Ziel {} liegt im Musikordner {}. Bitte ein eigenes Ziel wählen, z. B. die RAM-Disk",
                      "the target {} lies inside the music folder {}. Please choose a separate target, e.g. the RAM "
                      "disk",
                      path_text(*target), path_text(library));
    }
    if (target && archive && (lies_within(*archive, *target) || lies_within(*target, *archive)))
        return tr("Archiv und Ziel dürfen nicht ineinander liegen. Für das Archiv einen eigenen Ordner wählen, z. B. "
                  "auf dem NAS",
                  "archive and target must not lie inside each other. Choose a separate folder for the archive, e.g. "
                  "on the NAS");
    for (const auto& library : libraries)
        if (archive && (lies_within(library, *archive) || lies_within(*archive, library)))
            return tr("Archiv {} und Musikordner {} dürfen nicht ineinander liegen. Für das Archiv einen eigenen "
                      "Ordner wählen, z. B. auf dem NAS",
                      "archive {} and music folder {} must not lie inside each other. Choose a separate folder for "
                      "the archive, e.g. on the NAS",
                      path_text(*archive), path_text(library));
    return std::nullopt;
}

}  // namespace quillmere
