/*
 * Implements the shared record's accessors: each one copies or changes a single guarded member
 * under that member's own lock and hands back a copy, so no caller keeps a reference into locked
 * state. The setup sits behind a reader-writer lock, so many readers can copy it at once. The
 * settings and the shutdown callback use plain mutexes. The folder getters turn an unusable setup
 * into an Error.
 */
#include "server/state/service_state.h"

#include "common/error.h"
#include "common/lang.h"

namespace quillmere {

namespace {

// Returns the given platform, or else a shared_ptr built by the aliasing constructor from an empty
// owner: it points at the system platform, counts no owner and never deletes it.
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

ServiceState::~ServiceState() { background.stop_and_join(); }

SetupState ServiceState::setup_state() const {
    ReaderLock lock(setup_lock_);
    return setup_;
}

void ServiceState::replace_setup_state(SetupState state) {
    WriterLock lock(setup_lock_);
    setup_ = std::move(state);
}

// The copy is taken while the writer side is still held, so the caller gets exactly the state its
// own change produced, not one a later writer made.
SetupState ServiceState::change_setup_state(const std::function<void(SetupState&)>& change) {
    WriterLock lock(setup_lock_);
    change(setup_);
    return setup_;
}

std::vector<std::filesystem::path> ServiceState::libraries() const {
    ReaderLock lock(setup_lock_);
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
    std::optional<std::string> problem;
    {
        // Folder and problem are copied under one holding of the lock, so both come from the same
        // setup state. A problem wins even when the folder is set.
        ReaderLock lock(setup_lock_);
        value = setup_.*folder;
        problem = setup_.problem;
    }
    // A broken folder rule is what the user must mend first, so it is what every refusal says.
    if (problem) throw Error(*problem);
    // The message is made outside the lock: it only reads the display language.
    if (!value) throw Error(missing());
    return *value;
}

Settings ServiceState::current_settings() const {
    MutexLock lock(settings_lock_);
    return settings_;
}

void ServiceState::set_current_settings(const Settings& settings) {
    MutexLock lock(settings_lock_);
    settings_ = settings;
}

// The callback is copied and then called outside the lock, so a shutdown that takes time or sets a
// new callback cannot deadlock. Before start-up has set one, the call does nothing.
void ServiceState::request_shutdown() const {
    std::function<void()> shutdown;
    {
        MutexLock lock(shutdown_lock_);
        shutdown = shutdown_;
    }
    if (shutdown) shutdown();
}

void ServiceState::on_shutdown_request(std::function<void()> shutdown) {
    MutexLock lock(shutdown_lock_);
    shutdown_ = std::move(shutdown);
}

}  // namespace quillmere
