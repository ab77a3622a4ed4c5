// What packwalk prints around the per-file lines, byte for byte, with
// output going to a file or a pipe.
#pragma once

#include <string>

inline const std::string BANNER =
    "\n\n!!! Press the Escape Key to Stop - DO NOT Press Ctrl-Break !!!\n\n";

inline const std::string COMPLETED_REPORT =
    "\npackwalk: Completed Without Errors\n\n";

inline const std::string ESCAPE_REPORT =
    "\npackwalk: Escape Pressed - Program Terminated\n\n";

/// The report after a failed step that names `last_file`.
inline std::string failure_report(const std::string &last_file) {
    return "\npackwalk: An Error Occurred!!! - Check Last File:\n\n" +
           last_file + "\nThe contents may be in the file '~~~~~~~~.$$$'\n\n\n";
}

/// The report after a listing failed, naming the directory.
inline std::string directory_report(const std::string &directory) {
    return "\npackwalk: An Error Occurred!!! - Check Directory:\n\n" +
           directory + "\n\n\n";
}

/// The temporary name that a rewrite copies to, in every directory.
inline const std::string TEMP_FILE_NAME = "~~~~~~~~.$$$";
