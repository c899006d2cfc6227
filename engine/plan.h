// Job planning: turns the folders and files a user chose into conversion jobs, each with the path
// it will get below the output folder, plus the pictures and booklets beside the music that are
// copied along. Planning only computes paths: it reads no audio, creates nothing and does not
// look at the output folder itself (the caller's choice of album folders may; whether an output
// already exists is the worker's business).
#pragma once

#include <array>
#include <filesystem>
#include <functional>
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

// The hidden file in an album's folder in the target naming the source folder it belongs to (its
// absolute path as text, no line break), so that albums of the same folder name keep apart.
inline constexpr char album_marker_name[] = ".quillmere-quelle";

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

// Decides the folder below the output folder that an album gets: `album` is the album's source
// folder as chosen (trailing "/" and "." dropped), `name` its plain name; the answer is the name
// to use, one component. Whoever owns the output folder decides (the queue claims one folder per
// source, see choose_album_folder); planning without a choice keeps the plain name.
using AlbumFolderChoice =
    std::function<std::filesystem::path(const std::filesystem::path& album, const std::filesystem::path& name)>;

// The names an album may take below the output folder, in turn: attempt 0 is its plain name
// `name`; then the name of the folder above `album` in brackets, "Greatest Hits (Timothy
// Pinkham)", then numbered from 2 inside the brackets, "Greatest Hits (Timothy Pinkham 2)". An
// album with no named folder above it is numbered alone: "Album (2)", "Album (3)".
std::filesystem::path album_folder_candidate(const std::filesystem::path& album, const std::filesystem::path& name,
                                             unsigned attempt);

// The first of the album's candidate names that `claim` takes (claiming is the caller's business:
// it may create the folder and mark it as the album's). Throws Error "kein freier Ordnername für
// {name}" / "no free folder name for {name}" when none of the first max_album_folder_attempts
// is taken.
inline constexpr unsigned max_album_folder_attempts = 100;
std::filesystem::path choose_album_folder(const std::filesystem::path& album, const std::filesystem::path& name,
                                          const std::function<bool(const std::filesystem::path& candidate)>& claim);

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
// - A disc folder (is_disc_folder: "CD 2", "Disc 1"), chosen itself or as a chosen file's parent,
//   stays inside its album's folder: "/Music/Artist/Album/CD 2" gives "/Out/Album/CD 2/01.dsf".
// The album's folder (the chosen folder, a file's parent, or a disc folder's parent) is named by
// `choose` when given. A folder's or parent's name counts only when it is a normal name (trailing
// "/" and "." are looked through); a path ending in ".." or a root adds no name, so every output
// stays below `output_folder`.
// Throws Error "nicht gefunden: {path}" / "not found: {path}" for a path that is neither a
// folder nor a regular file, and walk's error for an unreadable folder; the first error ends the
// planning and nothing is returned.
Plan plan_jobs(std::span<const std::string> chosen_paths, const std::filesystem::path& output_folder,
               const Settings& settings, const AlbumFolderChoice& choose = {});

}  // namespace quillmere
