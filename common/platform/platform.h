// The one place where the service meets the operating system's own tools. The service is built
// for macOS; Linux has an implementation beside it so that everything builds, runs and is tested
// here. Both implementations compile everywhere: tool paths are injected, so tests drive the macOS
// side with stand-in scripts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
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
    std::filesystem::path mountinfo = "/proc/self/mountinfo";
    // RAM disks are mounted at "{ramdisk_base}/{name}" (--ramdisk-base).
    std::filesystem::path ramdisk_base = "/mnt";
    // Where volumes are mounted; empty: "/media/{user}", "/run/media/{user}" and "/mnt".
    std::vector<std::filesystem::path> volume_places;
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

    // "macos" or "linux", as the page is told.
    virtual const char* name() const = 0;

    // RAM disks. Whether this process can create and remove them here: on macOS the disk-image
    // tool exists, on Linux the process may mount file systems.
    virtual bool can_create_ram_disks() const = 0;
    // Where the disk named `name` is mounted; the name holds only letters, digits, blanks, "-"
    // and "_", so it is one path component.
    virtual std::filesystem::path ram_disk_mount_point(std::string_view name) const = 0;
    // The RAM disks that exist, in the system's order; empty when the system cannot say.
    virtual std::vector<RamDiskInfo> ram_disks() const = 0;
    // Creates a disk of exactly `gib` GiB named `name`, mounted at `mount_point`; takes seconds.
    // Throws Error with the reason for the user. A failure leaves no disk behind.
    virtual void create_ram_disk(std::uint64_t gib, const std::string& name,
                                 const std::filesystem::path& mount_point) const = 0;
    // Removes a disk without force, so one in use stays; throws Error with the reason.
    virtual void remove_ram_disk(const RamDiskInfo& disk) const = 0;

    // The folders whose entries are the mounted volumes (disks, sticks, network shares), for the
    // folder picker: "/Volumes" on macOS; on Linux the places desktops and users mount them.
    virtual std::vector<std::filesystem::path> volume_places() const = 0;
    // The refusal for a network share written as on Windows ("\\host"): where it appears once
    // connected. In the display language.
    virtual std::string network_share_hint(std::string_view host) const = 0;
};

class MacPlatform : public Platform {
public:
    explicit MacPlatform(MacTools tools = {}) : tools_(std::move(tools)) {}
    std::optional<std::string> computer_name() const override;
    std::vector<std::string> network_names() const override;
    void open_browser(std::uint16_t port) const override;
    MemoryInfo memory() const override;
    const char* name() const override;
    bool can_create_ram_disks() const override;
    std::filesystem::path ram_disk_mount_point(std::string_view name) const override;
    std::vector<RamDiskInfo> ram_disks() const override;
    void create_ram_disk(std::uint64_t gib, const std::string& name,
                         const std::filesystem::path& mount_point) const override;
    void remove_ram_disk(const RamDiskInfo& disk) const override;
    std::vector<std::filesystem::path> volume_places() const override;
    std::string network_share_hint(std::string_view host) const override;
    const MacTools& tools() const { return tools_; }

private:
    MacTools tools_;
};

class LinuxPlatform : public Platform {
public:
    // The RAM-disk base is made absolute and normal here, so that mount points compare equal to
    // what the mount table shows.
    explicit LinuxPlatform(LinuxTools tools = {});
    std::optional<std::string> computer_name() const override;
    std::vector<std::string> network_names() const override;
    void open_browser(std::uint16_t port) const override;
    MemoryInfo memory() const override;
    const char* name() const override;
    bool can_create_ram_disks() const override;
    std::filesystem::path ram_disk_mount_point(std::string_view name) const override;
    std::vector<RamDiskInfo> ram_disks() const override;
    void create_ram_disk(std::uint64_t gib, const std::string& name,
                         const std::filesystem::path& mount_point) const override;
    void remove_ram_disk(const RamDiskInfo& disk) const override;
    std::vector<std::filesystem::path> volume_places() const override;
    std::string network_share_hint(std::string_view host) const override;
    const LinuxTools& tools() const { return tools_; }

private:
    LinuxTools tools_;
};

// The implementation for the system this program was built for.
const Platform& system_platform();

// The same, with RAM disks mounted below `ramdisk_base` where the service chooses the place
// (Linux; macOS mounts them below /Volumes itself).
std::shared_ptr<const Platform> make_system_platform(const std::filesystem::path& ramdisk_base);

// A pipe whose both ends are closed on exec, so that a child another thread starts meanwhile
// inherits neither. Returns 0, or the errno value of the failure.
int open_cloexec_pipe(int fds[2]);

// The running executable's path, or nothing when it cannot be found.
std::optional<std::filesystem::path> executable_path();

// True when the executable lies inside an application bundle: its path, as text with invalid
// sequences replaced, contains ".app/Contents/MacOS/".
bool is_bundle_path(std::string_view path_text);
bool running_from_bundle();

std::string browser_url(std::uint16_t port);

// Lets the calling thread, and the threads it starts from now on, yield the processor to the
// service's other threads: conversions run below the requests of the page. Failures are ignored.
void lower_thread_priority();

}  // namespace quillmere::platform
