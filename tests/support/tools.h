// Running the real tools (sox, ffmpeg, flac, metaflac …) that make fixtures and judge our output.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "common/process.h"

namespace quillmere::testing {

// Runs `program` (a bare name means the one in /usr/bin) and returns its standard output; throws
// with its standard error when it does not succeed, so a broken fixture fails loudly.
inline std::string tool(const std::string& program, const std::vector<std::string>& args) {
    const std::string path = program.find('/') == std::string::npos ? "/usr/bin/" + program : program;
    const ProcessResult r = run_process(path, args);
    if (!r.success()) throw std::runtime_error(program + " failed: " + r.err);
    return r.out;
}

}  // namespace quillmere::testing
