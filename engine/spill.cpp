#include "engine/spill.h"

#include "common/error.h"
#include "common/lang.h"
#include "core/spilled.h"
#include "engine/mem.h"

namespace quillmere {

std::uint64_t remove_leftover_spills() { return remove_leftover_spills(candidates()); }

std::uint64_t remove_leftover_spills(const std::vector<std::filesystem::path>& folders) {
    std::uint64_t removed = 0;
    for (const auto& folder : folders) removed += remove_stale_spills(folder);
    return removed;
}

std::string spill_failure_text(const std::exception& e) {
    return tr("Zwischenergebnis auf der Festplatte: {}", "intermediate on disk: {}", error_text(e));
}

}  // namespace quillmere
