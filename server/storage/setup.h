// The operations behind the setup form: showing, checking and saving what the user configures
// once (music folders, target, sound settings, archive, language), and the space of a folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "engine/settings.h"
#include "server/state/setup_record.h"

namespace quillmere {

class ServiceState;

// Size of the file system holding a folder, in bytes; all 0 when it cannot be read.
struct FolderSpace {
    std::uint64_t total = 0;
    std::uint64_t free = 0;  // available to unprivileged processes
    std::uint64_t used = 0;
};

FolderSpace folder_space(const std::filesystem::path& folder);
Json to_json(const FolderSpace& space);

// Writes the whole setup file from `record` with `settings` as its sound settings and the
// record's language (or, when it has none, the current one). Callers hold the state's save lock,
// so that what they read as current is still current when the file is replaced.
void save_setup(ServiceState& state, const Setup& record, const Settings& settings);

// The operations behind the HTTP interface; each returns its answer object or throws Error.
Json setup_view(const ServiceState& state);
// Checks, saves and installs a new setup. The caller empties what depends on the folders (the
// covers, the search index).
Json apply_setup(ServiceState& state, const Setup& request);
Json set_settings(ServiceState& state, std::string_view body);
Json set_language(ServiceState& state, std::string_view body);

}  // namespace quillmere
