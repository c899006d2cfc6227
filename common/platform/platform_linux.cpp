#include "common/platform/platform.h"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <iterator>

#include "common/process.h"
#include "common/text.h"

namespace quillmere::platform {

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

MemoryInfo LinuxPlatform::memory() const {
    std::ifstream in(tools_.meminfo, std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    return parse_meminfo(text);
}

#ifndef __APPLE__
std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path;
}
#endif

}  // namespace quillmere::platform
