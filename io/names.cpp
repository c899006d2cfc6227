/*
 * Guesses tags from where a file lies. Its name gives title, artist, track and disc, and its
 * parent folder (or the one above a disc folder such as "CD 2") gives album, artist, year and
 * disc. fill_from_path writes only keys the list lacks and returns the labels of what it added,
 * each once. folder_cover ranks cover files by name and keeps the first whose bytes parse as JPEG
 * or PNG, and is_disc_folder reads the same disc prefixes as the folder parser.
 */
#include "io/names.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include "common/text.h"
#include "io/image.h"

namespace quillmere {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits as a decimal number without leading zeros; works on any length.
std::string plain_number(std::string_view digits) {
    // An empty input gives "0", as does "000"; "007" gives "7".
    size_t first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string("0") : std::string(digits.substr(first));
}

// Name without the text from its last dot on, unless that dot starts the name.
std::string without_extension(std::string name) {
    // A dot at 0 leaves a name such as ".cover" whole; "a.b.flac" becomes "a.b".
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) name.erase(dot);
    return name;
}

// "left - right" with both sides non-empty after trimming.
std::optional<std::pair<std::string, std::string>> split_dash(std::string_view text) {
    // Splits at the first " - ", so "A - B - C" gives "A" and "B - C".
    size_t at = text.find(" - ");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view left = trim(text.substr(0, at)), right = trim(text.substr(at + 3));
    if (left.empty() || right.empty()) return std::nullopt;
    return std::pair{std::string(left), std::string(right)};
}

struct FromFileName {
    std::string title;
    std::string artist;
    std::string track;
    std::string disc;
};

bool is_number_separator(char c) { return c == ' ' || c == ')' || c == '-' || c == '.' || c == '_'; }

// "03 Title", "03. Title", "1-03_Title", "(03) Artist - Title": a leading track number of 1 to 3
// digits (or disc-track) is taken only when a separator follows it and something follows that.
FromFileName parse_file_name(const std::filesystem::path& path) {
    std::string stem_text = lossy_utf8(without_extension(path.filename().string()));
    std::string_view stem = trim(stem_text);
    FromFileName result;
    std::string_view candidate = stem;

    // Traces: "03 Title" gives track 3 and title "Title"; "1-03_Title" gives disc 1 and track 3;
    // "2024 Song" has four digits and stays the whole title.
    size_t digits = 0;
    while (digits < stem.size() && is_digit(stem[digits])) ++digits;
    if (digits >= 1 && digits <= 3) {
        std::string_view number = stem.substr(0, digits), disc;
        size_t end = digits;
        bool numbered = true;
        if (end < stem.size() && stem[end] == '-') {
            size_t second = end + 1;
            while (second < stem.size() && is_digit(stem[second])) ++second;
            // Only two or more digits after the dash make a disc-track pair; "1-2 Title" keeps
            // track 1 and lets the dash act as separator, leaving "2 Title".
            if (second - (end + 1) >= 2) {
                disc = number;
                number = stem.substr(end + 1, second - (end + 1));
                end = second;
                // A disc-track figure with nothing after it, such as "1-03", is not taken, so the
                // name stays the title.
                numbered = end < stem.size();
            }
        }
        size_t rest = end;
        while (rest < stem.size() && is_number_separator(stem[rest])) ++rest;
        // At least one separator and some text after it are needed, so "12" alone and "12Title"
        // stay titles.
        if (numbered && rest > end && rest < stem.size()) {
            result.track = plain_number(number);
            if (!disc.empty()) result.disc = plain_number(disc);
            candidate = stem.substr(rest);
        }
    }
    // A dash in what is left splits it into artist and title.
    if (auto split = split_dash(candidate)) {
        result.artist = std::move(split->first);
        result.title = std::move(split->second);
    } else {
        result.title = std::string(trim(candidate));
    }
    return result;
}

bool is_name_separator(char c) { return c == ' ' || c == '-' || c == '.' || c == '_'; }

// A disc folder's name taken apart: "CD 1 - Bonus" gives the digits "1" and the rest " - Bonus".
struct DiscName {
    std::string digits;
    std::string rest;
};

