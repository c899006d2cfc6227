/*
 * Discards the whole pages inside a byte range; the page size is read once, on the first call, and
 * kept.
 */
#include "common/pages.h"

#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

namespace quillmere {

void drop_pages(void* begin, std::size_t bytes) {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto from = reinterpret_cast<std::uintptr_t>(begin);
    // Rounds inward: with 4096-byte pages, begin 5000 and 10000 bytes give [8192, 12288), one
    // page; partial pages at either edge are kept.
    const std::uintptr_t first = (from + page - 1) / page * page;
    const std::uintptr_t end = (from + bytes) / page * page;
#if defined(__APPLE__)
    // There MADV_DONTNEED only lowers the pages' priority; MADV_FREE lets them go.
    constexpr int advice = MADV_FREE;
#else
    constexpr int advice = MADV_DONTNEED;
#endif
    if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, advice);
}

}  // namespace quillmere
