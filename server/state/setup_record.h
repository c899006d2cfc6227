// The setup as the user entered it and as the service resolved it, and its file's text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/settings.h"

namespace quillmere {

// The stored record, as the user entered it.
struct Setup {
    std::vector<std::string> libraries;
    std::string output;  // empty: no target
    std::optional<Settings> klang;
    std::optional<std::string> archiv;
    bool archiv_auto = false;
    std::optional<std::string> sprache;  // "de" or "en"; absent: not chosen yet
    // The RAM disks this service created, by mount point: only these are offered for removal.
    std::vector<std::string> ramdisks;

    bool operator==(const Setup&) const = default;
};

// The record with its folders resolved (absolute, symbolic links resolved). A folder that did not
// resolve is absent here while the record keeps its text.
struct SetupState {
    Setup setup;
    std::vector<std::filesystem::path> libraries;
    std::optional<std::filesystem::path> output;
    std::optional<std::filesystem::path> archive;
    // A folder rule the stored setup breaks (see folder_rule_broken): the target and the archive
    // are then left inactive, and everything that would write or delete there is refused with
    // this text until a new setup is saved.
    std::optional<std::string> problem;
};

// Reads a setup from JSON text: "missing field `…`", "duplicate field `…`", null as absent.
Setup read_setup(std::string_view text);

// The file's text: two-blank indent, fixed key order, `klang` from `settings`, `sprache` as given.
std::string setup_file_text(const Setup& record, const Settings& settings, const std::optional<std::string>& sprache);

// Absolute path with symbolic links resolved; fails with the system's reason.
std::filesystem::path resolve_folder(const std::filesystem::path& path, std::error_code& ec);

// Where a folder entered in the setup would be: absolute, with the links of its existing part
// resolved, so that the folder rules can be checked before anything is created.
std::filesystem::path planned_folder(const std::filesystem::path& text);

// True when `inner` is `outer` or lies below it, comparing whole path components.
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// A folder of the system or the user's home folder itself, which the service never writes into
// as target or archive (it would delete there too): "/", and anything in /etc, /usr, /bin,
// /sbin, /lib*, /boot, /dev, /proc, /sys, /var (except in /var/lib/quillmere), /System, /Library,
// /Applications and /private/etc; `home` only itself. `folder` is absolute and resolved.
bool is_system_folder(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& home);

// The home folder of the user the service runs as ($HOME, else the password database).
std::optional<std::filesystem::path> home_folder();

// The rules that keep the listener's music apart from what the service writes and deletes:
// neither the target nor the archive may be a system folder (is_system_folder), lie inside a
// music folder or contain one, and the two may not lie inside each other. Paths are resolved.
// Returns the first rule broken, as a message in the display language, or nothing.
std::optional<std::string> folder_rule_broken(const std::vector<std::filesystem::path>& libraries,
                                              const std::optional<std::filesystem::path>& target,
                                              const std::optional<std::filesystem::path>& archive,
                                              const std::optional<std::filesystem::path>& home);

}  // namespace quillmere
