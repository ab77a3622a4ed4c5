/*
 * Forks and execs a program in a session of its own, collects what it prints and reaps it. run()
 * builds the argument array, forks, closes its copies of the write ends, lets drain() read both
 * pipes to their end and only then waits for the status. run_program sets no time limit and
 * run_program_within has drain() kill the program past one, while start_program_quietly returns at
 * once and leaves the waiting to its caller.
 */
#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace {

// The pointers lead into the strings of `argv`, which must outlive the result unchanged. Callers
// build it before the fork, since it allocates memory.
std::vector<char *> c_argv(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(char *const *args, const char *cwd, int out,
                             int err, bool sigpipe_ignored = false) {
    // Makes the child the leader of a new process group whose id is its pid, which is what lets
    // drain() kill by -pid.
    setsid();
    // Whatever the test runner ignored or blocked, the program starts as
    // from a login shell.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
        signal(sig, SIG_DFL);
    // An ignored signal stays ignored across exec, so the program starts with it so.
    if (sigpipe_ignored) signal(SIGPIPE, SIG_IGN);
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) _exit(126);
    dup2(null_fd, 0);
    // The copies that dup2 makes do not inherit close-on-exec, so they outlast the exec while the
    // pipe ends they came from close.
    dup2(out < 0 ? null_fd : out, 1);
    dup2(err < 0 ? null_fd : err, 2);
    if (cwd != nullptr && chdir(cwd) != 0) _exit(126);
    execv(args[0], args);
    // The caller sees a failed exec as exit code 127, and a failed step before it as 126.
    _exit(127);
}

using Clock = std::chrono::steady_clock;

// Reads both pipes to their end, so that a program printing much never
// blocks on a full pipe. Past `deadline` (when `pid` is given) the
// program's session is killed, once, and the pipes read on to their end.
void drain(int out_fd, int err_fd, RunResult &r, pid_t pid = -1,
           Clock::time_point deadline = {}, bool *timed_out = nullptr) {
    struct pollfd p[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    int open_count = 2;
    char buf[65536];
    bool killed = false;
    while (open_count > 0) {
        int wait_ms = -1;
        if (pid > 0 && !killed) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - Clock::now());
            if (left.count() <= 0) {
                kill(-pid, SIGKILL);
                killed = true;
                if (timed_out != nullptr) *timed_out = true;
            } else {
                wait_ms = static_cast<int>(left.count());
            }
        }
        // A timeout or a signal leads back to the top, where the time left is worked out afresh.
        if (poll(p, 2, wait_ms) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || p[i].revents == 0) continue;
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            // A hang-up also counts as an event: what is still in the pipe is read first, and the
            // read of 0 after it closes this side.
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(p[i].fd);
                // poll passes over negative descriptors, so the other pipe is read on alone.
                p[i].fd = -1;
                --open_count;
            }
        }
    }
}

}  // namespace

int RunResult::exit_code() const {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunResult::signal() const {
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

namespace {

RunResult run(const std::vector<std::string> &argv, const std::string &cwd,
              const RunOutput &output, int timeout_ms, bool *timed_out) {
    std::vector<char *> args = c_argv(argv);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0)
        exec_child(args.data(), cwd.empty() ? nullptr : cwd.c_str(),
                   output.fd >= 0 ? output.fd : out[1], err[1],
                   output.sigpipe_ignored);
    // Held open here, the write ends would keep drain() from ever seeing the end. Where output.fd
    // takes the output, closing out[1] leaves that pipe to end with r.out empty.
    close(out[1]);
    close(err[1]);
    RunResult r;
    if (timeout_ms < 0)
        drain(out[0], err[0], r);
    else
        drain(out[0], err[0], r, pid, deadline, timed_out);
    // Reaped only after drain(), so the pid cannot have passed to another process when drain()
    // kills it.
    while (waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
    }
    return r;
}

}  // namespace

RunResult run_program(const std::vector<std::string> &argv,
                      const std::string &cwd, const RunOutput &output) {
    return run(argv, cwd, output, -1, nullptr);
}

RunResult run_program_within(const std::vector<std::string> &argv,
                             int timeout_ms, bool *timed_out) {
    *timed_out = false;
    return run(argv, "", RunOutput{}, timeout_ms, timed_out);
}

pid_t start_program_quietly(const std::vector<std::string> &argv, int out_fd) {
    std::vector<char *> args = c_argv(argv);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) exec_child(args.data(), nullptr, out_fd, -1);
    return pid;
}
