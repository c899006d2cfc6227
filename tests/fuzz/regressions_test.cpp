// Replays the inputs that once made a fuzz target fail (tests/fuzz/regressions/<target>/<file>)
// through the same entry function, in the ordinary build: the fault each one found stays mended.
// A regression shows as a crash, a sanitizer report in the sanitizer builds, or an exception other
// than the Error a damaged input is refused with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/fuzz/targets.h"

namespace fs = std::filesystem;

namespace quillmere::fuzz {
namespace {

const fs::path regressions = fs::path(QUILLMERE_SOURCE_DIR) / "tests" / "fuzz" / "regressions";

std::vector<std::uint8_t> bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<fs::path> sorted_entries(const fs::path& folder) {
    std::vector<fs::path> entries;
    if (fs::is_directory(folder))
        for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
    return entries;
}

TEST(FuzzRegressions, EveryFolderNamesATarget) {
    for (const fs::path& folder : sorted_entries(regressions)) {
        SCOPED_TRACE(folder.string());
        EXPECT_NE(find_target(folder.filename().string()), nullptr);
    }
}

TEST(FuzzRegressions, EachInputPassesItsTarget) {
    for (const Target& target : targets()) {
        for (const fs::path& file : sorted_entries(regressions / target.name)) {
            SCOPED_TRACE(file.string());
            const std::vector<std::uint8_t> input = bytes_of(file);
            EXPECT_NO_THROW(target.entry(input));
        }
    }
}

}  // namespace
}  // namespace quillmere::fuzz
