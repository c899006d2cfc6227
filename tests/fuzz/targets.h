// The entry functions of the fuzz targets: one per parser that reads bytes from outside the
// service. libFuzzer calls them through fuzz_main.cpp; the regression test feeds them the inputs
// that once found a fault, so those stay mended in an ordinary test run.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quillmere::fuzz {

using Entry = void (*)(std::span<const std::uint8_t> input);

struct Target {
    std::string_view name;  // the fuzz binary is "fuzz-<name>", its regressions in regressions/<name>/
    Entry entry;
};

// Every target; an entry returns normally for any input it refuses with an Error, and anything
// else (a crash, a sanitizer report, another exception) is the fault being looked for.
std::span<const Target> targets();

// The target of that name; nothing when there is none.
const Target* find_target(std::string_view name);

}  // namespace quillmere::fuzz
