// What packwalk prints around the per-file lines, byte for byte, with
// output going to a file or a pipe, put together from the tool's own
// texts.
#pragma once

#include <string>

#include "texts.h"

inline const std::string BANNER = std::string("\n\n") + TEXT_BANNER + "\n\n";

inline const std::string COMPLETED_REPORT =
    std::string("\n") + REPORT_COMPLETED + "\n\n";

inline const std::string ESCAPE_REPORT =
    std::string("\n") + REPORT_ESCAPE + "\n\n";

/// The report after a failed step that names `last_file`.
inline std::string failure_report(const std::string &last_file) {
    return std::string("\n") + REPORT_FAILED + "\n\n" + last_file + "\n" +
           REPORT_FAILED_CONTENTS + "\n\n\n";
}

/// The report after a listing failed, naming the directory.
inline std::string directory_report(const std::string &directory) {
    return std::string("\n") + REPORT_UNREAD + "\n\n" + directory + "\n\n\n";
}

/// The temporary name that a rewrite copies to, in every directory.
inline const std::string TEMP_FILE_NAME = TEMP_NAME;
