#include "common/platform/platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/error.h"
#include "common/lang.h"
#include "common/process.h"
#include "common/text.h"

#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace quillmere::platform {

std::optional<std::string> MacPlatform::computer_name() const {
    try {
        auto result = run_process(tools_.scutil, {"--get", "ComputerName"});
        if (!result.success()) return std::nullopt;
        std::string name(trim(lossy_utf8(result.out)));
        if (name.empty()) return std::nullopt;
        return name;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<std::string> MacPlatform::network_names() const {
    // The local host name is what Bonjour announces as "<name>.local"; the host name proper is
    // often unset on a Mac at home, and gethostname() gives what the system uses instead.
    std::vector<std::string> names;
    for (const char* key : {"LocalHostName", "HostName"}) {
        try {
            auto result = run_process(tools_.scutil, {"--get", key});
            std::string name(trim(lossy_utf8(result.out)));
            if (result.success() && !name.empty()) names.push_back(name);
        } catch (const std::exception&) {
        }
    }
    char buffer[256] = {};
    if (gethostname(buffer, sizeof buffer - 1) == 0 && buffer[0] != 0) names.emplace_back(lossy_utf8(buffer));
    return names;
}

void MacPlatform::open_browser(std::uint16_t port) const {
    try {
        spawn_detached(tools_.open, {browser_url(port)});
    } catch (const std::exception&) {
        // Opening the browser is a courtesy; the service works without it.
    }
}

namespace {

// Standard output of a tool; empty when it cannot be started or does not print valid UTF-8. The
// exit status is not looked at: what it printed decides.
std::string tool_output(const std::filesystem::path& program, const std::vector<std::string>& args) {
    try {
        auto result = run_process(program, args);
        return is_valid_utf8(result.out) ? std::move(result.out) : std::string();
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

MemoryInfo MacPlatform::memory() const {
    MemoryInfo info;
    info.total = parse_memsize(tool_output(tools_.sysctl, {"-n", "hw.memsize"}));
    info.available = parse_vm_stat_available(tool_output(tools_.vm_stat, {}), info.total);
    return info;
}

const char* MacPlatform::name() const { return "macos"; }

std::vector<std::filesystem::path> MacPlatform::volume_places() const { return {"/Volumes"}; }

std::string MacPlatform::network_share_hint(std::string_view host) const {
    return tr("Netzwerkfreigaben von {} erst im Finder verbinden, dann stehen sie unter /Volumes",
              "connect the network shares of {} in the Finder first, then they appear under /Volumes", host);
}

bool MacPlatform::can_create_ram_disks() const {
    std::error_code ec;
    return std::filesystem::exists(tools_.hdiutil, ec);
}

std::filesystem::path MacPlatform::ram_disk_mount_point(std::string_view name) const {
    // diskutil mounts a volume it formats at /Volumes/{its name}.
    return std::filesystem::path("/Volumes") / name;
}

std::vector<RamDiskInfo> MacPlatform::ram_disks() const {
    try {
        return parse_hdiutil_info(lossy_utf8(run_process(tools_.hdiutil, {"info"}).out));
    } catch (const std::exception&) {
        return {};
    }
}

namespace {

// hdiutil counts a RAM disk's size in 512-byte sectors.
constexpr std::uint64_t sectors_per_gib = 2'097'152;

std::string trimmed_text(const std::string& bytes) { return std::string(trim(lossy_utf8(bytes))); }

}  // namespace

void MacPlatform::create_ram_disk(std::uint64_t gib, const std::string& name,
                                  const std::filesystem::path& mount_point) const {
    (void)mount_point;  // diskutil chooses it from the name
    ProcessResult attach;
    try {
        attach = run_process(tools_.hdiutil, {"attach", "-nomount", fmt::format("ram://{}", gib * sectors_per_gib)});
    } catch (const std::exception&) {
        fail_with_current(tr("hdiutil lässt sich nicht starten", "hdiutil cannot be started"));
    }
    const std::string device = trimmed_text(attach.out);
    if (!attach.success() || device.size() < 5 || !device.starts_with("/dev/"))
        throw Error("hdiutil: " + trimmed_text(attach.err));

    // From here on a failure detaches the memory disk again, so that no unformatted disk holds
    // memory until the next restart.
    auto detach = [&] {
        try {
            run_process(tools_.hdiutil, {"detach", device});
        } catch (const std::exception&) {
        }
    };
    ProcessResult erase;
    try {
        erase = run_process(tools_.diskutil, {"erasevolume", "APFS", name, device});
    } catch (const std::exception&) {
        detach();
        fail_with_current(tr("diskutil lässt sich nicht starten", "diskutil cannot be started"));
    }
    if (!erase.success()) {
        detach();
        throw Error("diskutil: " + trimmed_text(erase.err));
    }
}

void MacPlatform::remove_ram_disk(const RamDiskInfo& disk) const {
    // No forced detach: a disk that is in use stays, with the tool's reason.
    auto result = run_process(tools_.hdiutil, {"detach", disk.device});
    if (!result.success())
        throw Error(tr("nicht entfernt (wird sie gerade benutzt?): {}", "not removed (is it in use?): {}",
                       trimmed_text(result.err)));
}

#ifdef __APPLE__
// macOS has no pipe2: the flag is set right after, which leaves a short window in which a child
// started by another thread could inherit the ends.
int open_cloexec_pipe(int fds[2]) {
    if (::pipe(fds) != 0) return errno;
    for (int i = 0; i < 2; ++i) ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    return 0;
}

std::optional<std::filesystem::path> executable_path() {
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buffer(size + 1);
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
    std::error_code ec;
    auto path = std::filesystem::canonical(buffer.data(), ec);
    if (ec) return std::filesystem::path(buffer.data());
    return path;
}
#endif

}  // namespace quillmere::platform
