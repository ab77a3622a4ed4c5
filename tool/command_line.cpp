#include <cstdio>
#include <cstring>

#include "compose_path.h"
#include "console_lines.h"
#include "options.h"
#include "packwalk.h"
#include "resume.h"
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

// After the usage text: the long options, one a line, their help texts in
// one column.
void print_options() {
    std::size_t width = 0;
    for (std::size_t i = 0; i < OPTION_COUNT; ++i) {
        const option_row &row = OPTION_ROWS[i];
        std::size_t w = std::strlen(row.name);
        if (row.value_name != nullptr) w += 1 + std::strlen(row.value_name);
        if (w > width) width = w;
    }
    print_line("");
    print_line(TEXT_OPTIONS);
    for (std::size_t i = 0; i < OPTION_COUNT; ++i) {
        const option_row &row = OPTION_ROWS[i];
        std::size_t w = std::strlen(row.name);
        console_text("  ");
        console_text(row.name);
        if (row.value_name != nullptr) {
            console_text(" ");
            console_text(row.value_name);
            w += 1 + std::strlen(row.value_name);
        }
        for (; w < width + 2; ++w) console_text(" ");
        print_line(row.help);
    }
}

// Without its "/" the directory's names would be looked up in its parent
// and composed without a separator: another file than the one named could
// be rewritten. The fix is named with the refusal: a name that begins with
// "-" is written as "./-h/", since it may have been meant for a switch;
// an empty one gets no suggestion ("/" would be the whole file system).
void refuse_without_slash(const char *argument) {
    console_error_text(TEXT_NEEDS_SLASH);
    console_error_path(argument);
    if (argument[0] != '\0') {
        console_error_text(TEXT_TRY);
        if (argument[0] == '-') console_error_text("./");
        console_error_path(argument);
        console_error_text(argument[0] == '-' ? TEXT_TRY_OR_HELP : "/)");
    }
    console_error_text("\n");
}

bool ends_with_slash(const char *text) {
    const std::size_t length = std::strlen(text);
    return length > 0 && text[length - 1] == '/';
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

void print_count_report(const char *text, unsigned long long count) {
    char number[24];
    std::snprintf(number, sizeof number, "%llu", count);
    print_line("");
    console_text(text);
    print_line(number);
    print_line("");
}

// A report followed by the path it names and two empty lines.
void print_path_report(const char *text, const char *path) {
    print_report(text);
    console_path(path);
    print_line("");
    print_line("");
    print_line("");
}

// The report that fits the outcome; returns the exit code.
int print_final_report(int result) {
    if (result == 0 && counts.passed_over == 0) {
        print_report(REPORT_COMPLETED);
        return 0;
    }
    if (result == 0) {
        // Every cause was shown as its file was passed over.
        print_count_report(REPORT_PASSED_OVER, counts.passed_over);
    } else if (escape_flag == 1) {
        print_report(REPORT_ESCAPE);
    } else if (output_flag == 1) {
        // Standard output takes no report; the end of the process names
        // the cause on standard error.
    } else if (time_limit_flag == 1) {
        // The run did what it was asked, unless it passed files over on
        // the way, whose causes were shown then.
        print_path_report(REPORT_TIME_LIMIT, last_done);
        return counts.passed_over == 0 ? 0 : 1;
    } else if (unread_directory[0] != '\0') {
        // Worded as the report after a failed step, but naming the
        // directory, and with no word of a temporary file: none was made.
        print_path_report(REPORT_UNREAD, unread_directory);
        console_cause(TEXT_CAUSE_PREFIX);
    } else {
        print_report(REPORT_FAILED);
        console_path(last_file);
        print_line("");
        // Where the data is under the file's own name, no word of the
        // temporary file: there is none.
        print_line(data_under_name == 1 ? "" : REPORT_FAILED_CONTENTS);
        print_line("");
        print_line("");
        // Standard output says "Reason Unknown", as it always has; the
        // reason goes to standard error.
        console_cause(TEXT_CAUSE_PREFIX);
    }
    return 1;
}

// Appends to `line` (of `size` bytes, `*used` of them taken) what
// `format` makes of the numbers; what would not fit is left out.
void append(char *line, std::size_t size, std::size_t *used, const char *format,
            unsigned long long a, unsigned long long b = 0,
            unsigned long long c = 0, unsigned long long d = 0) {
    const int n = std::snprintf(line + *used, size - *used, format, a, b, c, d);
    if (n > 0 && static_cast<std::size_t>(n) < size - *used)
        *used += static_cast<std::size_t>(n);
    else
        line[*used] = '\0';
}

// Where in the order of work the run began and where it stopped, after
// the summary's counts.
void print_coverage(int result) {
    if (result != 0 && !moved_on) {
        console_error_text(SUMMARY_NOTHING);
        return;
    }
    if (resume_cursor[0] == '\0') {
        console_error_text(SUMMARY_FROM_START);
    } else {
        console_error_text(SUMMARY_FROM_AFTER);
        console_error_path(resume_cursor);
    }
    if (result == 0) {
        console_error_text(SUMMARY_TO_END);
    } else {
        console_error_text(SUMMARY_UP_TO);
        console_error_path(last_done);
    }
}

// After the final report, on standard error, so that standard output stays
// as it always was. A check tells what it found instead of what was done.
void print_summary(int result, unsigned long long elapsed_ms) {
    char line[512];
    std::size_t used = 0;
    line[0] = '\0';
    if (options.check) {
        append(line, sizeof line, &used, SUMMARY_CHECK, counts.looked_at,
               counts.fragmented, counts.bytes_to_rewrite);
        append(line, sizeof line, &used, SUMMARY_CHECK_EXTENTS,
               counts.extents_now, counts.extents_best);
        append(line, sizeof line, &used, SUMMARY_CHECK_LEFT, counts.read_only,
               counts.passed_over);
    } else {
        append(line, sizeof line, &used, SUMMARY_FILES, counts.rewritten,
               counts.bytes_rewritten, counts.read_only, counts.passed_over);
    }
    if (counts.kept != 0)
        append(line, sizeof line, &used, SUMMARY_KEPT, counts.kept);
    if (counts.contiguous != 0)
        append(line, sizeof line, &used, SUMMARY_CONTIGUOUS, counts.contiguous);
    if (counts.shared != 0)
        append(line, sizeof line, &used, SUMMARY_SHARED, counts.shared);
    if (counts.unmapped != 0)
        append(line, sizeof line, &used, SUMMARY_UNMAPPED, counts.unmapped);
    if (counts.marked != 0)
        append(line, sizeof line, &used, SUMMARY_MARKED, counts.marked);
    if (counts.too_long != 0)
        append(line, sizeof line, &used, SUMMARY_TOO_LONG, counts.too_long);
    if (counts.extents_known)
        append(line, sizeof line, &used, SUMMARY_EXTENTS, counts.extents_before,
               counts.extents_after);
    append(line, sizeof line, &used, SUMMARY_TIME, elapsed_ms / 1000,
           elapsed_ms % 1000 / 100);
    console_error_text(TEXT_SUMMARY);
    console_error_text(line);
    if (options.resume != nullptr || options.time_limit != nullptr)
        print_coverage(result);
    console_error_text("\n");
}

}  // namespace

