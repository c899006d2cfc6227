#include <gtest/gtest.h>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/pages.h"

namespace quillmere {
namespace {

// Only whole pages inside the range go: the values on the partly covered pages at both ends,
// which the rest of the buffer may still need, and everything outside the range stay as they were.
TEST(DropPages, KeepsEverythingButTheWholePagesInside) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / sizeof(double);
    std::vector<double> buffer(16 * page, 1.0);
    // From half a page past the first page boundary inside the buffer to half a page before the
    // tenth boundary after it.
    const auto address = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::size_t boundary = (page * sizeof(double) - address % (page * sizeof(double))) / sizeof(double) % page;
    const std::size_t from = boundary + page / 2, to = boundary + 10 * page - page / 2;
    drop_pages(buffer.data() + from, (to - from) * sizeof(double));
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        const bool whole_page_inside = i >= boundary + page && i < boundary + 9 * page;
        if (!whole_page_inside) {
            ASSERT_EQ(buffer[i], 1.0) << "at " << i;
        }
    }
    // The buffer stays usable where pages were dropped.
    buffer[boundary + 2 * page] = 2.0;
    EXPECT_EQ(buffer[boundary + 2 * page], 2.0);
    drop_pages(buffer.data() + 1, 0);
    drop_pages(buffer.data() + 1, sizeof(double));
    EXPECT_EQ(buffer[1], 1.0);
}

}  // namespace
}  // namespace quillmere
