// Internal to platform/: the one owner of SIGINT, SIGTERM, SIGHUP, SIGQUIT
// and SIGPIPE, and of SIGTSTP and SIGCONT for the terminal. Other modules
// of the layer register what a fatal signal must undo; the handler undoes
// it and then lets the signal end the process by its default action. The
// hold of these signals (hold_fatal_signals and release_fatal_signals in
// platform.h) nests, so the layer holds them too around its own steps.
#pragma once

#include <termios.h>

/// What a fatal signal writes to standard error when it removes the copy in
/// progress (or made and not yet swapped in): the original is untouched.
/// Where standard output and standard error are both terminals, an empty
/// line first ends the line of the file in hand.
inline constexpr char STOPPED_DURING_COPY[] =
    "packwalk: Stopped by a signal during a copy - the file in hand was left "
    "as it was\n";

/// Installs the handlers once; later calls do nothing. Safe to call from
/// any module before it registers anything.
void fatal_signals_install();

/// Registers the copy that DosCopy is making, open as `fd`, to be removed
/// by a fatal signal while its name `name` in the directory open as
/// `dirfd` holds it (an unnamed copy, or a name that holds another file by
/// now, is left alone). `name` is copied; `dirfd` and `fd` must stay open
/// until the registration is cleared or replaced.
void fatal_signals_set_partial(int dirfd, const char *name, int fd);

/// Forgets the partial target. The swap (swap/swap.h) says when: a copy
/// is disposable from its creation until it takes the file's name (or,
/// where names cannot be exchanged, until the original is unlinked), and
/// never after.
void fatal_signals_clear_partial();

/// Registers the terminal whose saved mode a fatal signal, Ctrl-Z and exit
/// restore, and the mode to put back on SIGCONT.
void fatal_signals_set_terminal(int ttyfd, const struct termios *saved,
                                const struct termios *raw);
