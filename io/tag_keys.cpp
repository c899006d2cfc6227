#include "io/tag_keys.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "common/text.h"

namespace quillmere {

namespace {

enum class Form {
    Text,
    Number,        // a count such as the movement number
    NumberOfTotal  // "3" or "3/12": a number with an optional total after a slash
};

struct Meaning {
    constexpr Meaning(std::string_view raw, std::string_view key, Form form = Form::Text, std::string_view total = {})
        : raw(raw), key(key), form(form), total(total) {}

    std::string_view raw;    // upper-cased key as the library hands it out
    std::string_view key;    // our canonical key
    Form form;
    std::string_view total;  // canonical key of the total, for NumberOfTotal
};

// The library renames the common keys of ID3v2, MP4 and RIFF INFO to its generic names (title,
// album_artist, track, disc, album-sort, sort_album, ...) and passes Vorbis comments and ID3v2
// TXXX / MP4 freeform names through as written; both spellings are listed.
constexpr std::array kMeanings = {
    Meaning{"TITLE", "TITLE"},
    Meaning{"ARTIST", "ARTIST"},
    Meaning{"ALBUM", "ALBUM"},
    Meaning{"ALBUMARTIST", "ALBUMARTIST"},
    Meaning{"ALBUM_ARTIST", "ALBUMARTIST"},
    Meaning{"ALBUM ARTIST", "ALBUMARTIST"},
    Meaning{"GENRE", "GENRE"},
    Meaning{"COMPOSER", "COMPOSER"},
    Meaning{"CONDUCTOR", "CONDUCTOR"},
    Meaning{"COPYRIGHT", "COPYRIGHT"},
    Meaning{"COMMENT", "COMMENT"},
    Meaning{"DESCRIPTION", "COMMENT"},
    Meaning{"TRACK", "TRACKNUMBER", Form::NumberOfTotal, "TRACKTOTAL"},
    Meaning{"TRACKNUMBER", "TRACKNUMBER", Form::NumberOfTotal, "TRACKTOTAL"},
    Meaning{"TRACKTOTAL", "TRACKTOTAL", Form::Number},
    Meaning{"TOTALTRACKS", "TRACKTOTAL", Form::Number},
    Meaning{"DISC", "DISCNUMBER", Form::NumberOfTotal, "DISCTOTAL"},
    Meaning{"DISCNUMBER", "DISCNUMBER", Form::NumberOfTotal, "DISCTOTAL"},
    Meaning{"DISCTOTAL", "DISCTOTAL", Form::Number},
    Meaning{"TOTALDISCS", "DISCTOTAL", Form::Number},
    Meaning{"DATE", "DATE"},
    Meaning{"YEAR", "DATE"},
    Meaning{"RELEASEDATE", "DATE"},
    Meaning{"ENSEMBLE", "ENSEMBLE"},
    Meaning{"GROUPING", "GROUPING"},
    Meaning{"BARCODE", "BARCODE"},
    Meaning{"UPC", "BARCODE"},
    Meaning{"CATALOGNUMBER", "CATALOGNUMBER"},
    Meaning{"ISRC", "ISRC"},
    Meaning{"TSRC", "ISRC"},
    Meaning{"LABEL", "LABEL"},
    Meaning{"PUBLISHER", "LABEL"},
    Meaning{"ORGANIZATION", "LABEL"},
    Meaning{"LYRICS", "LYRICS"},
    Meaning{"UNSYNCEDLYRICS", "LYRICS"},
    Meaning{"MOVEMENTNAME", "MOVEMENTNAME"},
    Meaning{"MVNM", "MOVEMENTNAME"},
    Meaning{"MOVEMENT", "MOVEMENT", Form::Number},
    Meaning{"MOVEMENTNUMBER", "MOVEMENT", Form::Number},
    Meaning{"WORK", "WORK"},
    Meaning{"PERFORMER", "PERFORMER"},
    Meaning{"ALBUMSORT", "ALBUMSORT"},
    Meaning{"ALBUM-SORT", "ALBUMSORT"},
    Meaning{"SORT_ALBUM", "ALBUMSORT"},
    Meaning{"ALBUMARTISTSORT", "ALBUMARTISTSORT"},
    Meaning{"ALBUM_ARTIST-SORT", "ALBUMARTISTSORT"},
    Meaning{"SORT_ALBUM_ARTIST", "ALBUMARTISTSORT"},
    Meaning{"ARTISTSORT", "ARTISTSORT"},
    Meaning{"ARTIST-SORT", "ARTISTSORT"},
    Meaning{"SORT_ARTIST", "ARTISTSORT"},
    Meaning{"TITLESORT", "TITLESORT"},
    Meaning{"TITLE-SORT", "TITLESORT"},
    Meaning{"SORT_NAME", "TITLESORT"},
    Meaning{"MUSICBRAINZ_ALBUMARTISTID", "MUSICBRAINZ_ALBUMARTISTID"},
    Meaning{"MUSICBRAINZ ALBUM ARTIST ID", "MUSICBRAINZ_ALBUMARTISTID"},
    Meaning{"MUSICBRAINZ_ALBUMID", "MUSICBRAINZ_ALBUMID"},
    Meaning{"MUSICBRAINZ ALBUM ID", "MUSICBRAINZ_ALBUMID"},
    Meaning{"MUSICBRAINZ_ARTISTID", "MUSICBRAINZ_ARTISTID"},
    Meaning{"MUSICBRAINZ ARTIST ID", "MUSICBRAINZ_ARTISTID"},
    Meaning{"MUSICBRAINZ_RELEASETRACKID", "MUSICBRAINZ_RELEASETRACKID"},
    Meaning{"MUSICBRAINZ RELEASE TRACK ID", "MUSICBRAINZ_RELEASETRACKID"},
    Meaning{"MUSICBRAINZ_TRACKID", "MUSICBRAINZ_TRACKID"},
    Meaning{"MUSICBRAINZ TRACK ID", "MUSICBRAINZ_TRACKID"},
    Meaning{"MUSICBRAINZ_RELEASEGROUPID", "MUSICBRAINZ_RELEASEGROUPID"},
    Meaning{"MUSICBRAINZ RELEASE GROUP ID", "MUSICBRAINZ_RELEASEGROUPID"},
};

// Fields of the MP4 and WAV headers that the library reports among the metadata; they describe
// the container, not the music, and would only clutter what we write.
constexpr std::array<std::string_view, 6> kContainerFields = {
    "MAJOR_BRAND", "MINOR_VERSION", "COMPATIBLE_BRANDS", "HANDLER_NAME", "VENDOR_ID", "CREATION_TIME"};

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

const Meaning* find_meaning(std::string_view key) {
    // ID3v2 unsynchronised lyrics arrive as "lyrics-<language>" (and a description after that).
    if (key.starts_with("LYRICS-")) key = "LYRICS";
    auto it = std::find_if(kMeanings.begin(), kMeanings.end(), [&](const Meaning& m) { return m.raw == key; });
    return it == kMeanings.end() ? nullptr : &*it;
}

// "007" gives "7": the digits without leading zeros; nothing when the text is not a plain number.
// Works on the digits themselves, so no length of number can overflow.
std::optional<std::string> plain_decimal(std::string_view text) {
    text = trim(text);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    size_t first = text.find_first_not_of('0');
    return first == std::string_view::npos ? std::string("0") : std::string(text.substr(first));
}

bool is_plain_key(std::string_view key) {
    return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
               c == '-' || c == '_';
    });
}

