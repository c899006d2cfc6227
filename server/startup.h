// Start-up: the command line, the setup file's location and loading, folder resolution, the name
// shown in the page header, and the banner. main() strings these together.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/platform/platform.h"
#include "server/storage/setup.h"

namespace quillmere {

constexpr const char* setup_file_name = "quillmere-einrichtung.json";
constexpr std::uint16_t default_port = 8484;

struct CommandLine {
    std::vector<std::string> libraries;  // raw bytes as given
    std::optional<std::string> output;
    std::optional<std::string> config;
    std::string bind = "0.0.0.0";
    std::uint16_t port = default_port;
    std::optional<std::string> host_name;
    std::vector<std::string> host_aliases;  // further names the Host header may give
    std::string ramdisk_base = "/mnt";      // where RAM disks are mounted on Linux
};

// The parsed command line, or the exit status after help, version or a usage error (the parser
// has printed what it had to say).
std::variant<CommandLine, int> parse_command_line(int argc, const char* const* argv);

// What start-up reads from the environment, gathered once so tests can state it.
struct Environment {
    std::optional<std::string> home;
    std::optional<std::string> computername;
    std::optional<std::string> hostname;
    std::optional<std::string> xdg_config_home;
    bool background_copy = false;  // QUILLMERE_SERVER is set

    static Environment from_process();
};

// Where the setup file lives, decided without touching the disk: --config as given; in bundle
// mode HOME's Application Support folder; run from a build folder (`build_folder`: the executable's
// folder holds CMakeCache.txt) beside the executable, so every build keeps a setup of its own;
// else the XDG config folder ($XDG_CONFIG_HOME/quillmere, by default ~/.config/quillmere), as an
// installed program keeps its setup; with no home either, beside the executable; else the
// working folder. `create_folder`: the folder is ours to create before the first save.
struct SetupFileChoice {
    std::filesystem::path path;
    bool create_folder = false;
};
SetupFileChoice setup_file_rule(const CommandLine& cmd, bool bundle, const Environment& env,
                                const std::optional<std::filesystem::path>& executable, bool build_folder);

// The rule above for this executable; creates the chosen folder where the rule says so
// (failures ignored: reading the setup then fails and the fallback applies).
std::filesystem::path setup_file_location(const CommandLine& cmd, bool bundle, const Environment& env,
                                          const std::optional<std::filesystem::path>& executable);

enum class SetupSource { File, Unreadable, Invalid };

struct LoadedSetup {
    Setup setup;
    SetupSource source;
};

// Reads the setup file. Unreadable: the command-line values, silently. Not a valid setup: a
// message on `err` and the command-line values. Valid: the stored language takes effect and
// "Einrichtung aus …" goes to `out`.
LoadedSetup load_setup(const std::filesystem::path& path, const CommandLine& cmd, std::ostream& out, std::ostream& err);

// The stored sound settings when they pass validation, else the defaults.
Settings startup_settings(const Setup& setup);

// Resolves libraries, output and archive, reporting each one skipped on `err`.
SetupState resolve_setup(const Setup& setup, std::ostream& err);

// --host-name, else the system's computer name, else COMPUTERNAME, HOSTNAME, "Quillmere".
std::string choose_host_name(const std::optional<std::string>& option, const platform::Platform& platform,
                             const Environment& env);

// The three banner lines, each ending with a line feed.
std::string banner(const std::string& address_text, std::uint16_t port, const SetupState& setup);

// Starts the own executable again in the background with the same arguments and
// QUILLMERE_SERVER=1; throws when that fails.
void relaunch_in_background(int argc, const char* const* argv);

// The service's entry point after the C runtime: returns the process status.
int run_service(int argc, const char* const* argv);

}  // namespace quillmere
