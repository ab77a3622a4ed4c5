// Internal to platform/: changing the controlling terminal's mode without
// ever being stopped for it. Every function here is async-signal-safe, so
// the signal handlers use them too.
#pragma once

#include <termios.h>

/// True when the calling process's group is the terminal's foreground
/// group, the only one that may change the terminal's mode or read it.
bool terminal_in_foreground(int fd);

/// Puts `mode` on the terminal at once (input typed ahead is kept),
/// but only from the foreground: a process in the background leaves the
/// terminal as the foreground job has it. Returns whether it was set.
bool terminal_set_mode(int fd, const struct termios *mode);

/// Reads what the terminal has without waiting. Returns the byte count,
/// 0 when nothing is there, or -1 (the terminal is gone or was not ours).
long terminal_read(int fd, unsigned char *buf, unsigned long size);