void push_meaning(const Meaning& meaning, const std::string& value, TagList& tags) {
    switch (meaning.form) {
        case Form::Text: tags.push(std::string(meaning.key), value); return;
        case Form::Number:
            // A number that is not one (a vinyl side "A1") is kept as written rather than lost.
            tags.push(std::string(meaning.key), plain_decimal(value).value_or(value));
            return;
        case Form::NumberOfTotal: {
            size_t slash = value.find('/');
            auto number = plain_decimal(std::string_view(value).substr(0, slash));
            if (slash == std::string::npos) {
                tags.push(std::string(meaning.key), number.value_or(value));
                return;
            }
            std::string_view rest = trim(std::string_view(value).substr(slash + 1));
            auto total = plain_decimal(rest);
            if (!number || (!rest.empty() && !total)) {
                tags.push(std::string(meaning.key), value);
                return;
            }
            tags.push(std::string(meaning.key), *number);
            if (total) tags.push(std::string(meaning.total), *total);
            return;
        }
    }
}

}  // namespace

void collect_tag(std::string_view raw_key, std::string_view value, TagLevel level, TagList& tags) {
    std::string key = ascii_upper(raw_key);
    if (key.find("REPLAYGAIN") != std::string::npos) return;
    if (std::find(kContainerFields.begin(), kContainerFields.end(), key) != kContainerFields.end()) return;
    // The MP4 track header's language code ("und") is reported as track metadata.
    if (level == TagLevel::Track && key == "LANGUAGE") return;
    std::string text = lossy_utf8(value);
    if (const Meaning* meaning = find_meaning(key)) {
        push_meaning(*meaning, text, tags);
        return;
    }
    if (is_plain_key(key)) tags.push(std::move(key), std::move(text));
}

}  // namespace quillmere
