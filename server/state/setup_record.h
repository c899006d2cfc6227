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

// Reads a setup from JSON text: "missing field `…`", "duplicate field `…`", null as absent.
Setup read_setup(std::string_view text);

// The file's text: two-blank indent, fixed key order, `klang` from `settings`, `sprache` as given.
std::string setup_file_text(const Setup& record, const Settings& settings, const std::optional<std::string>& sprache);

// Absolute path with symbolic links resolved; fails with the system's reason.
std::filesystem::path resolve_folder(const std::filesystem::path& path, std::error_code& ec);

// True when `inner` is `outer` or lies below it, comparing whole path components.
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace quillmere
