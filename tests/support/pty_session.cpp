/*
 * Runs a program on a pseudo-terminal, so that a test can type at it, gather its output and see it
 * stop, continue or end. The constructor forks a child that waits at a pipe until the early keys
 * are in, then either becomes the program or acts as a small shell that runs it as a job. Without
 * the shell the parent waits for the program directly; with it the program is a grandchild, whose
 * pid and statuses come through a second pipe. next_status hides that difference from wait_exit
 * and wait_change, and note_status records the end.
 */
#include "pty_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace {

// Ignored signals stay ignored across execv, so a test started with SIGINT ignored would otherwise
// run a program that Ctrl-C cannot end.
void reset_job_signals() {
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    signal(SIGTSTP, SIG_DFL);
    signal(SIGTTOU, SIG_DFL);
    signal(SIGTTIN, SIG_DFL);
}

// A shell's part in job control, no more: the program runs in a group of
// its own in the foreground, and its parent, this shell, stays in the
// session, so Ctrl-Z stops it. Reports the program's pid, then each wait
// status, to `report`.
[[noreturn]] void run_as_job(char *const *args, int report) {
    const pid_t job = fork();
    if (job < 0) _exit(126);
    if (job == 0) {
        close(report);
        setpgid(0, 0);
        // Taking the foreground from the background raises SIGTTOU.
        signal(SIGTTOU, SIG_IGN);
        tcsetpgrp(STDIN_FILENO, getpgrp());
        // Also undoes the SIG_IGN for SIGTTOU set just above, which the program would inherit.
        reset_job_signals();
        execv(args[0], args);
        _exit(127);
    }
    // Child and shell both make this call, so the group exists whichever of them runs first; the
    // result of the later call does not matter.
    setpgid(job, job);
    // The pid must go first: the constructor reads it before any status is taken from this pipe.
    if (write(report, &job, sizeof job) != sizeof job) _exit(126);
    for (;;) {
        int status = 0;
        if (waitpid(job, &status, WUNTRACED | WCONTINUED) < 0) {
            if (errno == EINTR) continue;
            _exit(126);
        }
        if (write(report, &status, sizeof status) != sizeof status) _exit(126);
        if (WIFEXITED(status) || WIFSIGNALED(status)) _exit(0);
    }
}

// -1 is what next_status returns when it has no status, so it is ruled out first. A stop or a
// continue is not an end either.
bool ended(int status) {
    return status != -1 && (WIFEXITED(status) || WIFSIGNALED(status));
}

}  // namespace

PtySession::PtySession(const std::vector<std::string> &argv,
                       const std::string &cwd, const PtyStart &start) {
    struct termios mode {};
    struct winsize ws {};
    ws.ws_row = 24;
    ws.ws_col = 80;
    int master = -1;
    // A sane cooked mode, as a login shell would leave it.
    int probe_master = -1, probe_slave = -1;
    // This first pair is opened only to read a new terminal's default settings, which forkpty then
    // gives to the real one.
    if (openpty(&probe_master, &probe_slave, nullptr, nullptr, &ws) != 0)
        throw std::runtime_error("openpty failed");
    tcgetattr(probe_slave, &mode);
    close(probe_master);
    close(probe_slave);
    initial_ = mode;

    // The pointers lead into `argv`'s own strings, which outlive the constructor; execv needs the
    // null pointer at the end.
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    // The child waits at the gate until the keys typed ahead are in.
    int gate[2];
    int events[2] = {-1, -1};
    if (pipe2(gate, O_CLOEXEC) != 0 ||
        (start.as_job && pipe2(events, O_CLOEXEC) != 0))
        throw std::runtime_error("pipe failed");

    const pid_t child = forkpty(&master, nullptr, &mode, &ws);
    if (child < 0) throw std::runtime_error("forkpty failed");
    if (child == 0) {
        // The child's copy of the write end has to go, or its read below would never see the gate
        // close.
        close(gate[1]);
        char c;
        while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
        }
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        if (start.as_job) {
            close(events[0]);
            run_as_job(args.data(), events[1]);
        }
        reset_job_signals();
        execv(args[0], args.data());
        _exit(127);
    }
    close(gate[0]);
    master_ = master;
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    pid_ = child;
    if (start.as_job) {
        // With this copy closed, a shell that dies before reporting gives end of file, and the
        // read of the pid below fails instead of hanging.
        close(events[1]);
        shell_ = child;
        job_events_ = events[0];
    }
    type(start.typed_ahead);
    // The echo shows that the terminal has handled the keys while the program has not started yet.
    if (!start.echo_before_start.empty() &&
        !wait_for(start.echo_before_start, 10000))
        throw std::runtime_error("the terminal did not echo the keys");
    close(gate[1]);
    // Replaces the shell's pid by the program's, so that `pid_` names the program in both cases.
    if (start.as_job && read(job_events_, &pid_, sizeof pid_) != sizeof pid_)
        throw std::runtime_error("the job did not start");
}

