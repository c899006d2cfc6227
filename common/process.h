// Running outside programs: always an argument vector handed to the program itself, never a shell,
// so no text from outside can change what runs.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quillmere {

struct ProcessResult {
    int exit_code = -1;  // -1 when the program was ended by a signal
    std::string out;     // standard output, raw bytes
    std::string err;     // standard error, raw bytes
    bool success() const { return exit_code == 0; }
};

// Runs `program` with `args`, waits for it and captures both output streams. Standard input is
// the null device. Fails with an Error when the program cannot be started.
ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args);

// Starts `program` with `args` and the extra environment variables, standard input, output and
// error on the null device, in a session of its own, and does not wait for it. An ended child is
// reaped at the next such start (or by init once this program ends). Fails when it cannot be
// started.
void spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& extra_env = {});

}  // namespace quillmere
