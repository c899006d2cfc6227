#include "server/state.h"

#include <cstdio>

#include "common/error.h"
#include "common/lang.h"
#include "server/search.h"

namespace quillmere {

const char* state_name(JobState state) {
    switch (state) {
        case JobState::Waiting: return "wartet";
        case JobState::Running: return "laeuft";
        case JobState::Done: return "fertig";
        case JobState::Failed: return "fehler";
        case JobState::Present: return "vorhanden";
    }
    return "";
}

namespace {

std::shared_ptr<const platform::Platform> or_system(std::shared_ptr<const platform::Platform> given) {
    if (given) return given;
    // The system's platform is a static that outlives every state; nothing to own.
    return {std::shared_ptr<const platform::Platform>(), &platform::system_platform()};
}

}  // namespace

ServiceState::ServiceState(std::filesystem::path setup_path_, std::string host_name_, SetupState setup,
                           Settings settings, bool can_quit_, std::shared_ptr<const platform::Platform> platform_)
    : setup_path(std::move(setup_path_)),
      host_name(std::move(host_name_)),
      can_quit(can_quit_),
      platform(or_system(std::move(platform_))),
      setup_(std::move(setup)),
      settings_(std::move(settings)) {}

SetupState ServiceState::setup_state() const {
    std::shared_lock lock(setup_lock_);
    return setup_;
}

void ServiceState::replace_setup_state(SetupState state) {
    std::unique_lock lock(setup_lock_);
    setup_ = std::move(state);
}

std::vector<std::filesystem::path> ServiceState::libraries() const {
    std::shared_lock lock(setup_lock_);
    return setup_.libraries;
}

std::filesystem::path ServiceState::output_folder() const {
    return required_folder(&SetupState::output, [] {
        return tr("kein Ziel eingestellt oder nicht erreichbar (Reiter „Einrichtung“)",
                  "no target set or not reachable (Setup tab)");
    });
}

std::filesystem::path ServiceState::archive_folder() const {
    return required_folder(&SetupState::archive, [] {
        return tr("kein Archiv eingestellt oder nicht erreichbar (Reiter „Einrichtung“)",
                  "no archive set or not reachable (Setup tab)");
    });
}

std::filesystem::path ServiceState::required_folder(std::optional<std::filesystem::path> SetupState::*folder,
                                                    std::string (*missing)()) const {
    std::optional<std::filesystem::path> value;
    {
        std::shared_lock lock(setup_lock_);
        value = setup_.*folder;
    }
    // The message is made outside the lock: it only reads the display language.
    if (!value) throw Error(missing());
    return *value;
}

Settings ServiceState::current_settings() const {
    std::lock_guard lock(settings_lock_);
    return settings_;
}

void ServiceState::set_current_settings(const Settings& settings) {
    std::lock_guard lock(settings_lock_);
    settings_ = settings;
}

void ServiceState::service_log(const std::string& line) {
    // One call per line, so lines from different threads never interleave; the flush makes the
    // line visible at once even when standard output is a pipe.
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    std::lock_guard lock(log_lock_);
    log_.push_back(line);
    while (log_.size() > service_log_capacity) log_.pop_front();
}

std::vector<std::string> ServiceState::log_lines() const {
    std::lock_guard lock(log_lock_);
    return {log_.begin(), log_.end()};
}

std::vector<std::string> ServiceState::last_log_lines(std::size_t count) const {
    std::lock_guard lock(log_lock_);
    auto first = log_.size() > count ? log_.end() - static_cast<std::ptrdiff_t>(count) : log_.begin();
    return {first, log_.end()};
}

std::optional<std::optional<Cover>> ServiceState::cached_cover(const std::filesystem::path& path) const {
    std::lock_guard lock(cover_lock_);
    auto it = cover_cache_.find(path);
    if (it == cover_cache_.end()) return std::nullopt;
    return it->second;
}

void ServiceState::store_cover(const std::filesystem::path& path, std::optional<Cover> cover) {
    std::lock_guard lock(cover_lock_);
    if (cover_cache_.size() > cover_cache_capacity) cover_cache_.clear();
    cover_cache_.insert_or_assign(path, std::move(cover));
}

void ServiceState::clear_cover_cache() {
    std::lock_guard lock(cover_lock_);
    cover_cache_.clear();
}

void ServiceState::forget_covers_below(const std::filesystem::path& folder) {
    std::lock_guard lock(cover_lock_);
    std::erase_if(cover_cache_, [&](const auto& entry) { return lies_within(entry.first, folder); });
}

void ServiceState::rebuild_search_index() {
    std::uint64_t generation = 0;
    {
        // Numbered and emptied in one hold, so two rebuilds at once cannot empty each other's
        // entries out of order.
        std::lock_guard lock(search_lock);
        generation = search_generation.fetch_add(1) + 1;
        search_index = {};
    }
    // A state that no shared_ptr owns (a test's own) cannot lend itself to a thread; it builds
    // its index at once instead.
    if (auto self = weak_from_this().lock()) start_index_build(std::move(self), generation);
    else build_index(*this, generation);
}

}  // namespace quillmere
