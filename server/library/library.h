// Walking the library from the page, and the folder picker of the setup form.
#pragma once

#include <string_view>

#include "common/json.h"

namespace quillmere {

class ServiceState;

// The libraries at the top level (an empty path), else one folder inside them: its subfolders by
// name (case ignored) and its tracks by path, each track probed for its tags and length; a track
// that cannot be probed is still listed under its file name. `parent` is null at a library
// folder. Throws checked_path's error for a path outside the libraries.
Json browse(ServiceState& state, std::string_view path);

// The folder picker: at the top level "/", the home folder and the mounted volumes; else the
// subfolders of any folder of this computer. Not limited to the shared folders: it is how the
// user chooses them.
Json dirs(ServiceState& state, std::string_view path);

}  // namespace quillmere
