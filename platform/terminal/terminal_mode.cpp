#include "terminal/terminal_mode.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {

// SIGTTOU and SIGTTIN stop a background process that changes or reads its
// terminal. Held back, they are never sent for our own calls: a read from
// the background fails instead, and a mode change is kept from the
// background by the foreground check, which the hold covers against a
// job being moved between the check and the call.
class JobSignalsHeld {
  public:
    JobSignalsHeld() {
        sigset_t job;
        sigemptyset(&job);
        sigaddset(&job, SIGTTOU);
        sigaddset(&job, SIGTTIN);
        sigprocmask(SIG_BLOCK, &job, &before_);
    }
    ~JobSignalsHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
    JobSignalsHeld(const JobSignalsHeld &) = delete;
    JobSignalsHeld &operator=(const JobSignalsHeld &) = delete;

  private:
    sigset_t before_;
};

}  // namespace

bool terminal_in_foreground(int fd) {
    const pid_t group = tcgetpgrp(fd);
    return group != -1 && group == getpgrp();
}

bool terminal_set_mode(int fd, const struct termios *mode) {
    const int saved_errno = errno;
    JobSignalsHeld held;
    const bool set =
        terminal_in_foreground(fd) && tcsetattr(fd, TCSANOW, mode) == 0;
    errno = saved_errno;
    return set;
}

long terminal_read(int fd, unsigned char *buf, unsigned long size) {
    JobSignalsHeld held;
    const ssize_t n = read(fd, buf, size);
    if (n >= 0) return n;
    return errno == EAGAIN || errno == EINTR ? 0 : -1;
}
