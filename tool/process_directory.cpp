#include "packwalk.h"

#include <cstring>

#include "compose_path.h"
#include "console_lines.h"
#include "directory_storage.h"
#include "resume.h"
#include "texts.h"

char last_file[CCHMAXPATH] = "";
int data_under_name = 0;
run_counts counts = {};
char unread_directory[CCHMAXPATH] = "";

// Copy, delete, rename: at every moment one complete copy of the data
// exists. Fatal signals are held from the delete until the rename is done,
// so that no signal can leave the file without its name. A copy that lies
// in more pieces than the file would make it worse: it goes instead, and
// the file stays exactly as it was.
int rewrite_file(const char *entry, const char *temp) {
    std::strcpy(last_file, entry);
    // --only-fragmented rewrites a file to better it: a copy no better
    // is no rewrite.
    const APIRET copied =
        DosCopy(entry, temp, options.only_fragmented ? DCPY_BETTER_ONLY : 0);
    if (copied != NO_ERROR && copied != ERROR_NOT_BETTER) {
        print_line(STATUS_COPY_FAILED);
        return NOT_REWRITTEN;
    }
    hold_fatal_signals();
    if (copied == ERROR_NOT_BETTER) {
        const APIRET removed = DosDelete(temp);
        release_fatal_signals();
        print_line(removed == NO_ERROR ? STATUS_KEPT : STATUS_DELETE_FAILED);
        return removed == NO_ERROR ? KEPT : NOT_REWRITTEN;
    }
    if (DosDelete(entry) != NO_ERROR) {
        DosDelete(temp);
        release_fatal_signals();
        print_line(STATUS_DELETE_FAILED);
        return NOT_REWRITTEN;
    }
    const APIRET moved = DosMove(temp, entry);
    release_fatal_signals();
    if (moved != NO_ERROR) {
        const bool named = moved == ERROR_NOT_FLUSHED;
        print_line(named ? STATUS_NOT_FLUSHED : STATUS_RENAME_FAILED);
        data_under_name = named ? 1 : 0;
        return named ? NOT_FLUSHED : RENAME_FAILED;
    }
    print_line(STATUS_DONE);
    return REWRITTEN;
}

