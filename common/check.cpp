/*
 * Reports a broken contract on stderr, flushed so the line survives the abort that follows.
 */
#include "common/check.h"

#include <cstdio>
#include <cstdlib>

namespace quillmere {

void contract_violation(std::string_view text) {
    std::fprintf(stderr, "internal error: %.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace quillmere
