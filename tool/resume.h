// A run that stops early can be taken up by a later one after the last
// entry it finished. The order of work is fixed: a directory's files in
// byte order of their names, then its subdirectories in that order, each
// whole. So a place in it is a path read as a sequence of (kind, name)
// pairs, files before directories at each level, and the later run asks of
// each entry it meets where it stands against the path where the earlier
// one stopped (the cursor). It asks of what exists then: whatever was
// renamed, removed or added in between, it does what lies after the cursor
// and passes over what lies at or before it.
#pragma once

#include <cstddef>

#include "platform.h"

/// Where an entry stands against the cursor (place_of).
/// At the cursor or before it, or below a directory done whole.
constexpr int BEFORE_CURSOR = 0;
/// A directory below which the cursor lies: its entries are asked in turn.
constexpr int HOLDS_CURSOR = 1;
/// After the cursor, with everything below it.
constexpr int AFTER_CURSOR = 2;

/// Where the entry `name` of `directory` (a path ending in "/"), a
/// subdirectory when `is_directory`, stands in the order of work against
/// `cursor`: a path that begins as `directory` does, naming a file, or,
/// when it ends in "/", a directory done whole. Both are taken name by name
/// and each name as bytes, as the listings order them; nothing is looked up.
int place_of(const char *directory, const char *name, bool is_directory,
             const char *cursor);

/// Bytes that the path of a place in the order of work takes, terminator
/// included: a directory's path, which fits a path buffer, then a name and
/// a "/", which may not (an entry named with "Path Too Long" has its place
/// too).
constexpr std::size_t PLACE_SIZE =
    CCHMAXPATH + sizeof(FILEFINDBUF3{}.achName) + 1;

/// The path after which this run began, as read by read_resume_file;
/// empty when it began at the start.
extern char resume_cursor[PLACE_SIZE];

/// The path of the last entry of the order of work that the run finished:
/// a file, whatever its status word, unless it stopped the run, or a
/// subdirectory (ending in "/") with everything below it, or passed over
/// as too long. resume_cursor until the run finishes one.
extern char last_done[PLACE_SIZE];

/// Whether this run has finished an entry of the order of work.
extern bool moved_on;

/// True when the run began after a cursor at or before which the entry
/// `name` of `directory` stands: the entry is passed over without a word.
bool done_before(const char *directory, const char *name, bool is_directory);

/// Records the entry `name` of `directory`, a subdirectory when
/// `is_directory`, as the last one finished.
void note_done(const char *directory, const char *name, bool is_directory);

/// Reads the resume file `file` of a run on `directory` into
/// resume_cursor, before anything is done; a file that is missing or empty
/// leaves it empty. Returns 0, or 1 after its refusal on standard error:
/// the file cannot be read, is not one that packwalk writes, or names no
/// path below `directory`.
int read_resume_file(const char *file, const char *directory);

/// At the end of a run with --resume: removes the file when `result` is 0
/// (the run went to its end), else writes last_done to it, unless the run
/// finished nothing and began at the start. Returns 0, or 1 after telling
/// on standard error that the file was left as it was, and why.
int update_resume_file(int result);
