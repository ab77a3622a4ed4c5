// Runs part of a test in a forked child whose controlling terminal is a
// new pseudo-terminal, so that code which takes the terminal or ends by a
// signal behaves as in a real process and the test process stays as it
// was. The child reports failed checks through a pipe; the parent sees how
// the child ended and what the terminal's mode was before and after.
#pragma once

#include <termios.h>

#include <functional>
#include <string>

struct ChildOutcome {
    int status = 0;        ///< raw wait status
    std::string failures;  ///< one line per check that failed in the child
    struct termios mode_before {};  ///< the pty's mode when the child began
    struct termios mode_after {};   ///< the pty's mode after it ended
};

/// Types `typed_ahead` at a new pty (in its cooked mode, so nothing is
/// readable yet), then runs `body` in a child that leads a session of its
/// own with the pty as its controlling terminal, standard input and
/// standard output, in the foreground. When `body` returns, the child ends by
/// exit(0), so exit handlers run. A watchdog alarm ends a child that hangs.
ChildOutcome run_on_terminal(const std::string &typed_ahead,
                             const std::function<void()> &body);

/// Runs `body` in a child that leads a session without a terminal.
ChildOutcome run_without_terminal(const std::function<void()> &body);

/// "exited 0", "killed by signal 2", ...: for messages.
std::string describe_status(int status);

void child_check_failed(int line, const char *what);
#define CHILD_CHECK(cond) \
    ((cond) ? static_cast<void>(0) : child_check_failed(__LINE__, #cond))
