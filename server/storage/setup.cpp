#include "server/storage/setup.h"

#include <sys/statvfs.h>

#include <mutex>

#include "common/error.h"
#include "common/files.h"
#include "common/lang.h"
#include "common/text.h"
#include "server/state/service_state.h"

namespace fs = std::filesystem;

namespace quillmere {

namespace {

constexpr const char* write_test_name = ".quillmere-schreibtest";

// Proves that `folder` takes new files, leaving nothing behind; a link planted under the test
// file's name is removed, never written through.
std::error_code write_test(const fs::path& folder) { return write_probe(folder, write_test_name, "ok"); }

}  // namespace

FolderSpace folder_space(const fs::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return {};
    FolderSpace space;
    space.total = static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize;
    if (space.total == 0) return {};
    space.free = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    space.used = space.total > space.free ? space.total - space.free : 0;
    return space;
}

Json to_json(const FolderSpace& space) {
    return Json{{"total", space.total}, {"free", space.free}, {"used", space.used}};
}

void save_setup(ServiceState& state, const Setup& record, const Settings& settings) {
    auto sprache = record.sprache ? record.sprache : state.setup_state().setup.sprache;
    auto text = setup_file_text(record, settings, sprache);
    if (auto ec = write_file_atomically(state.setup_path, text))
        fail_with_cause(tr("Einrichtung lässt sich nicht speichern: {}", "the setup cannot be saved: {}",
                           path_text(state.setup_path)),
                        ec);
}

Json setup_view(const ServiceState& state) {
    SetupState s = state.setup_state();
    Json libraries = Json::array();
    for (const auto& entry : s.setup.libraries) {
        std::error_code ec;
        auto resolved = resolve_folder(entry, ec);
        libraries.push_back({{"path", entry}, {"ok", !ec && fs::is_directory(resolved, ec)}});
    }
    auto disk = [](const std::optional<fs::path>& folder) { return folder ? to_json(folder_space(*folder)) : Json(); };
    return Json{
        {"libraries", libraries},
        {"output", {{"path", s.setup.output}, {"ok", s.output.has_value()}, {"disk", disk(s.output)}}},
        {"archive",
         {{"path", s.setup.archiv.value_or("")},
          {"ok", s.archive.has_value()},
          {"auto", s.setup.archiv_auto},
          {"disk", disk(s.archive)}}},
        {"config", path_text(state.setup_path)},
        {"problem", s.problem.value_or("")},
    };
}

namespace {

// The entries as the setup keeps them: trimmed, without empty ones and repeats of the entry just
// before.
std::vector<std::string> cleaned_libraries(const std::vector<std::string>& entries) {
    std::vector<std::string> libraries;
    for (const auto& entry : entries) {
        std::string cleaned(trim(entry));
        if (cleaned.empty() || (!libraries.empty() && libraries.back() == cleaned)) continue;
        libraries.push_back(std::move(cleaned));
    }
    return libraries;
}

std::vector<fs::path> resolved_libraries(const std::vector<std::string>& libraries) {
    std::vector<fs::path> resolved_all;
    for (const auto& entry : libraries) {
        std::error_code ec;
        auto resolved = resolve_folder(entry, ec);
        if (ec) fail_with_cause(tr("Musikordner nicht gefunden: {}", "music folder not found: {}", entry), ec);
        if (!fs::is_directory(resolved, ec)) throw Error(tr("kein Ordner: {}", "not a folder: {}", entry));
        resolved_all.push_back(resolved);
    }
    return resolved_all;
}

void check_folder_rules(const std::vector<fs::path>& libraries, const std::optional<fs::path>& target,
                        const std::optional<fs::path>& archive) {
    if (auto broken = folder_rule_broken(libraries, target, archive, home_folder())) throw Error(*broken);
}

// The target folder, created when missing; it must take files.
fs::path prepared_target(const std::string& output) {
    std::error_code ec;
    fs::create_directories(output, ec);
    if (ec) fail_with_cause(tr("Ziel lässt sich nicht anlegen: {}", "the target cannot be created: {}", output), ec);
    fs::path target = resolve_folder(output, ec);
    if (ec) fail_with_cause(tr("Ziel nicht gefunden: {}", "target not found: {}", output), ec);
    return target;
}

void write_test_target(const fs::path& target, const std::string& output) {
    if (auto failure = write_test(target))
        fail_with_cause(tr("in das Ziel kann nicht geschrieben werden: {}", "the target is not writable: {}", output),
                        failure);
}

// The archive folder, created when missing; it must keep to the folder rules and take files. A
// folder created here for an archive that is refused is removed again.
fs::path prepared_archive(const std::string& text, const std::vector<fs::path>& libraries, const fs::path& target) {
    std::error_code ec;
    bool existed = fs::exists(text, ec);
    fs::create_directories(text, ec);
    if (ec) fail_with_cause(tr("Archiv lässt sich nicht anlegen: {}", "the archive cannot be created: {}", text), ec);
    fs::path resolved = resolve_folder(text, ec);
    if (ec) fail_with_cause(tr("Archiv nicht gefunden: {}", "archive not found: {}", text), ec);
    if (auto broken = folder_rule_broken(libraries, target, resolved, home_folder())) {
        if (!existed) fs::remove(resolved, ec);  // removes only an empty folder
        throw Error(*broken);
    }
    if (auto failure = write_test(resolved))
        fail_with_cause(tr("in das Archiv kann nicht geschrieben werden: {}", "the archive is not writable: {}", text),
                        failure);
    return resolved;
}

// Saves the record and installs it with its resolved folders. What is current is read and
// written under one hold, so a language or sound change saved meanwhile is not lost.
void install_setup(ServiceState& state, Setup record, SetupState resolved) {
    MutexLock saving(state.save_lock);
    SetupState current = state.setup_state();
    record.sprache = current.setup.sprache;
    record.klang = current.setup.klang;
    record.ramdisks = current.setup.ramdisks;
    save_setup(state, record, state.current_settings());

    std::string joined;
    for (const auto& entry : record.libraries) joined += (joined.empty() ? "" : ", ") + entry;
    state.service_log(tr("Einrichtung geändert: Musik aus {}, Ziel {}", "Setup changed: music from {}, target {}",
                         joined, record.output));
    resolved.setup = std::move(record);
    state.replace_setup_state(std::move(resolved));
}

}  // namespace

Json apply_setup(ServiceState& state, const Setup& request) {
    const std::vector<std::string> libraries = cleaned_libraries(request.libraries);
    const std::string output(trim(request.output));
    if (libraries.empty()) throw Error(tr("mindestens einen Musikordner angeben", "enter at least one music folder"));
    if (output.empty()) throw Error(tr("ein Ziel angeben (z. B. die RAM-Disk)", "enter a target (e.g. the RAM disk)"));

    std::vector<fs::path> resolved = resolved_libraries(libraries);
    std::optional<std::string> archive_text;
    if (request.archiv) {
        std::string text(trim(*request.archiv));
        if (!text.empty()) archive_text = std::move(text);
    }
    // Nothing is created where the rules would refuse it: not inside a music folder, not in a
    // system folder.
    check_folder_rules(resolved, planned_folder(output),
                       archive_text ? std::optional<fs::path>(planned_folder(*archive_text)) : std::nullopt);
    const fs::path target = prepared_target(output);
    check_folder_rules(resolved, target, std::nullopt);
    write_test_target(target, output);
    std::optional<fs::path> archive;
    if (archive_text) archive = prepared_archive(*archive_text, resolved, target);

    Setup record;
    record.libraries = libraries;
    record.output = output;
    record.archiv = archive_text;
    record.archiv_auto = archive_text && request.archiv_auto;
    install_setup(state, std::move(record), SetupState{Setup{}, std::move(resolved), target, archive, std::nullopt});
    return setup_view(state);
}

// Settings that cannot be saved are refused: taking effect unsaved, they would be lost without a
// word at the next start.
Json set_settings(ServiceState& state, std::string_view body) {
    Settings settings = settings_from_json(parse_json(body));
    settings.validate();
    {
        MutexLock saving(state.save_lock);
        try {
            save_setup(state, state.setup_state().setup, settings);
        } catch (const Error&) {
            fail_with_current(tr("Klang-Einstellungen nicht gespeichert", "Sound settings not saved"));
        }
        state.set_current_settings(settings);
    }
    return Json(settings_to_json(settings));
}

// The language changes only once it is saved, so a refused request leaves everything as it was.
Json set_language(ServiceState& state, std::string_view body) {
    auto code = ascii_lower(trim(required_member<std::string>(parse_json_object(body), "path")));
    if (code != "de" && code != "en") throw Error(tr("Sprache: de oder en", "language: de or en"));
    {
        MutexLock saving(state.save_lock);
        Setup record = state.setup_state().setup;
        record.sprache = code;
        save_setup(state, record, state.current_settings());
        set_display_language(code == "en" ? Language::En : Language::De);
        state.change_setup_state([&](SetupState& s) { s.setup.sprache = code; });
    }
    state.service_log(tr("Sprache: Deutsch", "Language: English"));
    return Json{{"lang", code}};
}

}  // namespace quillmere
