// Internal to platform/: the one owner of SIGINT, SIGTERM, SIGHUP, SIGQUIT
// and SIGPIPE
// (and of SIGTSTP/SIGCONT for the terminal). Other modules of the layer
// register what a fatal signal must undo; the handler undoes it and then
// lets the signal end the process by its default action.
#pragma once

#include <termios.h>

/// Installs the handlers once; later calls do nothing. Safe to call from
/// any module before it registers anything.
void fatal_signals_install();

/// Registers the partial target that DosCopy has just created, as a
/// directory descriptor and a name within it, so that a fatal signal
/// removes it. `name` is copied. Call with the signals blocked around the
/// creation (see fatal_signals_block) so no window is left.
void fatal_signals_set_partial(int dirfd, const char *name);

/// Forgets the partial target.
///
/// The protocol that keeps a signal from losing data or leaving a
/// temporary file: DosCopy registers its target right after creating it
/// and, on failure, removes it and clears. On success DosCopy leaves it
/// registered: until the swap begins the copy is still disposable, and a
/// signal between DosCopy and hold_fatal_signals removes it. Every
/// successful DosDelete and DosMove clears the registration, because from
/// the delete of the original on the copy holds the only data and must
/// never be removed by a signal.
void fatal_signals_clear_partial();

/// Registers the terminal whose saved mode a fatal signal, Ctrl-Z and exit
/// restore, and the mode to put back on SIGCONT.
void fatal_signals_set_terminal(int ttyfd, const struct termios *saved,
                                const struct termios *raw);

/// Blocks the fatal signals; returns with them held until the matching
/// fatal_signals_unblock. Nests.
void fatal_signals_block();
void fatal_signals_unblock();
