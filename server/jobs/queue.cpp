#include "server/jobs/queue.h"

#include <algorithm>
#include <mutex>

#include "common/error.h"
#include "common/files.h"
#include "common/lang.h"
#include "common/text.h"
#include "engine/plan.h"
#include "io/read.h"
#include "server/storage/paths.h"
#include "server/state/service_state.h"

namespace fs = std::filesystem;

namespace quillmere {

namespace {

// What the queue shows of a source before it is converted.
struct SourceFacts {
    std::string title, artist, album;
    double seconds = 0;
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
    } catch (const std::exception&) {
        // A source that cannot be probed is still queued; converting it will say what is wrong.
    }
    return facts;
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

Json enqueue(ServiceState& state, std::string_view body) {
    auto paths = required_member<std::vector<std::string>>(parse_json_object(body), "paths");
    const Settings settings = state.current_settings();
    const CheckedSettings checked_settings = settings.validate();
    const auto libraries = state.libraries();
    const fs::path output_folder = state.output_folder();
    std::vector<std::string> checked;
    for (const auto& text : paths) checked.push_back(checked_path(text, libraries).string());
    const Plan plan = plan_jobs(checked, output_folder, settings);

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
        item.path = path_text(job.input);
        item.title = facts[i].title;
        item.artist = facts[i].artist;
        item.album = facts[i].album;
        item.target = label;
        std::error_code ec;
        if (fs::exists(fs::symlink_status(job.output, ec))) item.message = "liegt schon im Ziel";
        item.settings = settings;
        item.checked = checked_settings;
        item.seconds = facts[i].seconds;
        items.push_back(std::move(item));
    }
    const std::size_t added = state.queue.add(std::move(items));
    return Json{{"added", added}};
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
