/*
 * Runs a test body in a forked child, with or without a pty, and collects how it ended.
 * run_on_terminal() opens the pty and types into it first; both entry points then meet in
 * run_child(), which forks, gives the child its session and terminal, and has prepare_child()
 * reset its signals before the body runs. Failed checks go from child_check_failed() through
 * failure_pipe to the parent, which reads to end of file and then reaps the child.
 */
#include "child_on_terminal.h"

#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

// Set only in the child. In the parent it stays -1, so a check made there fails to write and ends
// the process with 125.
int failure_pipe = -1;

// Long enough for any body on a loaded machine, short enough to end a
// child that blocks where it must not.
constexpr unsigned WATCHDOG_SECONDS = 20;

void prepare_child() {
    // The mask is inherited across fork; a blocked SIGALRM would keep the watchdog from ending the
    // child.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A child starts as an ordinary process would: nothing ignored. The
    // signal module's own handlers, where an earlier test in this process
    // installed them, stay: the module believes them in place.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGCONT,
                    SIGTTOU, SIGTTIN, SIGALRM}) {
        struct sigaction now {};
        sigaction(sig, nullptr, &now);
        // The flag is tested first because sa_handler and sa_sigaction may share storage.
        if ((now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN)
            signal(sig, SIG_DFL);
    }
    struct rlimit no_core {
        0, 0
    };
    setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT ends children too
    alarm(WATCHDOG_SECONDS);
}

std::string read_all(int fd) {
    std::string text;
    char buf[1024];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

ChildOutcome run_child(int master, int slave,
                       const std::function<void()> &body) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    // Output still buffered at the fork would be written twice, since the child's exit() flushes
    // its copy too.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(pipe_fds[0]);
        failure_pipe = pipe_fds[1];
        if (master >= 0) close(master);
        // Must come before TIOCSCTTY: only a session leader without a terminal can take one.
        setsid();
        if (slave >= 0) {
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, STDIN_FILENO);
            dup2(slave, STDOUT_FILENO);
            close(slave);
        }
        prepare_child();
        body();
        std::exit(0);
    }
    // While the parent held this end open, read_all() would never see end of file.
    close(pipe_fds[1]);
    if (slave >= 0) close(slave);
    ChildOutcome outcome;
    // Read before waiting: a child blocked on a full pipe would never exit.
    outcome.failures = read_all(pipe_fds[0]);
    close(pipe_fds[0]);
    waitpid(pid, &outcome.status, 0);
    return outcome;
}

}  // namespace

ChildOutcome run_on_terminal(const std::string &typed_ahead,
                             const std::function<void()> &body) {
    int master = -1, slave = -1;
    struct winsize ws {};
    ws.ws_row = 24;
    ws.ws_col = 80;
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0)
        throw std::runtime_error("openpty failed");
    struct termios before {};
    tcgetattr(slave, &before);
    if (write(master, typed_ahead.data(), typed_ahead.size()) !=
        static_cast<ssize_t>(typed_ahead.size()))
        throw std::runtime_error("cannot type at the pty");
    ChildOutcome outcome = run_child(master, slave, body);
    outcome.mode_before = before;
    // Asked through the master, as run_child() has closed the parent's slave.
    tcgetattr(master, &outcome.mode_after);
    close(master);
    return outcome;
}

ChildOutcome run_without_terminal(const std::function<void()> &body) {
    return run_child(-1, -1, body);
}

std::string describe_status(int status) {
    if (WIFEXITED(status))
        return "exited " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

void child_check_failed(int line, const char *what) {
    const std::string text =
        "line " + std::to_string(line) + ": " + what + "\n";
    if (write(failure_pipe, text.data(), text.size()) < 0) _exit(125);
}
