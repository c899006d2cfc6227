#include "common/platform/platform.h"

#include <sys/resource.h>
#include <unistd.h>
#ifdef __APPLE__
#include <pthread.h>
#include <pthread/qos.h>
#endif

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

void lower_thread_priority() {
#ifdef __APPLE__
    // A quality-of-service class below the default one; threads started later inherit it.
    pthread_set_qos_class_self_np(QOS_CLASS_UTILITY, 0);
#else
    // On Linux the nice value belongs to each thread and new threads inherit it.
    constexpr int background_nice = 10;
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), background_nice);
#endif
}

}  // namespace quillmere::platform
