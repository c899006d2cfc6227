#include "common/platform/platform.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "common/error.h"
#include "common/lang.h"
#include "common/platform/linux_parse.h"
#include "common/process.h"
#include "common/text.h"

namespace quillmere::platform {

namespace {

namespace fs = std::filesystem;

std::string read_whole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Absolute, without "." or ".." and without a trailing separator, as the mount table writes
// paths. Symbolic links are resolved where the path exists.
fs::path mount_table_form(const fs::path& path) {
    std::error_code ec;
    fs::path normal = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) normal = fs::absolute(path, ec).lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

// The source our mounts carry, so that removing one also removes the folder made for it, while a
// tmpfs someone else mounted keeps its folder.
constexpr const char* own_mount_source = "quillmere";

#ifndef __linux__
std::string cannot_create() {
    return tr("auf diesem System kann der Quillmere keine RAM-Disk anlegen",
              "the Quillmere cannot create a RAM disk on this system");
}
#endif

// The name of the user this process runs as, from the password database, else $USER.
std::optional<std::string> user_name() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name &&
        *found->pw_name)
        return std::string(found->pw_name);
    if (const char* user = std::getenv("USER"); user && *user) return std::string(user);
    return std::nullopt;
}

}  // namespace

LinuxPlatform::LinuxPlatform(LinuxTools tools) : tools_(std::move(tools)) {
    tools_.ramdisk_base = mount_table_form(tools_.ramdisk_base);
}

std::optional<std::string> LinuxPlatform::computer_name() const {
    char buffer[HOST_NAME_MAX + 1] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
    std::string name(trim(lossy_utf8(buffer)));
    if (name.empty()) return std::nullopt;
    return name;
}

std::vector<std::string> LinuxPlatform::network_names() const {
    if (auto name = computer_name()) return {*name};
    return {};
}

void LinuxPlatform::open_browser(std::uint16_t port) const {
    try {
        spawn_detached(tools_.xdg_open, {browser_url(port)});
    } catch (const std::exception&) {
        // Opening the browser is a courtesy; the service works without it.
    }
}

MemoryInfo LinuxPlatform::memory() const { return parse_meminfo(read_whole(tools_.meminfo)); }

const char* LinuxPlatform::name() const { return "linux"; }

std::vector<fs::path> LinuxPlatform::volume_places() const {
    if (!tools_.volume_places.empty()) return tools_.volume_places;
    // Desktops mount removable and network volumes below the user's folder in /media (Debian,
    // Ubuntu) or /run/media (Fedora, Arch); /mnt is where people mount them by hand.
    std::vector<fs::path> places;
    if (auto user = user_name()) {
        places.push_back(fs::path("/media") / *user);
        places.push_back(fs::path("/run/media") / *user);
    }
    places.push_back("/mnt");
    return places;
}

std::string LinuxPlatform::network_share_hint(std::string_view host) const {
    std::string places;
    for (const auto& place : volume_places()) places += (places.empty() ? "" : ", ") + path_text(place);
    return tr("Netzwerkfreigaben von {} erst im Dateimanager verbinden oder einhängen, dann stehen sie unter {}",
              "connect or mount the network shares of {} in the file manager first, then they appear under {}", host,
              places);
}

bool LinuxPlatform::can_create_ram_disks() const {
#ifdef __linux__
    // Mounting takes CAP_SYS_ADMIN in the effective set; root has it unless it was taken away.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return geteuid() == 0;
    return (data[CAP_SYS_ADMIN / 32].effective & (1u << (CAP_SYS_ADMIN % 32))) != 0;
#else
    return false;
#endif
}

fs::path LinuxPlatform::ram_disk_mount_point(std::string_view name) const { return tools_.ramdisk_base / name; }

std::vector<RamDiskInfo> LinuxPlatform::ram_disks() const {
    return tmpfs_below(parse_mountinfo(read_whole(tools_.mountinfo)), tools_.ramdisk_base);
}

void LinuxPlatform::create_ram_disk(std::uint64_t gib, const std::string& name, const fs::path& mount_point) const {
    (void)name;  // the folder carries it
#ifdef __linux__
    std::error_code ec;
    fs::create_directories(mount_point.parent_path(), ec);
    if (!fs::create_directory(mount_point, ec)) {
        if (!ec) throw Error(tr("{} gibt es schon", "{} already exists", path_text(mount_point)));
        fail_with_cause(
            tr("Ordner {} lässt sich nicht anlegen", "the folder {} cannot be created", path_text(mount_point)), ec);
    }
    // Mount on the folder just made, through its descriptor: a link put in its place meanwhile
    // cannot send the mount elsewhere.
    int folder = ::open(mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int failure = folder < 0 ? errno : 0;
    struct stat info {};
    if (!failure && ::fstat(folder, &info) != 0) failure = errno;
    if (!failure) {
        // The disk's root gets the folder's owner and permission bits (0777 less the process mask).
        constexpr std::uint64_t gib_bytes = std::uint64_t{1} << 30;
        auto options = fmt::format("size={},mode={:o},uid={},gid={}", gib * gib_bytes, info.st_mode & 07777,
                                   info.st_uid, info.st_gid);
        auto target = fmt::format("/proc/self/fd/{}", folder);
        // No set-user-id programs or device files on a disk for music.
        if (::mount(own_mount_source, target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            failure = errno;
    }
    if (folder >= 0) ::close(folder);
    if (failure) {
        fs::remove(mount_point, ec);
        fail_with_cause(tr("tmpfs lässt sich nicht einhängen", "tmpfs cannot be mounted"),
                        std::error_code(failure, std::system_category()));
    }
#else
    (void)gib;
    (void)mount_point;
    throw Error(cannot_create());
#endif
}

void LinuxPlatform::remove_ram_disk(const RamDiskInfo& disk) const {
#ifdef __linux__
    // No force and no lazy unmount: a disk in use stays, with the system's reason.
    if (::umount2(disk.mount_point.c_str(), UMOUNT_NOFOLLOW) != 0)
        throw Error(tr("nicht entfernt (wird sie gerade benutzt?): {}", "not removed (is it in use?): {}",
                       std::error_code(errno, std::system_category()).message()));
    if (disk.device == own_mount_source) {
        std::error_code ignored;  // only an empty folder goes; the disk itself is gone either way
        fs::remove(disk.mount_point, ignored);
    }
#else
    (void)disk;
    throw Error(cannot_create());
#endif
}

#ifndef __APPLE__
int open_cloexec_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno; }

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path;
}
#endif

}  // namespace quillmere::platform
