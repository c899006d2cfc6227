// The one place where the service meets the operating system's own tools. The service is built
// for macOS; Linux has an implementation beside it so that everything builds, runs and is tested
// here. Both implementations compile everywhere: tool paths are injected, so tests drive the macOS
// side with stand-in scripts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/mac_parse.h"

namespace quillmere::platform {

// Where the macOS tools live; tests put stand-ins here.
struct MacTools {
    std::filesystem::path scutil = "/usr/sbin/scutil";
    std::filesystem::path open = "/usr/bin/open";
    std::filesystem::path sysctl = "/usr/sbin/sysctl";
    std::filesystem::path vm_stat = "/usr/bin/vm_stat";
    std::filesystem::path hdiutil = "/usr/bin/hdiutil";
    std::filesystem::path diskutil = "/usr/sbin/diskutil";
};

struct LinuxTools {
    std::filesystem::path xdg_open = "/usr/bin/xdg-open";
    std::filesystem::path meminfo = "/proc/meminfo";
};

class Platform {
public:
    virtual ~Platform() = default;

    // The computer's name as the system states it, or nothing when it cannot be had.
    virtual std::optional<std::string> computer_name() const = 0;

    // The names this computer answers to on the network (without ".local"), as far as the
    // system knows them; may be empty.
    virtual std::vector<std::string> network_names() const = 0;

    // Opens http://localhost:{port}/ in the user's browser; does not wait, ignores every failure.
    virtual void open_browser(std::uint16_t port) const = 0;

    // Installed and available memory as the system's own tools report them. Never fails: what
    // cannot be learned falls back to 16 GiB installed and nothing available.
    virtual MemoryInfo memory() const = 0;
};

class MacPlatform : public Platform {
public:
    explicit MacPlatform(MacTools tools = {}) : tools_(std::move(tools)) {}
    std::optional<std::string> computer_name() const override;
    std::vector<std::string> network_names() const override;
    void open_browser(std::uint16_t port) const override;
    MemoryInfo memory() const override;
    const MacTools& tools() const { return tools_; }

private:
    MacTools tools_;
};

class LinuxPlatform : public Platform {
public:
    explicit LinuxPlatform(LinuxTools tools = {}) : tools_(std::move(tools)) {}
    std::optional<std::string> computer_name() const override;
    std::vector<std::string> network_names() const override;
    void open_browser(std::uint16_t port) const override;
    MemoryInfo memory() const override;
    const LinuxTools& tools() const { return tools_; }

private:
    LinuxTools tools_;
};

// The implementation for the system this program was built for.
const Platform& system_platform();

// The running executable's path, or nothing when it cannot be found.
std::optional<std::filesystem::path> executable_path();

// True when the executable lies inside an application bundle: its path, as text with invalid
// sequences replaced, contains ".app/Contents/MacOS/".
bool is_bundle_path(std::string_view path_text);
bool running_from_bundle();

std::string browser_url(std::uint16_t port);

}  // namespace quillmere::platform