namespace {

const char ALL_NAMES[] = "*.*";

APIRET next_entry(directory_storage &s, ULONG attribute) {
    APIRET rc;
    if (s.first_call) {
        rc = DosFindFirst(s.current, &s.handle, attribute, &s.record,
                          sizeof s.record, &s.count, FIL_STANDARD);
    } else {
        rc = DosFindNext(s.handle, &s.record, sizeof s.record, &s.count);
    }
    if (s.first_call && rc == NO_ERROR) s.search_open = true;
    s.first_call = false;
    return rc;
}

void start_search(directory_storage &s, const char *directory) {
    s.handle = HDIR_CREATE;
    s.count = 1;
    s.first_call = true;
    s.search_open = false;
    compose_path(s.current, directory, ALL_NAMES);
}

// Ends a pass. A search that never opened has nothing to close.
int end_search(directory_storage &s, int result) {
    if (s.search_open) DosFindClose(s.handle);
    s.search_open = false;
    return result;
}

// The end of a directory, or of one that has vanished (or was replaced)
// since its parent listed it, ends a pass quietly; any other failure of
// the search means entries were not seen, and stops the run.
int end_listing(directory_storage &s, const char *directory, APIRET rc) {
    if (rc == ERROR_NO_MORE_FILES || rc == ERROR_PATH_NOT_FOUND)
        return end_search(s, 0);
    // A listing that fails leaves part of the tree unseen: the run stops
    // rather than claim that it completed.
    print_entry(directory);
    print_line(STATUS_CANNOT_READ);
    std::strcpy(unread_directory, directory);
    return end_search(s, 1);
}

// After every entry: the Escape key, a record of the run that could not be
// written, or the time limit. Each stops the run with the file in hand
// finished.
bool stop_wanted() {
    return output_failed() == 1 || escape_pressed() == 1 ||
           time_limit_reached() == 1;
}

// Rewrites the entry in hand, where its layout asks for it, and counts
// what became of it. Returns 1 when that stops the run: a failed rename
// always (the data is under the temporary name), a failed copy or delete
// unless the user asked to go on (the file is as it was, and the cause of
// each is shown as it happens).
int rewrite_entry(directory_storage &s) {
    if (!layout_wants_rewrite(s.current)) return 0;
    const int result = rewrite_file(s.current, s.temp);
    if (result == REWRITTEN) {
        ++counts.rewritten;
        counts.bytes_rewritten += s.record.cbFile;
        unsigned long long before = 0, after = 0;
        if (last_copy_extents(&before, &after)) {
            counts.extents_known = true;
            counts.extents_before += before;
            counts.extents_after += after;
        }
        return 0;
    }
    if (result == KEPT) {
        ++counts.kept;
        return 0;
    }
    if (result == NOT_REWRITTEN && options.keep_going) {
        ++counts.passed_over;
        console_cause(TEXT_CAUSE_PREFIX);
        return 0;
    }
    return 1;
}

int file_pass(directory_storage &s, const char *directory) {
    start_search(s, directory);
    APIRET rc;
    while ((rc = next_entry(s, FILE_NORMAL)) == NO_ERROR) {
        if (done_before(directory, s.record.achName, false)) {
            // Finished by the run that this one takes up.
        } else if (compose_path(s.current, directory, s.record.achName) != 0) {
            // A composed path that the kernel could not take is never cut
            // short and never used; the entry is named and passed over.
            print_entry(directory, s.record.achName);
            print_line(STATUS_TOO_LONG);
            ++counts.too_long;
            note_done(directory, s.record.achName, false);
        } else {
            print_entry(s.current);
            if ((s.record.attrFile & FILE_READONLY) != 0) {
                print_line(STATUS_READONLY);
                ++counts.read_only;
            } else if ((s.record.attrFile & FILE_NODEFRAG) != 0) {
                // Whoever set the mark wants the file's layout as it is.
                print_line(STATUS_NODEFRAG);
                ++counts.marked;
            } else if (rewrite_entry(s) != 0) {
                return end_search(s, 1);
            }
            note_done(directory, s.record.achName, false);
        }
        if (stop_wanted()) return end_search(s, 1);
    }
    return end_listing(s, directory, rc);
}

bool is_dot_or_dotdot(const char *name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

int subdirectory_pass(directory_storage &s, const char *directory) {
    start_search(s, directory);
    APIRET rc;
    while ((rc = next_entry(s, FILE_DIRECTORY)) == NO_ERROR) {
        if (s.record.attrFile == FILE_DIRECTORY &&
            !is_dot_or_dotdot(s.record.achName) &&
            !done_before(directory, s.record.achName, true)) {
            if (compose_path(s.current, directory, s.record.achName, "/") !=
                0) {
                print_entry(directory, s.record.achName, "/");
                print_line(STATUS_TOO_LONG);
                ++counts.too_long;
            } else if (process_directory(s.current, 1) == 1) {
                return end_search(s, 1);
            }
            note_done(directory, s.record.achName, true);
        }
        if (stop_wanted()) return end_search(s, 1);
    }
    return end_listing(s, directory, rc);
}

}  // namespace

int process_directory(const char *directory, int recurse) {
    directory_storage s;
    // The pattern and the temporary path must both fit before anything of
    // this directory is touched.
    if (compose_path(s.current, directory, ALL_NAMES) != 0 ||
        compose_path(s.temp, directory, TEMP_NAME) != 0) {
        print_entry(directory);
        print_line(STATUS_TOO_LONG);
        ++counts.too_long;
        return 0;
    }
    if (file_pass(s, directory) == 1) return 1;
    if (recurse == 0) return 0;
    return subdirectory_pass(s, directory);
}
