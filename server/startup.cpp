/*
 * Starts and ends the service process. run_service parses the command line and, for a bundle
 * start, relaunches a detached copy and returns. Otherwise it locates and reads the setup file,
 * falling back to the command-line folders, then derives the sound settings and resolved folders
 * and builds the ServiceState. After that it starts the index build and the worker, binds and
 * serves HTTP until a quit request or a signal, and then runs shut_down. setup_file_rule,
 * load_setup and resolve_setup receive the environment, executable and output streams as
 * arguments, and only run_service combines them in this order.
 */
#include "server/startup.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include <CLI/CLI.hpp>

#include "common/error.h"
#include "common/lang.h"
#include "common/process.h"
#include "common/text.h"
#include "common/version.h"
#include "engine/spill.h"
#include "server/http/http_service.h"
#include "server/jobs/worker.h"
#include "server/library/search.h"
#include "server/routes.h"
#include "server/state/service_state.h"

namespace fs = std::filesystem;

namespace quillmere {

namespace {

// Unset gives nullopt, while a set but empty variable gives empty text. setup_file_rule treats the
// two differently for HOME.
std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// Creates a folder with its parents and resolves it; the error text says why it failed.
std::optional<fs::path> prepare_folder(const std::string& text, std::string& why) {
    std::error_code ec;
    fs::create_directories(text, ec);  // a failure shows up in the resolution below
    auto resolved = resolve_folder(text, ec);
    if (ec) {
        why = ec.message();
        return std::nullopt;
    }
    return resolved;
}

}  // namespace

// Gives either the parsed options or the exit status to return. CLI11 reports help, version and
// bad arguments as ParseError, and app.exit prints the matching text and returns 0 for help or
// version and nonzero for an error.
std::variant<CommandLine, int> parse_command_line(int argc, const char* const* argv) {
    CommandLine cmd;
    CLI::App app{"Browser-Oberfläche für den Quillmere (nur fürs Heimnetz).", "quillmere-server"};
    app.set_help_flag("-h,--help", "Diese Hilfe anzeigen und beenden");
    app.set_version_flag("-V,--version", std::string("quillmere-server ") + quillmere_version,
                         "Version anzeigen und beenden");
    // The --library and --output values only fill the fallback in load_setup, which is used when
    // the file is missing, unreadable or invalid.
    app.add_option("-l,--library", cmd.libraries,
                   "Musikordner, die in der Bibliothek erscheinen (mehrfach möglich). Nur Vorgabe für den ersten "
                   "Start: danach gilt, was im Reiter „Einrichtung“ gespeichert wurde")
        ->option_text("LIBRARY");
    app.add_option("-o,--output", cmd.output,
                   "Zielordner für die hochgerechneten Dateien, z. B. R:\\ (die RAM-Disk). Nur Vorgabe für den ersten "
                   "Start, wie --library")
        ->option_text("OUTPUT");
    app.add_option("--config", cmd.config, "Datei, in der die Einrichtung gespeichert wird (Standard: ~/.config/quillmere/, "
                   "aus dem Build-Ordner gestartet neben dem Programm)")
        ->option_text("CONFIG");
    // capture_default_str shows the field's initial value as the default in the help text.
    app.add_option("--bind", cmd.bind, "Adresse, auf der gelauscht wird (0.0.0.0 = alle Netzwerkkarten)")
        ->option_text("BIND")
        ->capture_default_str();
    app.add_option("-p,--port", cmd.port, "Port im Heimnetz")->option_text("PORT")->capture_default_str();
    app.add_option("--host-name", cmd.host_name, "Name, der in der Oberfläche oben steht (Standard: Name des Rechners)")
        ->option_text("HOST_NAME");
    app.add_option("--host-alias", cmd.host_aliases,
                   "Weiterer Name, unter dem der Dienst aufgerufen wird, z. B. den der Router vergibt (mehrfach "
                   "möglich). IP-Adressen, localhost und die Namen dieses Rechners gelten immer")
        ->option_text("NAME");
    app.add_option("--ramdisk-base", cmd.ramdisk_base,
                   "Ordner, unter dem RAM-Disks eingehängt werden (Standard: /mnt; nur Linux, macOS hängt sie unter "
                   "/Volumes ein)")
        ->option_text("FOLDER")
        ->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    return cmd;
}

// The environment is read once here; later steps use only this copy.
Environment Environment::from_process() {
    Environment env;
    env.home = env_value("HOME");
    env.computername = env_value("COMPUTERNAME");
    env.hostname = env_value("HOSTNAME");
    env.xdg_config_home = env_value("XDG_CONFIG_HOME");
    // Any value counts, even an empty one; relaunch_in_background sets it to "1" so the detached
    // copy does not relaunch again.
    env.background_copy = std::getenv("QUILLMERE_SERVER") != nullptr;
    return env;
}

// Rules in order: --config wins; a bundle with HOME uses Application Support; a start outside a
// build folder uses an absolute XDG_CONFIG_HOME, else a non-empty HOME under .config; otherwise
// the file lies beside the executable, or bare in the working folder. Example: not a bundle,
// XDG_CONFIG_HOME="cfg", HOME="/h" gives /h/.config/quillmere/<name> with create_folder set. A
// bundle without HOME falls through to beside the executable.
SetupFileChoice setup_file_rule(const CommandLine& cmd, bool bundle, const Environment& env,
                                const std::optional<fs::path>& executable, bool build_folder) {
    if (cmd.config) return {fs::path(*cmd.config)};
    if (bundle && env.home)
        return {fs::path(*env.home) / "Library/Application Support/Quillmere" / setup_file_name, true};
    const bool beside = executable && executable->has_parent_path();
    if (!bundle && !(beside && build_folder)) {
        // The XDG base directory rules: a relative or empty XDG_CONFIG_HOME is to be ignored.
        if (env.xdg_config_home && fs::path(*env.xdg_config_home).is_absolute())
            return {fs::path(*env.xdg_config_home) / "quillmere" / setup_file_name, true};
        if (env.home && !env.home->empty())
            return {fs::path(*env.home) / ".config/quillmere" / setup_file_name, true};
    }
    // Reached for a build folder, a bundle without HOME, or when neither XDG_CONFIG_HOME nor a
    // non-empty HOME is usable.
    if (beside) return {executable->parent_path() / setup_file_name};
    return {fs::path(setup_file_name)};
}

fs::path setup_file_location(const CommandLine& cmd, bool bundle, const Environment& env,
                             const std::optional<fs::path>& executable) {
    std::error_code ignored;
    // A CMakeCache.txt beside the program marks a build folder; an error while checking counts as
    // absent.
    const bool build_folder =
        executable && executable->has_parent_path() && fs::exists(executable->parent_path() / "CMakeCache.txt", ignored);
    SetupFileChoice choice = setup_file_rule(cmd, bundle, env, executable, build_folder);
    // Only the per-user locations get their parent created, and a failure here is ignored.
    if (choice.create_folder) fs::create_directories(choice.path.parent_path(), ignored);
    return choice.path;
}

LoadedSetup load_setup(const fs::path& path, const CommandLine& cmd, std::ostream& out, std::ostream& err) {
    // The fallback has no sound settings and no language, so startup_settings then gives the
    // defaults and the display language is left untouched.
    Setup fallback;
    for (const auto& library : cmd.libraries) fallback.libraries.push_back(lossy_utf8(library));
    fallback.output = cmd.output ? lossy_utf8(*cmd.output) : "";

    std::ifstream in(path, std::ios::binary);
    // A missing file and an unreadable one both give SetupSource::Unreadable.
    if (!in) return {fallback, SetupSource::Unreadable};
    std::ostringstream content;
    content << in.rdbuf();
    // Text that is not UTF-8 is a broken setup, said so below like any other, not a missing one:
    // the next save would otherwise replace it without a word.
    if (in.bad()) return {fallback, SetupSource::Unreadable};

    try {
        Setup setup = read_setup(content.str());
        // This is set before the log line below, so that line and every later one use the stored
        // language. Only "en" selects English; absent or any other value selects German.
        set_display_language(setup.sprache == "en" ? Language::En : Language::De);
        out << tr("Einrichtung aus {}", "Setup from {}", path_text(path)) << '\n' << std::flush;
        return {setup, SetupSource::File};
    } catch (const Error& e) {
        err << tr("Einrichtung in {} nicht lesbar, nehme die Vorgaben: {}",
                  "Setup in {} unreadable, using the defaults: {}", path_text(path), error_text(e))
            << '\n'
            << std::flush;
        return {fallback, SetupSource::Invalid};
    }
}

// Stored sound settings are used only when validate accepts them; otherwise the defaults apply
// without a message.
Settings startup_settings(const Setup& setup) {
    if (setup.klang) {
        try {
            setup.klang->validate();
            return *setup.klang;
        } catch (const Error&) {
        }
    }
    return Settings{};
}

// Each library is resolved on its own, and one that fails is reported and skipped, so the others
// still load. When is_directory cannot read the entry, it is reported as not a folder.
SetupState resolve_setup(const Setup& setup, std::ostream& err) {
    SetupState state;
    state.setup = setup;
    for (const auto& entry : setup.libraries) {
        std::error_code ec;
        auto resolved = resolve_folder(entry, ec);
        if (ec) {
            err << tr("Musikordner nicht erreichbar, übersprungen: {} ({})", "Music folder not reachable, skipped: {} ({})",
                      entry, ec.message())
                << '\n';
        } else if (!fs::is_directory(resolved, ec)) {
            err << tr("Musikordner ist kein Ordner, übersprungen: {}", "Music folder is not a folder, skipped: {}", entry)
                << '\n';
        } else {
            state.libraries.push_back(resolved);
        }
    }
    // The texts are trimmed, so an output or archive of only blanks counts as off.
    const std::string output(trim(setup.output));
    const std::string archive(setup.archiv ? std::string(trim(*setup.archiv)) : std::string());
    // A stored setup that breaks a folder rule (edited by hand, or saved by an older version)
    // activates neither folder, creates nothing and is reported until a new setup is saved.
    auto planned = [](const std::string& text) -> std::optional<fs::path> {
        return text.empty() ? std::nullopt : std::optional<fs::path>(planned_folder(text));
    };
    // The first rule check uses the planned paths, before anything is created, so a broken setup
    // creates no folders.
    state.problem = folder_rule_broken(state.libraries, planned(output), planned(archive), home_folder());
    if (!state.problem && !output.empty()) {
        // prepare_folder creates the folder with its parents before resolving it.
        std::string why;
        state.output = prepare_folder(output, why);
        if (!state.output)
            err << tr("Ziel nicht erreichbar: {} ({})", "Target not reachable: {} ({})", output, why) << '\n';
    }
    if (!state.problem && !archive.empty()) {
        std::string why;
        state.archive = prepare_folder(archive, why);
        if (!state.archive)
            err << tr("Archiv nicht erreichbar: {} ({})", "Archive not reachable: {} ({})", archive, why) << '\n';
    }
    // Resolving follows links and can move a folder, so the rule is checked again on the resolved
    // paths.
    if (!state.problem) state.problem = folder_rule_broken(state.libraries, state.output, state.archive, home_folder());
    if (state.problem) {
        // Both folders go off together, even when only one of them takes part in the break.
        state.output.reset();
        state.archive.reset();
        err << tr("Einrichtung verletzt eine Ordnerregel, Ziel und Archiv bleiben aus: {}",
                  "The setup breaks a folder rule, target and archive stay off: {}", *state.problem)
            << '\n';
    }
    err << std::flush;
    return state;
}

// Order: the --host-name option, the platform's computer name, COMPUTERNAME, then HOSTNAME (each
// only when valid UTF-8), and finally "Quillmere".
std::string choose_host_name(const std::optional<std::string>& option, const platform::Platform& platform,
                             const Environment& env) {
    if (option) return *option;
    if (auto name = platform.computer_name()) return *name;
    if (env.computername && is_valid_utf8(*env.computername)) return *env.computername;
    if (env.hostname && is_valid_utf8(*env.hostname)) return *env.hostname;
    return "Quillmere";
}

std::string banner(const std::string& address_text, std::uint16_t port, const SetupState& setup) {
    std::string libraries;
    // Libraries are joined with ", ": /a and /b give "Library: /a, /b"; with none the line ends
    // after the colon.
    for (const auto& library : setup.libraries) libraries += (libraries.empty() ? "" : ", ") + path_text(library);
    std::string text = fmt::format(
        "Quillmere-Oberfläche läuft auf http://{}/ (im Heimnetz: http://<IP dieses Rechners>:{}/)\n", address_text, port);
    text += fmt::format("{}: {}\n", tr("Bibliothek", "Library"), libraries);
    if (setup.output)
        text += fmt::format("{}: {}\n", tr("Ausgabe", "Output"), path_text(*setup.output));
    else
        text += tr("Ausgabe: noch nicht eingestellt – im Browser den Reiter „Einrichtung“ öffnen",
                   "Output: not set yet – open the Setup tab in the browser") +
                "\n";
    return text;
}

void relaunch_in_background(int argc, const char* const* argv) {
    auto executable = platform::executable_path();
    if (!executable) throw Error("the path of the running program cannot be found");
    // The program name argv[0] is left out; the copy receives the remaining arguments unchanged.
    std::vector<std::string> args(argv + 1, argv + argc);
    spawn_detached(*executable, args, {{"QUILLMERE_SERVER", "1"}});
}

namespace {

// The temporaries of setup saves that a killed run left beside the file ("<name>.<16 hex
// digits>.part", see write_file_atomically). The file itself is whole either way; these are only
// litter. A link of that name goes as the link.
std::uint64_t remove_leftover_setup_temporaries(const fs::path& setup_path) {
    // For a setup file "s.json" the prefix is "s.json." (7 characters), so a match has exactly 7 +
    // 16 + 5 = 28 characters, with lower-case hex in between.
    constexpr std::size_t random_digits = 16;
    const std::string prefix = setup_path.filename().string() + ".";
    const std::string suffix = ".part";
    std::uint64_t removed = 0;
    std::error_code ec;
    // A folder that cannot be listed ends the cleanup silently; run_service ignores the count.
    for (auto it = fs::directory_iterator(setup_path.parent_path(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() != prefix.size() + random_digits + suffix.size() || !name.starts_with(prefix) ||
            !name.ends_with(suffix))
            continue;
        const std::string_view digits = std::string_view(name).substr(prefix.size(), random_digits);
        if (digits.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
        std::error_code gone;
        if (fs::remove(it->path(), gone)) ++removed;
    }
    return removed;
}

// The clean end, in order: no new request is accepted already; the worker stops the running
// conversion (which removes its partial file and spill folder, as a cancel does) and ends; the
// background threads (copies, RAM-disk jobs, index builds) are stopped and joined; a setup save
// still in progress is waited for. The request handlers still running finish when the HTTP
// service goes, after this.
void shut_down(ServiceState& state, std::optional<Worker>& worker) {
    // This replaces the handler installed in run_service with an empty function.
    state.on_shutdown_request({});
    // Destroying the Worker here, before the background threads are joined, follows the order
    // described above.
    worker.reset();
    state.background.stop_and_join();
    { MutexLock saving(state.save_lock); }
    std::fflush(stdout);
}

}  // namespace

int run_service(int argc, const char* const* argv) {
    // Line buffering lets each log line appear at once even when stdout is a pipe or file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    auto parsed = parse_command_line(argc, argv);
    // For help, version or a parse error, the process ends with CLI11's status and nothing else
    // starts.
    if (auto* status = std::get_if<int>(&parsed)) return *status;
    const CommandLine& cmd = std::get<CommandLine>(parsed);
    const Environment env = Environment::from_process();
    const bool bundle = platform::running_from_bundle();
    const auto& system = platform::system_platform();

    // The first start from a bundle only spawns the background copy and returns 0; the copy has
    // QUILLMERE_SERVER set and goes on past here.
    if (bundle && !env.background_copy) {
        relaunch_in_background(argc, argv);
        return 0;
    }

    fs::path setup_path = setup_file_location(cmd, bundle, env, platform::executable_path());
    LoadedSetup loaded = load_setup(setup_path, cmd, std::cout, std::cerr);
    // Leftover temporaries are removed after the file has been read and before any save of this
    // run.
    remove_leftover_setup_temporaries(setup_path);
    Settings settings = startup_settings(loaded.setup);
    SetupState setup = resolve_setup(loaded.setup, std::cerr);
    std::string host_name = choose_host_name(cmd.host_name, system, env);

    ServiceState state(setup_path, host_name, setup, settings, bundle, platform::make_system_platform(cmd.ramdisk_base));
    // Spill folders of a conversion that was cut short by the end of the last run.
    if (auto removed = remove_leftover_spills())
        state.service_log(tr("{} liegengebliebene Zwischenordner im Temp-Ordner entfernt",
                             "{} leftover intermediate folders removed from the temp folder", removed));
    // Before the build has finished, searches answer with ready false.
    rebuild_search_index(state);
    // The Worker is held in an optional so that shut_down can destroy it at its own point in the
    // order.
    std::optional<Worker> worker(std::in_place, state);

    HttpOptions http_options;
    for (const auto& alias : cmd.host_aliases) http_options.host_aliases.push_back(lossy_utf8(alias));
    // With catch_signals, serve returns the number of a received signal instead of the process
    // being killed.
    http_options.catch_signals = true;
    HttpService http([&state](std::string_view method, std::string_view target,
                              std::string_view body) { return route(state, method, target, body); },
                     std::move(http_options));
    std::uint16_t port = cmd.port;
    try {
        // bind returns the port actually bound, which the banner and the browser then use.
        port = http.bind(cmd.bind, cmd.port);
    } catch (const Error& e) {
        // In a bundle a failed bind opens the browser on the requested port and ends with status
        // 0.
        if (bundle) {
            // Another copy of the service is most likely serving this port already.
            system.open_browser(cmd.port);
            return 0;
        }
        throw Error(tr("Server auf {}: {}", "server on {}: {}", fmt::format("{}:{}", cmd.bind, cmd.port), e.what()));
    }
    if (bundle) system.open_browser(port);
    // From here a shutdown request, such as the page's quit, stops the HTTP service, and serve
    // returns.
    state.on_shutdown_request([&http] { http.stop(); });

    std::cout << banner(fmt::format("{}:{}", cmd.bind, port), port, setup) << std::flush;
    // A nonzero result is the signal that ended serving; 0 means it was stopped through the
    // handler.
    if (const int signal = http.serve())
        state.service_log(tr("Signal {} empfangen: Quillmere wird beendet", "Signal {} received: Quillmere is shutting down",
                             signal));
    // The HttpService itself is destroyed after shut_down, when run_service returns.
    shut_down(state, worker);
    return 0;
}

}  // namespace quillmere
