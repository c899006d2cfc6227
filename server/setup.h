// The setup: what the user configures once (music folders, target, sound settings, archive,
// language), its file, its resolved in-memory form, and the operations behind the setup form.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "engine/settings.h"

namespace quillmere {

class ServiceState;

// The stored record, as the user entered it.
struct Setup {
    std::vector<std::string> libraries;
    std::string output;  // empty: no target
    std::optional<Settings> klang;
    std::optional<std::string> archiv;
    bool archiv_auto = false;
    std::optional<std::string> sprache;  // "de" or "en"; absent: not chosen yet

    bool operator==(const Setup&) const = default;
};

// The record with its folders resolved (absolute, symbolic links resolved). A folder that did not
// resolve is absent here while the record keeps its text.
struct SetupState {
    Setup setup;
    std::vector<std::filesystem::path> libraries;
    std::optional<std::filesystem::path> output;
    std::optional<std::filesystem::path> archive;
};

// Size of the file system holding a folder, in bytes; all 0 when it cannot be read.
struct FolderSpace {
    std::uint64_t total = 0;
    std::uint64_t free = 0;  // available to unprivileged processes
    std::uint64_t used = 0;
};

FolderSpace folder_space(const std::filesystem::path& folder);
Json to_json(const FolderSpace& space);

// Reads a setup from JSON text: "missing field `…`", "duplicate field `…`", null as absent.
Setup read_setup(std::string_view text);

// The file's text: two-blank indent, fixed key order, `klang` from `settings`, `sprache` as given.
std::string setup_file_text(const Setup& record, const Settings& settings, const std::optional<std::string>& sprache);

// Absolute path with symbolic links resolved; fails with the system's reason.
std::filesystem::path resolve_folder(const std::filesystem::path& path, std::error_code& ec);

// True when `inner` is `outer` or lies below it, comparing whole path components.
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// Writes the whole setup file from `record` with `settings` as its sound settings and the
// record's language (or, when it has none, the current one). Callers hold the state's save lock,
// so that what they read as current is still current when the file is replaced.
void save_setup(ServiceState& state, const Setup& record, const Settings& settings);

// The operations behind the HTTP interface; each returns its answer object or throws Error.
Json setup_view(const ServiceState& state);
Json apply_setup(ServiceState& state, const Setup& request);
Json set_settings(ServiceState& state, std::string_view body);
Json set_language(ServiceState& state, std::string_view body);

}  // namespace quillmere
