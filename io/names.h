// Tags and covers from the folder layout, for libraries organised only by folder and file names.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "io/tags.h"

namespace quillmere {

// Adds the tags that the file name ("1-03_Intro.wav", "02 Artist - Title.flac") and the folders
// above it ("Artist - Album (2004)/CD 2/") imply and `tags` lacks altogether: TITLE, TRACKNUMBER,
// DISCNUMBER, ARTIST, ALBUMARTIST, ALBUM, DATE. Never changes or removes an entry. Returns the
// labels of what it added ("Titel", "Nummer", "Interpret", "Album", "Jahr"), each once, in the
// order of first use.
std::vector<std::string> fill_from_path(const std::filesystem::path& path, TagList& tags);

// Whether a folder of this name holds one disc of an album: "cd", "disc" or "disk" in any case,
// then separators (" ", "-", ".", "_"), then the disc's number, then nothing or a separator and
// any words: "CD 2", "cd2", "Disc-1", "Disk 3", "CD 1 - Bonus".
bool is_disc_folder(const std::filesystem::path& name);

// A front cover from an image file in `folder` named cover, folder, front or albumart (in that
// order of preference) with the extension jpg, jpeg or png, any case; nothing when there is none
// that is a readable JPEG with a frame header or a PNG.
std::optional<Picture> folder_cover(const std::filesystem::path& folder);

}  // namespace quillmere
