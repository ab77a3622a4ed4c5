// packwalk's own logic: the directory procedure, the stop-key poll, the
// process-wide records that the final report reads and the run's options.
#pragma once

#include "platform.h"
#include "texts.h"

/// The long options of the run (their table is in options.h), set by
/// run_command_line before anything is done and read by the whole run;
/// all off at start. Fixed in size: a value is a pointer into the
/// argument vector, which lives as long as the process.
struct run_options {
    bool all;              ///< --all: dotfiles and dot directories are eligible
    bool keep_going;       ///< --keep-going: a failed copy or delete passes the
                           ///< file over and the run goes on
    bool summary;          ///< --summary: the summary, even when standard error
                           ///< is no terminal
    bool only_fragmented;  ///< --only-fragmented: a file is rewritten only
                           ///< when its layout can be bettered and is its own
    bool check;            ///< --check: each file's layout is told, and
                           ///< nothing is changed
    bool help;             ///< --help
    bool version;          ///< --version
    const char *time_limit;  ///< --time-limit DURATION, or nullptr
    const char *resume;      ///< --resume FILE, or nullptr
};
extern run_options options;

/// What the run has done, for its final report and its summary; all 0 at
/// start.
struct run_counts {
    unsigned long long rewritten;    ///< files that got "Done"
    unsigned long long read_only;    ///< files that got "READONLY"
    unsigned long long passed_over;  ///< files whose copy or delete failed
                                     ///< and that --keep-going passed over
    unsigned long long too_long;     ///< entries whose path would not fit
    unsigned long long kept;    ///< files left as they were because their copy
                                ///< lay in more extents
    unsigned long long marked;  ///< files marked not to be defragmented
    unsigned long long bytes_rewritten;  ///< the sizes the listings gave
                                         ///< of the files rewritten
    bool extents_known;                  ///< the two counts below were taken
    unsigned long long extents_before, extents_after;  ///< of those files
    /// Files whose layout could not be bettered, or that share extents with
    /// other files, and that --only-fragmented passed over; and files whose
    /// file system keeps no map of them, which it passes over and --check
    /// can tell nothing of.
    unsigned long long contiguous, shared, unmapped;
    /// What --check found: the files whose layout it told, those of them
    /// in more extents than their best, their extents now and at best, and
    /// the sizes of the fragmented ones that share no extent, which
    /// --only-fragmented would rewrite.
    unsigned long long looked_at, fragmented, extents_now, extents_best,
        bytes_to_rewrite;
};
extern run_counts counts;

/// Set to 1 by escape_pressed when the user pressed Escape; never cleared.
extern int escape_flag;

/// Set to 1 by time_limit_reached when the run's time was up; never
/// cleared.
extern int time_limit_flag;

/// time_limit_deadline of a run without a time limit.
constexpr unsigned long long NO_DEADLINE = ~0ull;

/// The reading of clock_milliseconds from which on the run's time is up:
/// set from --time-limit when the run begins; NO_DEADLINE without one.
extern unsigned long long time_limit_deadline;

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

/// What rewrite_file did.
constexpr int REWRITTEN = 0;
/// The copy or the delete failed: the file is as it was.
constexpr int NOT_REWRITTEN = 1;
/// The rename failed: the file's data is under the temporary name.
constexpr int RENAME_FAILED = 2;
/// The copy bears the name, but its directory could not be flushed: the
/// device failed, and the run stops; the data is under the file's name.
constexpr int NOT_FLUSHED = 4;

/// Set when the run stopped at a file whose data is under its own name
/// (NOT_FLUSHED), so that the final report sends nobody to the temporary
/// name.
extern int data_under_name;
/// The copy would have laid the file out worse: it went, the file is as
/// it was.
constexpr int KEPT = 3;

/// With --check or --only-fragmented, asks how the eligible file `entry`
/// lies, prints its status word unless it is to be rewritten, and counts
/// what it found; without either, does nothing. A file whose layout cannot
/// be asked is passed over with the cause on standard error, as
/// --keep-going passes over a failed copy: nothing was begun on it. Returns
/// true when the file is to be rewritten: always without either option;
/// with --only-fragmented, when it lies in more extents than its best and
/// shares none of them; with --check, never.
bool layout_wants_rewrite(const char *entry);

/// Rewrites the file `entry` through the temporary path `temp` in its
/// directory (copy, delete, rename, the last two with the fatal signals
/// held) and prints its status word. Returns REWRITTEN, KEPT,
/// NOT_REWRITTEN, RENAME_FAILED or NOT_FLUSHED; `last_file` names it
/// either way.
int rewrite_file(const char *entry, const char *temp);

/// Takes at most one keystroke without waiting. Returns 1 (and sets
/// escape_flag) when it was the Escape key, else 0.
int escape_pressed();

/// Returns 1 (and sets time_limit_flag) when the deadline has come and the
/// run has finished an entry of its order of work, else 0.
int time_limit_reached();

/// Reads a duration as --time-limit takes it: a count of seconds, or of
/// minutes or hours with "m" or "h" after it ("s" may stand after
/// seconds). Returns 0 with the milliseconds in `*ms`, or 1 when `text` is
/// no such duration or one too long to count.
int parse_duration(const char *text, unsigned long long *ms);

/// Returns 1 (and sets output_flag) when a print to standard output has
/// failed since the run began, else 0.
int output_failed();

/// Everything `main` does, up to the exit code, which it returns: 0 when
/// the run finished, or its time limit stopped it with nothing failed; 1
/// otherwise.
int run_command_line(int argc, char *argv[]);