int run_command_line(int argc, char *argv[]) {
    // The long options come out first, wherever they stand; the rules of
    // the directory and "-s" apply to what is left. A directory of an
    // option's name is reachable as "./--help/", or after "--".
    if (take_options(argc, argv, OPTION_ROWS, OPTION_COUNT, &argc) != 0)
        return 1;
    if (options.help) {
        print_usage();
        print_options();
        return 0;
    }
    if (options.version) {
        print_line(TEXT_VERSION);
        return 0;
    }
    unsigned long long time_limit_ms = 0;
    if (options.time_limit != nullptr &&
        parse_duration(options.time_limit, &time_limit_ms) != 0) {
        console_error_text(TEXT_BAD_TIME_LIMIT);
        console_error_path(options.time_limit);
        console_error_text(TEXT_SEE_HELP);
        console_error_text("\n");
        return 1;
    }
    if (argc < 2) {
        print_usage();
        return 1;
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
    if (!ends_with_slash(argv[1])) {
        refuse_without_slash(argv[1]);
        return 1;
    }
    if (!directory_readable(argv[1])) {
        console_text(TEXT_CANNOT_READ_ARGUMENT);
        console_path(argv[1]);
        print_line("");
        console_cause(TEXT_CAUSE_PREFIX);
        return 1;
    }
    if (options.resume != nullptr &&
        read_resume_file(options.resume, argv[1]) != 0)
        return 1;
    std::strcpy(directory, argv[1]);
    if (options.all) set_dot_names_hidden(false);

    const unsigned long long started = clock_milliseconds();
    if (options.time_limit != nullptr)
        time_limit_deadline = time_limit_ms > NO_DEADLINE - started
                                  ? NO_DEADLINE - 1
                                  : started + time_limit_ms;
    print_line("");
    print_line("");
    print_line(TEXT_BANNER);
    print_line("");
    DosSetVerify(1);
    // Nothing is begun that could not be told.
    const int result =
        output_failed() == 1 ? 1 : process_directory(directory, recurse);
    int code = print_final_report(result);
    // After the report and its cause, which a failure to update the file
    // would take the place of.
    if (options.resume != nullptr && update_resume_file(result) != 0) code = 1;
    // Whoever watches standard error gets it; a script asks for it, and a
    // check is run for it.
    if (options.summary || options.check || console_errors_to_terminal())
        print_summary(result, clock_milliseconds() - started);
    DosSetVerify(0);
    return code;
}
