// Runs a program as a child process and reports how it ended and what it cost: exit code or
// signal, both output streams, and its peak resident memory. For tests that must tell a clean
// failure from a crash, and that bound or limit a child's memory.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

namespace quillmere::testing {

struct ChildResult {
    int exit_code = -1;          // -1 when a signal ended it
    int signal = 0;              // the signal that ended it, 0 when it exited
    std::string out;
    std::string err;
    std::uint64_t peak_rss_kib = 0;  // ru_maxrss of the child
};

struct ChildOptions {
    std::vector<std::string> env;  // "NAME=value", replacing the test's own value
    std::optional<std::uint64_t> address_space_bytes;  // RLIMIT_AS for the child alone
    // Run as this user (the caller must be root) with at most this many processes and threads of
    // that user (RLIMIT_NPROC, which does not bind root itself).
    std::optional<uid_t> user;
    std::optional<std::uint64_t> user_processes;
};

inline ChildOptions with_env(std::vector<std::string> env) {
    ChildOptions options;
    options.env = std::move(env);
    return options;
}

inline ChildOptions with_address_space(std::uint64_t bytes) {
    ChildOptions options;
    options.address_space_bytes = bytes;
    return options;
}

// Runs `program` with `args` (standard input the null device) and waits for it.
inline ChildResult run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const ChildOptions& options = {}) {
    TempDir streams;
    const auto out_path = streams / "out";
    const auto err_path = streams / "err";
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The environment is built before the fork: the child of a process with threads may only make
    // async-signal-safe calls, and changing its environment allocates.
    std::vector<std::string> env_text;
    auto overridden = [&](std::string_view entry) {
        for (const auto& extra : options.env)
            if (entry.substr(0, entry.find('=') + 1) == std::string_view(extra).substr(0, extra.find('=') + 1)) return true;
        return false;
    };
    for (char** e = environ; *e; ++e)
        if (!overridden(*e)) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), options.env.begin(), options.env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (options.address_space_bytes) {
            const rlimit limit{*options.address_space_bytes, *options.address_space_bytes};
            if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
        }
        if (options.user_processes) {
            const rlimit limit{*options.user_processes, *options.user_processes};
            if (::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(126);
        }
        if (options.user && (::setgroups(0, nullptr) != 0 || ::setgid(*options.user) != 0 || ::setuid(*options.user) != 0))
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR) throw std::runtime_error("wait4 failed");
    ChildResult result;
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    result.peak_rss_kib = static_cast<std::uint64_t>(usage.ru_maxrss);
    return result;
}

}  // namespace quillmere::testing
