// The one owner of the signals that end the process. What a signal must
// undo is registered by the modules that cause it; the handlers undo it
// with async-signal-safe calls only and then let the signal take its
// default action, so the parent sees the process killed by that signal.
#include "fatal_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "mount_points.h"
#include "platform.h"
#include "terminal/terminal_mode.h"

namespace {

// SIGPIPE too: output into a pipe whose reader has gone ends the run, and
// the terminal must not be left without its echo.
constexpr int FATAL_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// Written by the main flow only, read by the handlers. Each flag is
// lowered before its data changes and raised after the data is complete,
// so a handler never sees a half-written record.
volatile sig_atomic_t partial_registered = 0;
int partial_dirfd = -1;  // the caller's, open while registered
int partial_fd = -1;     // the copy itself, open while registered: only the
                         // file it is is ever removed, never one put under
                         // its name later
char partial_name[PATH_MAX];

volatile sig_atomic_t terminal_registered = 0;
int terminal_fd = -1;
struct termios terminal_saved {};
struct termios terminal_keys {};

bool installed = false;
int block_depth = 0;
sigset_t blocked_here;  // the fatal signals that the outermost block held

void publish() { std::atomic_signal_fence(std::memory_order_seq_cst); }

sigset_t fatal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : FATAL_SIGNALS) sigaddset(&set, sig);
    return set;
}

// A handler runs with every signal that this module handles held, so no
// two of them interleave.
sigset_t handled_set() {
    sigset_t set = fatal_set();
    sigaddset(&set, SIGTSTP);
    sigaddset(&set, SIGCONT);
    sigaddset(&set, SIGTTOU);
    sigaddset(&set, SIGTTIN);
    return set;
}

void set_handler(int sig, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_mask = handled_set();
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, nullptr);
}

void set_default(int sig) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

void unblock(int sig) {
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
}

void restore_terminal() {
    if (terminal_registered) terminal_set_mode(terminal_fd, &terminal_saved);
}

void retake_terminal() {
    if (terminal_registered) terminal_set_mode(terminal_fd, &terminal_keys);
}

// The name is looked at by statx, a plain system call as fstatat is, that
// unlike fstatat waits on no server of a mount that a user put there.
bool partial_still_named() {
    struct stat copy {};
    struct statx named {};
    return fstat(partial_fd, &copy) == 0 &&
           look_here(partial_dirfd, partial_name, STATX_INO, named) == 0 &&
           makedev(named.stx_dev_major, named.stx_dev_minor) == copy.st_dev &&
           named.stx_ino == copy.st_ino;
}

// tcgetattr, unlike isatty, may be called in a signal handler.
bool is_terminal(int fd) {
    struct termios mode {};
    return tcgetattr(fd, &mode) == 0;
}

// The user sees why the line of the file in hand has no status word; where
// both outputs go to the terminal, that line is open there.
void say_left_as_it_was() {
    if (is_terminal(STDOUT_FILENO) && is_terminal(STDERR_FILENO)) {
        [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, "\n", 1);
    }
    [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, STOPPED_DURING_COPY,
                                             sizeof STOPPED_DURING_COPY - 1);
}

void on_fatal_signal(int sig) {
    if (partial_registered) {
        if (partial_still_named()) unlinkat(partial_dirfd, partial_name, 0);
        say_left_as_it_was();
    }
    partial_registered = 0;
    restore_terminal();
    // Pending now and delivered with the default action on the unblock.
    set_default(sig);
    raise(sig);
    unblock(sig);
}

void on_stop_request(int) {
    const int saved_errno = errno;
    restore_terminal();
    set_default(SIGTSTP);
    raise(SIGTSTP);
    unblock(SIGTSTP);
    // Continued, or never stopped: the kernel discards the stop of an
    // orphaned process group. Either way the run goes on with its keys.
    set_handler(SIGTSTP, on_stop_request);
    retake_terminal();
    errno = saved_errno;
}

// Also after a stop that did not pass through the handler (SIGSTOP).
void on_continue(int) {
    const int saved_errno = errno;
    retake_terminal();
    errno = saved_errno;
}

// A signal ignored when the process started (nohup, a background job of
// a shell without job control) stays ignored.
void install_unless_ignored(int sig, void (*handler)(int)) {
    struct sigaction before {};
    if (sigaction(sig, nullptr, &before) != 0) return;
    if ((before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler == SIG_IGN)
        return;
    set_handler(sig, handler);
}

}  // namespace

void fatal_signals_install() {
    if (installed) return;
    installed = true;
    for (int sig : FATAL_SIGNALS) install_unless_ignored(sig, on_fatal_signal);
    install_unless_ignored(SIGTSTP, on_stop_request);
    install_unless_ignored(SIGCONT, on_continue);
    // A copy past the file size limit must fail like a full disk (EFBIG),
    // not end the process with its partial target left behind.
    signal(SIGXFSZ, SIG_IGN);
}

void fatal_signals_set_partial(int dirfd, const char *name, int fd) {
    fatal_signals_install();
    fatal_signals_clear_partial();
    const std::size_t length = std::strlen(name);
    if (length >= sizeof partial_name) return;
    std::memcpy(partial_name, name, length + 1);
    partial_dirfd = dirfd;
    partial_fd = fd;
    publish();
    partial_registered = 1;
}

void fatal_signals_clear_partial() {
    partial_registered = 0;
    publish();
}

void fatal_signals_set_terminal(int ttyfd, const struct termios *saved,
                                const struct termios *raw) {
    fatal_signals_install();
    terminal_registered = 0;
    publish();
    terminal_fd = ttyfd;
    terminal_saved = *saved;
    terminal_keys = *raw;
    publish();
    terminal_registered = 1;
}

void hold_fatal_signals() {
    if (block_depth++ > 0) return;
    const sigset_t fatal = fatal_set();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &fatal, &before);
    // Those held before the outermost block stay held after it.
    sigemptyset(&blocked_here);
    for (int sig : FATAL_SIGNALS)
        if (!sigismember(&before, sig)) sigaddset(&blocked_here, sig);
}

void release_fatal_signals() {
    if (block_depth == 0 || --block_depth > 0) return;
    sigprocmask(SIG_UNBLOCK, &blocked_here, nullptr);
}
