#include <gtest/gtest.h>

#include <string>

#include "common/siphash.h"

namespace quillmere {
namespace {

TEST(SipHash13, MatchesAnIndependentImplementation) {
    // Values from CPython 3.11's own SipHash-1-3 (hash() of bytes with PYTHONHASHSEED=0, which
    // makes both keys 0), over each text followed by the byte 0xFF as the page stamp hashes it.
    struct Case {
        std::string bytes;
        std::uint64_t hash;
    };
    std::string block_run;
    for (int i = 0; i < 64; ++i) block_run += static_cast<char>(i);
    const Case cases[] = {
        {"\xFF", 0x30406ea523c53defULL},
        {"a\xFF", 0x719b50b9a4f0e9f3ULL},
        {"hello world\xFF", 0x7161eb5598bec7cfULL},  // more than one block
        {block_run, 0x75e05fd5bbc870c6ULL},           // whole blocks only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        EXPECT_EQ(siphash13(0, 0, c.bytes), c.hash);
    }
}

}  // namespace
}  // namespace quillmere
