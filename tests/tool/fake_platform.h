// A platform in memory, linked in place of the real one: it records every
// call in order and fails the calls a test asks it to fail. It also tells
// whether a run kept the rules that hold whatever the tree is.
#pragma once

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform.h"

struct FakeEntry {
    bool directory = false;
    ULONG attributes = 0;  // FILE_* bits the search reports
    std::string data;
};

struct FakePlatform {
    /// Full paths; directories are stored without a trailing "/".
    std::map<std::string, FakeEntry> entries;
    /// Every call, e.g. "copy /d/a -> /d/" + TEMP_NAME, "poll", "hold".
    std::vector<std::string> calls;
    std::set<std::string> fail_copy, fail_delete, fail_move;
    /// Copies that DosMove gives the name but says it could not flush.
    std::set<std::string> move_not_flushed;
    /// Sources whose copy DosCopy makes but says lies worse.
    std::set<std::string> copy_not_better;
    /// The options of each DosCopy call, in order.
    std::vector<ULONG> copy_options;
    /// What query_layout tells of a file (recorded as "layout <path>"):
    /// one extent, at its best, unless set here; those in fail_layout it
    /// cannot tell.
    std::map<std::string, file_layout> layouts;
    std::set<std::string> fail_layout;
    /// The extents before and after that last_copy_extents tells of the
    /// last copy of each source; unknown where not set.
    std::map<std::string, std::pair<unsigned long long, unsigned long long>>
        copy_extents;
    std::string last_copied;
    /// Directory (as stored) -> the code its searches fail with: at once
    /// (fail_search) or after handing out the first entry (fail_next).
    std::map<std::string, APIRET> fail_search, fail_next;
    /// Keystrokes waiting; each poll takes one.
    std::deque<KBDKEYINFO> keys;
    /// Everything printed; and what went to standard error, where each
    /// cause shown is "<prefix>cause of <the call that failed last>".
    std::string output, errors;
    /// The last call that failed ("copy /d/a -> /d/~~~~~~~~.$$$"), or
    /// "opening <directory>" for the named directory.
    std::string failed;
    /// How much had been printed when each cause was shown.
    std::vector<std::size_t> output_at_cause;
    /// How much standard output takes: once more has been printed, every
    /// flush fails (what is printed is still recorded).
    std::size_t output_room = std::string::npos;
    /// DosFindClose calls for a handle that no search had.
    std::size_t closes_of_no_search = 0;
    int verify = -1;
    /// As set_dot_names_hidden leaves it: a name that begins with "." is
    /// reported with the FILE_HIDDEN bit its entry has, or without it.
    bool dot_names_hidden = true;
    /// What clock_milliseconds answers, and how far each copy moves it on.
    unsigned long long clock_ms = 0, ms_per_copy = 0;
    /// What console_errors_to_terminal answers.
    bool errors_to_terminal = false;
    /// The resume file, outside the tree: whether there is one and what it
    /// holds; and the code that its read, its write and its removal fail
    /// with (NO_ERROR: they succeed).
    bool resume_exists = false;
    std::string resume_data;
    APIRET resume_read_fails = NO_ERROR, resume_write_fails = NO_ERROR,
           resume_remove_fails = NO_ERROR;

    void add_file(const std::string &path, ULONG attributes = 0,
                  const std::string &data = "x");
    void add_dir(const std::string &path, ULONG attributes = FILE_DIRECTORY);
    void type_key(UCHAR ch);
    /// Only the calls that begin with `prefix`.
    std::vector<std::string> calls_of(const std::string &prefix) const;
};

/// How many searches are open (opened and not closed yet).
std::size_t open_searches();

/// Where `calls` break the rule of the swap: every delete and move lies
/// between a "hold" that comes right after the copy of a file and its
/// "release", with nothing between them but that rewrite's delete of the
/// file, delete of the copy and move of the copy to the file's name, so
/// that no signal can cut a swap apart. "" when they keep it.
std::string swap_outside_hold(const std::vector<std::string> &calls);

/// Where `calls` break the rule of the stop key: a search is asked for its
/// next entry only right after a poll, so an Escape is seen within one
/// file or one entry (a descent included). "" when they keep it.
std::string search_without_poll(const std::vector<std::string> &calls);

/// Expects of the run so far both rules above, every search closed and
/// none closed twice.
void expect_the_rules_kept();

/// The one fake in use; reset by FakePlatformTest before every test.
FakePlatform &fake();
void reset_fake();
/// Resets what the tool keeps of a run (its flags, records, counts and
/// options), as a new process begins, and leaves the fake as it is.
void reset_run();
