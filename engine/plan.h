// Job planning: turns the folders and files a user chose into conversion jobs, each with the path
// it will get below the output folder, plus the pictures and booklets beside the music that are
// copied along. Planning only computes paths: it reads no audio, creates nothing and does not
// look at the output folder (whether an output already exists is the worker's business).
#pragma once

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/settings.h"

namespace quillmere {

// One file to convert (or, among the side files, to copy): read `input`, write `output`.
struct Job {
    std::filesystem::path input;
    std::filesystem::path output;

    bool operator==(const Job&) const = default;
};

// Extensions are listed in lower case and compared without regard to ASCII case.
inline constexpr std::array<std::string_view, 5> audio_extensions{"flac", "wav", "aif", "aiff", "m4a"};
inline constexpr std::array<std::string_view, 4> side_file_extensions{"jpg", "jpeg", "png", "pdf"};

// True when the file name of `path` has an extension equal to one of `extensions`, ignoring
// ASCII case. The extension is the text after the last "." of the file name; a name whose only
// "." is its first character (".flac") has none, nor has a name without ".". The file name is the
// last component, looking through a trailing "/" or "."; a path ending in ".." or a root has none.
// An extension that is not valid UTF-8 never matches.
bool has_ext(const std::filesystem::path& path, std::span<const std::string_view> extensions);

// Appends every entry below `folder`, recursively, that is not a folder, in the order the system
// lists them (no sorting). Hidden entries are skipped, hidden folders with everything in them. Symbolic links are followed: a link to a folder is walked like the folder,
// and anything whose kind cannot be read (a dangling link) is appended as it is. A folder that is
// already being walked further up the current path (a link cycle) is not entered again.
// Throws Error with the system's text when a folder cannot be listed; nothing more is appended
// after that, but what was appended before stays in `files`.
void walk(const std::filesystem::path& folder, std::vector<std::filesystem::path>& files);

struct Plan {
    std::vector<Job> conversions;
    std::vector<Job> side_files;  // copied unchanged, keeping their names
};

// Plans the chosen paths in the given order; only `settings.format` is used, for the output
// extension ("flac", "wav" or "dsf", always lower case, replacing the source's extension or
// appended when it has none).
// - A folder (links followed) is walked; its files are taken in path order (component by
//   component, byte by byte: "CD10" before "CD2", capitals before small letters). Audio files
//   become conversions and side files are collected, both at the same path relative to the
//   chosen folder's parent, so the folder's own name stays part of every output path:
//   "/Music/Artist/Album" gives "/Out/Album/CD1/01 Intro.dsf" and "/Out/Album/cover.JPG".
//   Other files are ignored.
// - A regular file becomes one conversion whatever its extension, in a folder named like its
//   parent folder: "/Music/Artist/Album/03.wav" gives "/Out/Album/03.dsf". No side files.
// A folder's or parent's name counts only when it is a normal name (trailing "/" and "." are
// looked through); a path ending in ".." or a root adds no name, so every output stays below
// `output_folder`.
// Throws Error "nicht gefunden: {path}" / "not found: {path}" for a path that is neither a
// folder nor a regular file, and walk's error for an unreadable folder; the first error ends the
// planning and nothing is returned.
Plan plan_jobs(std::span<const std::string> chosen_paths, const std::filesystem::path& output_folder,
               const Settings& settings);

}  // namespace quillmere
