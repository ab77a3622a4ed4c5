// packwalk's own logic: the directory procedure, the stop-key poll and the
// two process-wide records that the final report reads.
#pragma once

#include "platform.h"
#include "texts.h"

/// Set to 1 by escape_pressed when the user pressed Escape; never cleared.
extern int escape_flag;

/// Set to 1 by output_failed when standard output had failed to take a
/// print; never cleared.
extern int output_flag;

/// Full path of the file whose rewrite began last; empty at start.
extern char last_file[CCHMAXPATH];

/// Path of the directory whose listing failed and stopped the run; empty
/// unless that happened.
extern char unread_directory[CCHMAXPATH];

/// Rewrites every eligible file of `directory` (a path ending in "/") and,
/// when `recurse` is 1, of every plain subdirectory below it, depth first.
/// Returns 0 when all of it was finished, 1 when a rewrite failed, a
/// directory could not be read, the user pressed Escape or standard output
/// could not be written.
int process_directory(const char *directory, int recurse);

/// Rewrites the file `entry` through the temporary path `temp` in its
/// directory (copy, delete, rename, the last two with the fatal signals
/// held) and prints its status word. Returns 0 when it was rewritten, 1
/// when a step failed; `last_file` names it either way.
int rewrite_file(const char *entry, const char *temp);

/// Takes at most one keystroke without waiting. Returns 1 (and sets
/// escape_flag) when it was the Escape key, else 0.
int escape_pressed();

/// Returns 1 (and sets output_flag) when a print to standard output has
/// failed since the run began, else 0.
int output_failed();

/// Everything `main` does, up to the exit code, which it returns: 0 when
/// the run finished, 1 otherwise.
int run_command_line(int argc, char *argv[]);