std::optional<DiscName> split_disc_name(const std::string& name) {
    // Matching is on the lower-cased name, so the returned rest is lower-case too: "CD 1 - Bonus"
    // gives the rest " - bonus".
    std::string lower = ascii_lower(name);
    std::string_view rest = lower;
    bool prefixed = false;
    for (std::string_view prefix : {"cd", "disc", "disk"}) {
        if (rest.starts_with(prefix)) {
            rest.remove_prefix(prefix.size());
            prefixed = true;
            break;
        }
    }
    if (!prefixed) return std::nullopt;
    while (!rest.empty() && is_name_separator(rest[0])) rest.remove_prefix(1);
    // After the separators, one '+' may precede the digits, as in "Disc+2".
    if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
    const auto digits = static_cast<std::size_t>(std::find_if_not(rest.begin(), rest.end(), is_digit) - rest.begin());
    // A prefix with no digits behind it, as in "Discovery" or "CDs 2", makes no disc name.
    if (digits == 0) return std::nullopt;
    return DiscName{std::string(rest.substr(0, digits)), std::string(rest.substr(digits))};
}

// "CD 2", "Disc-1", "disk_03", "cd1": the disc number, else nothing.
std::optional<std::string> disc_folder_number(const std::string& name) {
    auto disc = split_disc_name(name);
    // Any text after the digits rejects the name here, while is_disc_folder accepts "CD 1 -
    // Bonus".
    if (!disc || !disc->rest.empty()) return std::nullopt;
    return plain_number(disc->digits);
}

struct CleanedName {
    std::string name;
    std::string year;
};

bool is_year(std::string_view text) { return text.size() == 4 && std::all_of(text.begin(), text.end(), is_digit); }

// Drops [...] and {...} (nested), takes a "(2004)" out as the year and keeps other parentheticals.
CleanedName clean_album_folder(std::string_view name) {
    CleanedName result;
    int bracket_depth = 0;
    bool in_parenthetical = false;
    std::string held;
    for (char c : name) {
        if (c == '[' || c == '{') {
            ++bracket_depth;
            continue;
        }
        if (c == ']' || c == '}') {
            if (bracket_depth > 0) --bracket_depth;
            continue;
        }
        if (bracket_depth > 0) continue;
        if (c == '(') {
            // "(Live (2004)" thus yields year 2004 and loses "(Live ".
            in_parenthetical = true;  // a second '(' restarts the parenthetical
            held.clear();
        } else if (c == ')' && in_parenthetical) {
            in_parenthetical = false;
            if (is_year(held)) {
                if (result.year.empty()) result.year = held;
            } else {
                result.name += '(' + held + ')';
            }
        } else if (in_parenthetical) {
            held += c;
        } else {
            result.name += c;
        }
    }
    // An unclosed parenthetical goes back into the name with its '(' but no ')'.
    if (in_parenthetical) result.name += '(' + held;
    return result;
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Format words and figures such as "FLAC", "hi-res", "24-96" or "24/192" at the end of a folder
// name say how the album was stored, not what it is called.
bool is_format_word(const std::string& word) {
    static constexpr std::array<std::string_view, 9> kWords = {"cd",   "wav",  "dsd",   "web",   "flac",
                                                               "aiff", "alac", "hires", "hi-res"};
    std::string lower = ascii_lower(word);
    if (std::find(kWords.begin(), kWords.end(), lower) != kWords.end()) return true;
    // Figures also need a '-' or '/', so a bare "2004" stays, while "24-96" and a lone "-" count
    // as format words.
    bool all_figures = std::all_of(lower.begin(), lower.end(), [](char c) { return is_digit(c) || c == '-' || c == '/'; });
    return all_figures && lower.find_first_of("-/") != std::string::npos;
}

// Trims white space, '-' and '_' from both ends.
std::string_view trim_name(std::string_view text) {
    // Removing a '-' or '_' can expose more white space, so passes repeat until one changes
    // nothing: "- Album -" ends as "Album".
    while (true) {
        std::string_view before = text;
        text = trim(text);
        while (!text.empty() && (text.front() == '-' || text.front() == '_')) text.remove_prefix(1);
        while (!text.empty() && (text.back() == '-' || text.back() == '_')) text.remove_suffix(1);
        if (text == before) return text;
    }
}

struct FromFolders {
    std::string album;
    std::string artist;
    std::string year;
    std::string disc;
};

// Trace: ".../Artist - Album (2004) [FLAC]/CD 2/01 Song.flac" gives disc 2, year 2004, artist
// "Artist" and album "Album". A path without a parent folder yields nothing.
FromFolders parse_folders(const std::filesystem::path& path) {
    FromFolders result;
    std::filesystem::path album_folder = path.parent_path();
    if (album_folder.empty()) return result;
    if (auto disc = disc_folder_number(lossy_utf8(album_folder.filename().string()))) {
        result.disc = *disc;
        album_folder = album_folder.parent_path();
        if (album_folder.empty()) return result;
    }
    CleanedName cleaned = clean_album_folder(lossy_utf8(album_folder.filename().string()));
    result.year = cleaned.year;

    // Splitting into words and joining them with single spaces also collapses the runs of spaces
    // left where brackets and years were removed.
    std::vector<std::string> words;
    for (size_t i = 0; i < cleaned.name.size();) {
        while (i < cleaned.name.size() && is_ascii_space(cleaned.name[i])) ++i;
        size_t start = i;
        while (i < cleaned.name.size() && !is_ascii_space(cleaned.name[i])) ++i;
        if (i > start) words.push_back(cleaned.name.substr(start, i - start));
    }
    while (!words.empty() && is_format_word(words.back())) words.pop_back();
    std::string joined;
    for (const auto& word : words) joined += (joined.empty() ? "" : " ") + word;
    std::string_view name = trim_name(joined);
    if (auto split = split_dash(name)) {
        result.artist = std::move(split->first);
        result.album = std::move(split->second);
    } else {
        result.album = std::string(name);
    }
    return result;
}

}  // namespace

