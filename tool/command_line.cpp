#include <cstring>

#include "compose_path.h"
#include "console_lines.h"
#include "packwalk.h"

namespace {

void print_usage() {
    print_line("");
    print_line("Usage: packwalk <Dir Name with terminating slash> [-s]");
    print_line("");
    print_line("-s parm will do all directories below as well");
    print_line("");
    print_line("Examples: Dir /temp1/ only:     packwalk /temp1/");
    print_line("          Entire current drive: packwalk / -s");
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
        print_line("packwalk " PACKWALK_VERSION);
        return 0;
    }
    static char directory[CCHMAXPATH];
    int recurse = 0;
    if (argc == 3) {
        if (std::strcmp(argv[2], "-s") != 0) {
            print_line("Second parm can only be -s");
            return 1;
        }
        recurse = 1;
    }
    if (!directory_readable(argv[1])) {
        console_text("packwalk: Cannot Read Directory - ");
        console_path(argv[1]);
        print_line("");
        return 1;
    }
    std::strcpy(directory, argv[1]);

    print_line("");
    print_line("");
    print_line(
        "!!! Press the Escape Key to Stop - DO NOT Press Ctrl-Break !!!");
    print_line("");
    DosSetVerify(1);
    const int result = process_directory(directory, recurse);
    if (result == 0) {
        print_report("packwalk: Completed Without Errors");
        DosSetVerify(0);
        return 0;
    }
    if (escape_flag == 1) {
        print_report("packwalk: Escape Pressed - Program Terminated");
    } else if (unread_directory[0] != '\0') {
        // Worded as the report after a failed step, but naming the
        // directory, and with no word of a temporary file: none was made.
        print_report("packwalk: An Error Occurred!!! - Check Directory:");
        console_path(unread_directory);
        print_line("");
        print_line("");
        print_line("");
    } else {
        print_report("packwalk: An Error Occurred!!! - Check Last File:");
        console_path(last_file);
        print_line("");
        print_line("The contents may be in the file '~~~~~~~~.$$$'");
        print_line("");
        print_line("");
    }
    DosSetVerify(0);
    return 1;
}
