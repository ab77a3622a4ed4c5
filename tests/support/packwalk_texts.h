// What packwalk prints, byte for byte, with output going to a file or a
// pipe, put together from the tool's own texts (texts.h): the banner, the
// reports, the usage text and the line of each entry.
#pragma once

#include <string>
#include <vector>

#include "texts.h"

inline const std::string BANNER = std::string("\n\n") + TEXT_BANNER + "\n\n";

inline const std::string COMPLETED_REPORT =
    std::string("\n") + REPORT_COMPLETED + "\n\n";

inline const std::string ESCAPE_REPORT =
    std::string("\n") + REPORT_ESCAPE + "\n\n";

/// The usage text, as --help and a missing argument print it.
inline const std::string USAGE =
    std::string("\n") + TEXT_USAGE + "\n\n" + TEXT_USAGE_SWITCH + "\n\n" +
    TEXT_USAGE_EXAMPLE_DIRECTORY + "\n" + TEXT_USAGE_EXAMPLE_DRIVE + "\n";

/// The report after a failed step that names `file`.
inline std::string failure_report(const std::string &file) {
    return std::string("\n") + REPORT_FAILED + "\n\n" + file + "\n" +
           REPORT_FAILED_CONTENTS + "\n\n\n";
}

/// The report after a step failed that left the data of `file` under its
/// own name: no word of the temporary file.
inline std::string failure_report_data_named(const std::string &file) {
    return std::string("\n") + REPORT_FAILED + "\n\n" + file + "\n\n\n\n";
}

/// The report after a listing failed, naming the directory.
inline std::string directory_report(const std::string &directory) {
    return std::string("\n") + REPORT_UNREAD + "\n\n" + directory + "\n\n\n";
}

/// The line of one entry: its path, the separator and its status word.
inline std::string entry_line(const std::string &path, const char *status) {
    return path + TEXT_ENTRY_SEPARATOR + status + "\n";
}

/// The status that --check gives a file that lies in `extents`, of which
/// `best` is the fewest: "12 Extents, Best 1", ", Shared" after it where
/// it shares some.
inline std::string check_status(unsigned long long extents,
                                unsigned long long best, bool shared = false) {
    return std::to_string(extents) +
           (extents == 1 ? CHECK_ONE_EXTENT : CHECK_EXTENTS) +
           std::to_string(best) + (shared ? CHECK_SHARED : "");
}

/// A "Done" line for each of `names` below `prefix` (a directory's path
/// with its trailing "/"), in the order given.
inline std::string done_lines(const std::string &prefix,
                              const std::vector<std::string> &names) {
    std::string out;
    for (const std::string &name : names)
        out += entry_line(prefix + name, STATUS_DONE);
    return out;
}

/// `text` as a terminal in its usual mode shows it: "\n" becomes "\r\n".
inline std::string as_on_terminal(const std::string &text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}
