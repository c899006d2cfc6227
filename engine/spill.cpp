#include "engine/spill.h"

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "common/error.h"
#include "common/lang.h"
#include "common/text.h"
#include "core/spilled.h"
#include "engine/detail/mem.h"

namespace quillmere {

namespace {

namespace fs = std::filesystem;

// The process id in a spill folder's name "quillmere-stufe1-{pid}-{n}", if it has one.
std::optional<pid_t> owner_of(std::string_view name) {
    if (!name.starts_with(spill_folder_prefix)) return std::nullopt;
    name.remove_prefix(spill_folder_prefix.size());
    long long pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end == name.data() || pid <= 0 || end == name.data() + name.size() || *end != '-')
        return std::nullopt;
    return static_cast<pid_t>(pid);
}

// A process that exists, whether or not we may signal it.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::uint64_t remove_leftover_spills() { return remove_leftover_spills(candidates()); }

std::uint64_t remove_leftover_spills(const std::vector<fs::path>& folders) {
    // A folder whose conversion still runs in another process is not left over.
    auto running = [](std::string_view name) {
        const auto pid = owner_of(name);
        return pid && alive(*pid);
    };
    std::uint64_t removed = 0;
    for (const auto& folder : folders) removed += remove_stale_spills(folder, running);
    return removed;
}

std::string spill_failure_text(const std::exception& e) {
    return tr("Zwischenergebnis auf der Festplatte: {}", "intermediate on disk: {}", error_text(e));
}

}  // namespace quillmere
