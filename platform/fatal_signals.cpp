// Placeholder until the signal module lands.
#include "fatal_signals.h"
#include "platform.h"

void fatal_signals_install() {}
void fatal_signals_set_partial(int, const char *) {}
void fatal_signals_clear_partial() {}
void fatal_signals_set_terminal(int, const struct termios *,
                                const struct termios *) {}
void fatal_signals_block() {}
void fatal_signals_unblock() {}
void hold_fatal_signals() {}
void release_fatal_signals() {}
