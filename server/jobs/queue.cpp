#include "server/jobs/queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <random>

#include "common/error.h"
#include "common/files.h"
#include "common/lang.h"
#include "common/text.h"
#include "common/posix.h"
#include "engine/plan.h"
#include "io/read.h"
#include "server/jobs/existing_output.h"
#include "server/storage/paths.h"
#include "server/state/service_state.h"

namespace fs = std::filesystem;

namespace quillmere {

namespace {

// What the queue shows of a source before it is converted, and its rate for the look at an
// output already there.
struct SourceFacts {
    std::string title, artist, album;
    double seconds = 0;
    std::uint32_t rate = 0;  // Hz; 0 when the source cannot be probed
};

SourceFacts look_at(const fs::path& input) {
    SourceFacts facts;
    facts.title = path_text(input.stem());
    try {
        ProbeInfo info = probe(input);
        if (auto title = info.tags.get("TITLE")) facts.title = *title;
        facts.artist = info.tags.get("ARTIST").value_or("");
        facts.album = info.tags.get("ALBUM").value_or("");
        facts.seconds = info.duration.value_or(0.0);
        facts.rate = info.rate;
    } catch (const std::exception&) {
        // A source that cannot be probed is still queued; converting it will say what is wrong.
    }
    return facts;
}

// A marker longer than any path is no path of ours.
constexpr std::size_t marker_max_bytes = 65'536;

// The marker's text in the open folder `folder`: nothing when it has none, and an empty text when
// it cannot be read (a marker that is there but unreadable still says the folder is taken).
std::optional<std::string> read_marker(int folder) {
    Fd fd(::openat(folder, album_marker_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return errno == ENOENT ? std::nullopt : std::optional<std::string>(std::string());
    struct stat status;
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::string();
    std::string text;
    char block[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || text.size() > marker_max_bytes) break;
        text.append(block, static_cast<std::size_t>(got));
    }
    // A marker written by hand may end with a line break.
    if (text.ends_with('\n')) text.pop_back();
    return text;
}

// Writes the marker naming `album` into the open folder `folder` unless one appeared meanwhile:
// the text goes to a temporary of its own, which is then linked to the marker's name, so that no
// one ever reads half a marker and of two requests claiming the folder at once only one wins. A
// file system without hard links gets the temporary renamed instead. False when the folder has a
// marker already (read it again); true when written or when it cannot be (the folder is used
// unmarked, as before markers).
bool write_marker(int folder, const std::string& album) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    const std::string temporary = fmt::format("{}.{:016x}.part", album_marker_name, random());
    Fd fd(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return true;
    const bool written = !write_all(fd.get(), album.data(), album.size()) && !fd.close();
    bool claimed = true;
    if (written && ::linkat(folder, temporary.c_str(), folder, album_marker_name, 0) != 0) {
        if (errno == EEXIST)
            claimed = false;
        else if (::renameat(folder, temporary.c_str(), folder, album_marker_name) == 0)
            return true;
    }
    ::unlinkat(folder, temporary.c_str(), 0);
    return claimed;
}

// "8fs" gives "8fS", "dxd" "DXD"; a number stays as it is.
std::string rate_text(const std::string& target) {
    std::string text = target;
    for (auto& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (auto at = text.find("FS"); at != std::string::npos; at = text.find("FS", at + 2)) text[at] = 'f';
    return text;
}

}  // namespace

std::string job_label(const Settings& s) {
    // The words the settings table gives the family and the gapless switch.
    const bool english = display_language() == Language::En;
    auto words = [&](std::string_view de, std::string_view en) {
        const std::string_view text = english ? en : de;
        return text.empty() ? std::string() : fmt::format(" · {}", text);
    };
    const Spelling<Family>& family = spelling(s.family);
    std::string suffix = words(family.label_de, family.label_en);
    if (s.gapless) suffix += words(setting_facts().gapless.label_de, setting_facts().gapless.label_en);
    switch (s.format) {
        case Format::Dsf: return fmt::format("DSD{}{}", s.dsd, suffix);
        case Format::Flac: return fmt::format("PCM {} · FLAC{}", rate_text(s.target), suffix);
        case Format::Wav: return tr("PCM {} · WAV {} Bit{}", "PCM {} · WAV {} bit{}", rate_text(s.target), s.bits, suffix);
    }
    return {};
}

bool claim_album_folder(const fs::path& output_folder, const fs::path& album, const fs::path& candidate) {
    // Whatever cannot be looked at is used as it is: the conversion into it says what is wrong.
    Fd root(::open(output_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return true;
    if (::mkdirat(root.get(), candidate.c_str(), 0777) != 0 && errno != EEXIST) return true;
    // A file, or a link, in place of the folder is someone else's.
    Fd folder(::openat(root.get(), candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return false;
    for (;;) {
        if (auto marker = read_marker(folder.get())) return *marker == album.native();
        if (write_marker(folder.get(), album.native())) return true;
    }
}

Json enqueue(ServiceState& state, std::string_view body) {
    auto paths = required_member<std::vector<std::string>>(parse_json_object(body), "paths");
    const Settings settings = state.current_settings();
    const CheckedSettings checked_settings = settings.validate();
    const auto libraries = state.libraries();
    const fs::path output_folder = state.output_folder();
    std::vector<std::string> checked;
    for (const auto& text : paths) checked.push_back(checked_path(text, libraries).string());
    // Each album claims its folder in the target now, so that a second album of the same name
    // queued next goes elsewhere at once.
    const AlbumFolderChoice claim = [&](const fs::path& album, const fs::path& name) {
        return choose_album_folder(album, name, [&](const fs::path& candidate) {
            return claim_album_folder(output_folder, album, candidate);
        });
    };
    const Plan plan = plan_jobs(checked, output_folder, settings, claim);

    for (const auto& side : plan.side_files) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(side.output, ec))) continue;
        try {
            std::uint64_t copied = 0;
            copy_tree(side.input, side.output, output_folder, copied, [](std::uint64_t) {});
        } catch (const std::exception&) {
            // A picture that cannot be copied (a link in the way among other reasons) does not
            // keep the music from being queued; a link fails its conversion with its own message.
        }
    }
    const std::string label = job_label(settings);

    // Probing reads every file's tags, which takes a while on a large album or a sleeping
    // drive; it happens before the queue is locked, so status polls and the worker go on.
    std::vector<SourceFacts> facts;
    facts.reserve(plan.conversions.size());
    for (const auto& job : plan.conversions) facts.push_back(look_at(job.input));

    std::vector<QueueItem> items;
    items.reserve(plan.conversions.size());
    for (std::size_t i = 0; i < plan.conversions.size(); ++i) {
        const Job& job = plan.conversions[i];
        QueueItem item;
        item.input = job.input;
        item.output = job.output;
        item.beneath = output_folder;
        item.path = path_text(job.input);
        item.title = facts[i].title;
        item.artist = facts[i].artist;
        item.album = facts[i].album;
        item.target = label;
        std::error_code ec;
        if (fs::exists(fs::symlink_status(job.output, ec))) {
            const auto rate = facts[i].rate ? produced_rate(facts[i].rate, settings, checked_settings) : std::nullopt;
            item.message = rate && made_alike(job.output, *rate, settings)
                               ? tr("liegt schon im Ziel", "already in the target")
                               : tr("wird ersetzt (andere Einstellungen)", "will be replaced (other settings)");
        }
        item.settings = settings;
        item.checked = checked_settings;
        item.seconds = facts[i].seconds;
        items.push_back(std::move(item));
    }
    const std::size_t planned = items.size();
    const std::size_t added = state.queue.add(std::move(items));
    // The queue passes over only what is waiting or running already.
    const std::size_t skipped = planned - added;
    Json reasons = Json::array();
    if (skipped > 0)
        reasons.push_back(Json{{"reason", tr("wartet schon oder läuft gerade", "already waiting or running")},
                               {"count", skipped}});
    return Json{{"added", added}, {"skipped", skipped}, {"reasons", std::move(reasons)}};
}

Json remove_item(ServiceState& state, std::string_view id_text) {
    // An optional "+" and digits; anything else counts as 0, which no item has.
    std::uint64_t id = 0;
    std::string_view digits = id_text.starts_with('+') ? id_text.substr(1) : id_text;
    bool valid = !digits.empty() && digits.size() <= 20;
    for (char c : digits) valid = valid && c >= '0' && c <= '9';
    if (valid) {
        try {
            id = std::stoull(std::string(digits));
        } catch (const std::exception&) {
            id = 0;
        }
    }
    const bool cancelling = state.queue.remove(id) == Removal::Cancelling;
    return Json{{"ok", true}, {"cancelling", cancelling}};
}

Json clear_finished(ServiceState& state) {
    state.queue.clear_finished();
    return Json{{"ok", true}};
}

Json set_quiet(ServiceState& state, std::string_view on_text) {
    const bool on = on_text == "true" || on_text == "1";
    state.queue.set_quiet(on);
    state.service_log(on ? tr("Ruhemodus an", "Quiet mode on") : tr("Ruhemodus aus", "Quiet mode off"));
    return Json{{"quiet", on}};
}

}  // namespace quillmere
