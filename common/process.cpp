/*
 * Starts outside programs with posix_spawn, never through a shell. run_process connects the
 * child's standard output and error to two close-on-exec pipes, drains both with poll until each
 * reaches end of file, then reaps the child and keeps its exit status. spawn_detached sends all
 * three standard streams to the null device and starts the child in a new session. It records the
 * pid in a shared, locked list that each later detached start sweeps for children that have ended.
 */
#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "common/platform/platform.h"
#include "common/text.h"

extern char** environ;

namespace quillmere {

namespace {

// The vector points into `program` and `args`, so it is valid only while they live. The closing
// null ends argv as posix_spawn requires, and the casts only drop const for its char* parameters.
std::vector<char*> argv_of(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

[[noreturn]] void fail_start(const std::filesystem::path& program, int code) {
    fail_with_cause(fmt::format("cannot start {}", path_text(program)), std::error_code(code, std::generic_category()));
}

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct Attributes {
    posix_spawnattr_t attr;
    Attributes() { posix_spawnattr_init(&attr); }
    ~Attributes() { posix_spawnattr_destroy(&attr); }
};

}  // namespace

ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args) {
    int out_pipe[2], err_pipe[2];
    if (int code = platform::open_cloexec_pipe(out_pipe)) fail_start(program, code);
    if (int code = platform::open_cloexec_pipe(err_pipe)) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        fail_start(program, code);
    }
    FileActions fa;
    posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa.actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa.actions, err_pipe[1], 2);
    auto argv = argv_of(program, args);
    pid_t pid;
    int rc = posix_spawn(&pid, program.c_str(), &fa.actions, nullptr, argv.data(), environ);
    // The parent closes its write ends at once: while they stay open here, reads from the pipes
    // would never see end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        fail_start(program, rc);
    }

    ProcessResult result;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buffer[65536];
    // Both pipes are polled together, so a child that fills one pipe while this side waits on the
    // other cannot stall. The one 64 KiB buffer serves both pipes.
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);

    int status = 0;
    // Retried on interruption, so a signal arriving here does not leave the child unreaped.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal gets -1, which success() treats as failure.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

namespace {

// Children started without waiting; each is reaped by a later start once it has ended, so none
// lingers as a zombie for long and no thread is kept for them. A program that ends first leaves
// its children to init, which reaps them.
std::mutex detached_lock;
std::vector<pid_t> detached_children;

// The sweep runs under the lock. WNOHANG returns the pid of an ended child, which is reaped now,
// and -1 for one no longer ours; both are dropped. It returns 0 for a child still running, which
// stays in the list.
void remember_detached(pid_t pid) {
    std::lock_guard guard(detached_lock);
    std::erase_if(detached_children, [](pid_t child) {
        int status = 0;
        return waitpid(child, &status, WNOHANG) != 0;  // ended and reaped, or not ours any more
    });
    detached_children.push_back(pid);
}

}  // namespace

void spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& extra_env) {
    // The child gets this process's environment, except that each name in extra_env is dropped
    // here and its new value is appended below.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        auto name = entry.substr(0, entry.find('='));
        if (!extra_env.contains(std::string(name))) env_text.emplace_back(entry);
    }
    for (const auto& [name, value] : extra_env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    FileActions fa;
    posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0);
#ifdef __GLIBC__
    // The child outlives us: it must not keep our sockets and pipes open.
    posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
#endif
    Attributes at;
    posix_spawnattr_setflags(&at.attr, POSIX_SPAWN_SETSID);
    auto argv = argv_of(program, args);
    pid_t pid;
    int rc = posix_spawn(&pid, program.c_str(), &fa.actions, &at.attr, argv.data(), envp.data());
    if (rc != 0) fail_start(program, rc);
    remember_detached(pid);
}

}  // namespace quillmere