PtySession::~PtySession() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        // Under a shell the program is not this process's child and cannot be waited for here;
        // only the shell is reaped, below.
        if (shell_ < 0) waitpid(pid_, nullptr, 0);
    }
    if (shell_ > 0) {
        kill(shell_, SIGKILL);
        waitpid(shell_, nullptr, 0);
    }
    if (job_events_ >= 0) close(job_events_);
    if (master_ >= 0) close(master_);
}

void PtySession::type(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
        if (n <= 0) throw std::runtime_error("cannot type at the pty");
        done += static_cast<size_t>(n);
    }
}

// Does at most one read of up to 4096 bytes. Once the program's side is closed the read may fail,
// which adds nothing to the output.
void PtySession::drain(int timeout_ms) {
    struct pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n > 0) output_.append(buf, static_cast<size_t>(n));
}

bool PtySession::wait_for(const std::string &needle, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(timeout_ms);
    // Searches all output since the start, so text that was printed before the call matches at
    // once.
    while (output_.find(needle) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return false;
        drain(static_cast<int>(left < 100 ? left : 100));
    }
    return true;
}

// `options` counts only without a shell; the shell reports stops and continues regardless. A
// timeout of 0 looks once and returns -1 if there is nothing.
int PtySession::next_status(int timeout_ms, int options) {
    if (shell_ > 0) {
        struct pollfd p = {job_events_, POLLIN, 0};
        int status = 0;
        if (poll(&p, 1, timeout_ms) <= 0 ||
            read(job_events_, &status, sizeof status) != sizeof status)
            return -1;
        return status;
    }
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG | options) == pid_) return status;
        if (std::chrono::steady_clock::now() >= end) return -1;
        usleep(5000);
    }
}

// The shell exits right after reporting the end, so waiting for it is short. `reaped_` keeps the
// destructor from signalling a pid that may be in use again.
void PtySession::note_status(int status) {
    if (!ended(status)) return;
    reaped_ = true;
    status_ = status;
    if (shell_ > 0) {
        waitpid(shell_, nullptr, 0);
        shell_ = -1;
    }
}

int PtySession::wait_exit(int timeout_ms) {
    if (reaped_) return status_;
    auto end = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Output is read between the looks at the status, because a program blocked on a full
        // terminal buffer would never exit. Stops and continues seen here are dropped.
        drain(20);
        const int st = next_status(0, 0);
        if (ended(st)) {
            // Collect what is still buffered in the pty.
            for (int i = 0; i < 5; ++i) drain(10);
            note_status(st);
            return st;
        }
        if (std::chrono::steady_clock::now() > end) return -1;
    }
}

// Returns the raw wait status, or -1 on timeout. It reads no output meanwhile.
int PtySession::wait_change(int timeout_ms) {
    if (reaped_) return status_;
    const int st = next_status(timeout_ms, WUNTRACED | WCONTINUED);
    note_status(st);
    return st;
}

struct termios PtySession::mode() const {
    struct termios t {};
    tcgetattr(master_, &t);
    return t;
}

// Compares the flag words and control characters one by one; line speeds are not part of the
// comparison.
bool same_mode(const struct termios &a, const struct termios &b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag &&
           a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}