// Each fill skips empty values and keys the list already has, so existing tags win; a label is
// added once, in the order of first use. The disc and artist from the file name are preferred to
// the folder's, and the folder artist can fill both ARTIST and ALBUMARTIST.
std::vector<std::string> fill_from_path(const std::filesystem::path& path, TagList& tags) {
    FromFileName file = parse_file_name(path);
    FromFolders folders = parse_folders(path);
    std::vector<std::string> labels;
    auto fill = [&](std::string_view key, const std::string& value, std::string_view label) {
        if (value.empty() || tags.get(key)) return;
        tags.push(std::string(key), value);
        if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.emplace_back(label);
    };
    fill("TITLE", file.title, "Titel");
    fill("TRACKNUMBER", file.track, "Nummer");
    fill("DISCNUMBER", file.disc.empty() ? folders.disc : file.disc, "Nummer");
    fill("ARTIST", file.artist.empty() ? folders.artist : file.artist, "Interpret");
    fill("ALBUMARTIST", folders.artist, "Interpret");
    fill("ALBUM", folders.album, "Album");
    fill("DATE", folders.year, "Jahr");
    return labels;
}

namespace {

// Preference among cover file names; -1 when the name is not one.
int cover_rank(const std::filesystem::path& name) {
    static constexpr std::array<std::string_view, 4> kNames = {"cover", "folder", "front", "albumart"};
    static constexpr std::array<std::string_view, 3> kExtensions = {".jpg", ".jpeg", ".png"};
    std::string extension = ascii_lower(name.extension().string());
    if (std::find(kExtensions.begin(), kExtensions.end(), extension) == kExtensions.end()) return -1;
    auto it = std::find(kNames.begin(), kNames.end(), ascii_lower(name.stem().string()));
    return it == kNames.end() ? -1 : static_cast<int>(it - kNames.begin());
}

std::optional<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& file) {
    std::error_code ec;
    // A missing path or anything but a regular file gives nothing, as does a read that leaves the
    // stream bad.
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
}

}  // namespace

std::optional<Picture> folder_cover(const std::filesystem::path& folder) {
    std::vector<std::pair<int, std::filesystem::path>> candidates;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    // An error while iterating ends the scan but keeps the candidates found so far.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        int rank = cover_rank(it->path().filename());
        if (rank >= 0) candidates.emplace_back(rank, it->path());
    }
    // The stable sort keeps directory order among equal ranks, such as cover.jpg beside cover.png.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [rank, file] : candidates) {
        auto data = read_whole(file);
        if (!data) continue;
        // The type and size come from the bytes, not the extension, and a candidate that is
        // neither JPEG nor PNG is passed over for the next.
        if (auto size = image_size(*data)) {
            Picture picture;
            picture.mime = std::move(size->mime);
            picture.width = size->width;
            picture.height = size->height;
            picture.data = std::move(*data);
            return picture;
        }
    }
    return std::nullopt;
}

bool is_disc_folder(const std::filesystem::path& name) {
    // Because '(' also counts as a separator here, "CD1(Bonus)" is accepted as a disc folder.
    auto disc = split_disc_name(lossy_utf8(name.native()));
    // A word may follow the number ("CD 1 - Bonus"), but only after a separator, so that "CD1980s"
    // stays an album's name.
    return disc && (disc->rest.empty() || is_name_separator(disc->rest[0]) || disc->rest[0] == '(');
}

}  // namespace quillmere
