#include <cstring>

#include "compose_path.h"
#include "console_lines.h"
#include "packwalk.h"
#include "texts.h"

namespace {

void print_usage() {
    print_line("");
    print_line(TEXT_USAGE);
    print_line("");
    print_line(TEXT_USAGE_SWITCH);
    print_line("");
    print_line(TEXT_USAGE_EXAMPLE_DIRECTORY);
    print_line(TEXT_USAGE_EXAMPLE_DRIVE);
}

// A directory that cannot be read ends the run before anything is done,
// rather than passing for a directory with nothing to rewrite. One whose
// pattern would not fit a path buffer cannot be read either. Everything
// below it is reached from the directory opened here.
bool directory_readable(const char *directory) {
    char pattern[CCHMAXPATH];
    if (compose_path(pattern, directory, "*.*") != 0) return false;
    return open_named_directory(pattern) == NO_ERROR;
}

// The report lines that end a run: one line feed before the text, two
// after it.
void print_report(const char *text) {
    print_line("");
    print_line(text);
    print_line("");
}

}  // namespace

int run_command_line(int argc, char *argv[]) {
    if (argc < 2) {
        print_usage();
        return 1;
    }
    // The two conventional options, only as the single argument; a
    // directory of either name is still reachable as "./--help/".
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        print_usage();
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        print_line(TEXT_VERSION);
        return 0;
    }
    static char directory[CCHMAXPATH];
    int recurse = 0;
    // Only with exactly two arguments is the second one looked at: with
    // three or more the run is for the named directory alone, whatever
    // follows it.
    if (argc == 3) {
        if (std::strcmp(argv[2], "-s") != 0) {
            print_line(TEXT_BAD_SWITCH);
            return 1;
        }
        recurse = 1;
    }
    if (!directory_readable(argv[1])) {
        console_text(TEXT_CANNOT_READ_ARGUMENT);
        console_path(argv[1]);
        print_line("");
        console_cause(TEXT_CAUSE_PREFIX);
        return 1;
    }
    // Used as it stands: without its terminating "/", the names are looked
    // up in the parent and composed without a separator.
    std::strcpy(directory, argv[1]);

    print_line("");
    print_line("");
    print_line(TEXT_BANNER);
    print_line("");
    DosSetVerify(1);
    // Nothing is begun that could not be told.
    const int result =
        output_failed() == 1 ? 1 : process_directory(directory, recurse);
    if (result == 0) {
        print_report(REPORT_COMPLETED);
        DosSetVerify(0);
        return 0;
    }
    if (escape_flag == 1) {
        print_report(REPORT_ESCAPE);
    } else if (output_flag == 1) {
        // Standard output takes no report; the end of the process names
        // the cause on standard error.
    } else if (unread_directory[0] != '\0') {
        // Worded as the report after a failed step, but naming the
        // directory, and with no word of a temporary file: none was made.
        print_report(REPORT_UNREAD);
        console_path(unread_directory);
        print_line("");
        print_line("");
        print_line("");
        console_cause(TEXT_CAUSE_PREFIX);
    } else {
        print_report(REPORT_FAILED);
        console_path(last_file);
        print_line("");
        print_line(REPORT_FAILED_CONTENTS);
        print_line("");
        print_line("");
        // Standard output says "Reason Unknown", as it always has; the
        // reason goes to standard error.
        console_cause(TEXT_CAUSE_PREFIX);
    }
    DosSetVerify(0);
    return 1;
}
