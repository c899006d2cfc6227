/*
 * Checks a path sent by the page against the shared folders: ".." is refused, then the resolved
 * path or, failing that, the unresolved absolute path must lie within a root.
 */
#include "server/storage/paths.h"

#include <algorithm>

#include "common/error.h"
#include "common/lang.h"
#include "common/text.h"
#include "engine/plan.h"
#include "server/storage/setup.h"

namespace fs = std::filesystem;

namespace quillmere {

fs::path checked_path(std::string_view text, const std::vector<fs::path>& roots) {
    const fs::path given(text);
    // Refused before anything else, since the unresolved fallback keeps components as written and
    // a ".." there could climb out of a root.
    for (const auto& part : given)
        if (part == "..") throw Error(tr("ungültiger Pfad", "invalid path"));
    std::error_code ec;
    // canonical needs the path to exist, so a missing file is refused here.
    fs::path resolved = fs::canonical(given, ec);
    if (ec) fail_with_cause(tr("Pfad nicht gefunden", "path not found"), ec);
    auto inside = [&](const fs::path& p) {
        return std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) { return lies_within(p, root); });
    };
    if (inside(resolved)) return resolved;
    // Absolute without resolving links; "." components dropped (".." was refused above).
    fs::path absolute;
    for (const auto& part : fs::absolute(given))
        if (part != "." && !part.empty()) absolute /= part;
    if (inside(absolute)) return absolute;
    throw Error(tr("Pfad liegt außerhalb der freigegebenen Ordner", "path lies outside the shared folders"));
}

}  // namespace quillmere
