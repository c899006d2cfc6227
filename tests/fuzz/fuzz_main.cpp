// One libFuzzer binary per target: QUILLMERE_FUZZ_TARGET names the entry it drives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>

#include "tests/fuzz/targets.h"

namespace {

const quillmere::fuzz::Target& chosen() {
    // Resolved once, on the first input, and kept for the whole process; an unknown
    // QUILLMERE_FUZZ_TARGET prints its name and aborts instead of running.
    static const quillmere::fuzz::Target* target = [] {
        const auto* found = quillmere::fuzz::find_target(QUILLMERE_FUZZ_TARGET);
        if (!found) {
            std::fprintf(stderr, "no fuzz target named %s\n", QUILLMERE_FUZZ_TARGET);
            std::abort();
        }
        return found;
    }();
    return *target;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    chosen().entry({data, size});
    // Returns 0 whatever happens: a fault shows as a crash or as an exception leaving the entry.
    return 0;
}
