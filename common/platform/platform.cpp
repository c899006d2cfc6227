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

bool is_bundle_path(std::string_view path_text) {
    return path_text.find(".app/Contents/MacOS/") != std::string_view::npos;
}

bool running_from_bundle() {
    auto exe = executable_path();
    return exe && is_bundle_path(path_text(*exe));
}

std::string browser_url(std::uint16_t port) { return fmt::format("http://localhost:{}/", port); }

}  // namespace quillmere::platform
