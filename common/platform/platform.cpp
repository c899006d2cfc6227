#include "common/platform/platform.h"

#include <fmt/format.h>

#include "common/text.h"

namespace quillmere::platform {

const Platform& system_platform() {
#ifdef __APPLE__
    static const MacPlatform platform;
#else
    static const LinuxPlatform platform;
#endif
    return platform;
}

std::shared_ptr<const Platform> make_system_platform(const std::filesystem::path& ramdisk_base) {
#ifdef __APPLE__
    (void)ramdisk_base;
    return std::make_shared<MacPlatform>();
#else
    LinuxTools tools;
    tools.ramdisk_base = ramdisk_base;
    return std::make_shared<LinuxPlatform>(tools);
#endif
}

bool is_bundle_path(std::string_view path_text) {
    return path_text.find(".app/Contents/MacOS/") != std::string_view::npos;
}

bool running_from_bundle() {
    auto exe = executable_path();
    return exe && is_bundle_path(path_text(*exe));
}

std::string browser_url(std::uint16_t port) { return fmt::format("http://localhost:{}/", port); }

}  // namespace quillmere::platform
