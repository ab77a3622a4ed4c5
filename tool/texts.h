// Every text the tool prints, and its temporary name, defined once: the
// tool prints them, the tests expect them and the package check finds each
// in the manual page. (The long options' own lines of --help stand in
// their table, options.h.) They stand as the tool has always printed them, the
// misspelt "orginal" included: scripts match them.
#pragma once

/// The temporary name, as texts quote it.
#define PACKWALK_TEMP_NAME "~~~~~~~~.$$$"

/// The fixed name of the temporary copy, the same in every directory.
inline constexpr char TEMP_NAME[] = PACKWALK_TEMP_NAME;

// The usage text, line by line, between the empty lines that print_usage
// puts around them.
inline constexpr char TEXT_USAGE[] =
    "Usage: packwalk <Dir Name with terminating slash> [-s]";
inline constexpr char TEXT_USAGE_SWITCH[] =
    "-s parm will do all directories below as well";
inline constexpr char TEXT_USAGE_EXAMPLE_DIRECTORY[] =
    "Examples: Dir /temp1/ only:     packwalk /temp1/";
inline constexpr char TEXT_USAGE_EXAMPLE_DRIVE[] =
    "          Entire current drive: packwalk / -s";

inline constexpr char TEXT_BAD_SWITCH[] = "Second parm can only be -s";
/// After the usage text, in --help: the heading of the long options.
inline constexpr char TEXT_OPTIONS[] =
    "Options, anywhere on the line (\"--\" ends them):";
/// The refusals of options, on standard error, each followed by the option
/// as it was written.
inline constexpr char TEXT_UNKNOWN_OPTION[] = "packwalk: Unknown Option: ";
inline constexpr char TEXT_OPTION_NEEDS_VALUE[] =
    "packwalk: Option Needs a Value: ";
inline constexpr char TEXT_OPTION_TAKES_NO_VALUE[] =
    "packwalk: Option Takes No Value: ";
/// The refusal of a --time-limit that is no duration, on standard error:
/// the text, the value as it was given and TEXT_SEE_HELP.
inline constexpr char TEXT_BAD_TIME_LIMIT[] = "packwalk: Invalid Time Limit: ";
/// After a refusal that --help can put right.
inline constexpr char TEXT_SEE_HELP[] = " (see --help)";
/// The refusal of a directory written without its "/", on standard error:
/// the text, the argument, then TEXT_TRY, the argument and "/)"; for an
/// argument that begins with "-", TEXT_TRY, "./", the argument and
/// TEXT_TRY_OR_HELP.
inline constexpr char TEXT_NEEDS_SLASH[] =
    "packwalk: Directory Name Must End With \"/\": ";
inline constexpr char TEXT_TRY[] = " (try ";
inline constexpr char TEXT_TRY_OR_HELP[] = "/ or --help)";
inline constexpr char TEXT_VERSION[] = "packwalk " PACKWALK_VERSION;
/// Before the argument, on the same line.
inline constexpr char TEXT_CANNOT_READ_ARGUMENT[] =
    "packwalk: Cannot Read Directory - ";
/// The refusal of a --resume file, on standard error: the text and the
/// file's path; then either a line break and the cause, or
/// TEXT_RESUME_NOT_OURS, or TEXT_RESUME_NAMES, the path it names,
/// TEXT_RESUME_NOT_BELOW and the directory.
inline constexpr char TEXT_CANNOT_RESUME[] = "packwalk: Cannot Resume From ";
inline constexpr char TEXT_RESUME_NOT_OURS[] =
    ": it is not a resume file of packwalk";
inline constexpr char TEXT_RESUME_NAMES[] = ": it names ";
inline constexpr char TEXT_RESUME_NOT_BELOW[] = ", which is not a path below ";
/// At the end of a run whose resume file could not be written or removed,
/// on standard error: the text and the file's path, then the cause.
inline constexpr char TEXT_RESUME_NOT_UPDATED[] =
    "packwalk: Resume File Not Updated: ";
inline constexpr char TEXT_NO_MEMORY[] = "packwalk: Not Enough Memory";
/// Before the cause of a failure, on standard error.
inline constexpr char TEXT_CAUSE_PREFIX[] = "packwalk: ";

inline constexpr char TEXT_BANNER[] =
    "!!! Press the Escape Key to Stop - DO NOT Press Ctrl-Break !!!";

/// Between an entry's path and its status word.
inline constexpr char TEXT_ENTRY_SEPARATOR[] = " ... ";
inline constexpr char STATUS_DONE[] = "Done";
inline constexpr char STATUS_READONLY[] = "READONLY";
/// A file that its file system marks not to be defragmented.
inline constexpr char STATUS_NODEFRAG[] = "Marked Not To Defragment";
inline constexpr char STATUS_COPY_FAILED[] = "Copy Failed, Reason Unknown";
inline constexpr char STATUS_DELETE_FAILED[] = "Delete Failed, Reason Unknown";
// "orginal" is spelt as it always was.
/// The copy bears the file's name, but the device failed to record it.
inline constexpr char STATUS_NOT_FLUSHED[] =
    "Rewritten, But Its Directory Could Not Be Flushed";
inline constexpr char STATUS_RENAME_FAILED[] =
    "Rename Failed, check file '" PACKWALK_TEMP_NAME "' for orginal data";
inline constexpr char STATUS_TOO_LONG[] = "Path Too Long, Passed Over";
/// The copy lay in more pieces than the file: the file stays as it was.
inline constexpr char STATUS_KEPT[] = "Kept, Copy Not Better";
inline constexpr char STATUS_CANNOT_READ[] = "Cannot Read Directory";
/// With --only-fragmented: a file that lies in as few extents as its file
/// system gives it, one that shares extents with other files (a rewrite
/// would unshare them), and one whose file system keeps no map of it.
inline constexpr char STATUS_CONTIGUOUS[] = "Already Contiguous";
inline constexpr char STATUS_SHARED[] = "Shared, Passed Over";
inline constexpr char STATUS_UNMAPPED_PASSED[] = "Layout Unknown, Passed Over";
/// With --check: a file whose file system keeps no map of it.
inline constexpr char STATUS_UNMAPPED[] = "Layout Unknown";
/// With --check or --only-fragmented: a file whose layout could not be
/// asked; the cause follows on standard error.
inline constexpr char STATUS_LAYOUT_FAILED[] = "Cannot Read Layout";
/// With --check, a file's status: its extents, CHECK_EXTENTS (or
/// CHECK_ONE_EXTENT after 1), its best, and CHECK_SHARED where some of its
/// extents are shared.
inline constexpr char CHECK_EXTENTS[] = " Extents, Best ";
inline constexpr char CHECK_ONE_EXTENT[] = " Extent, Best ";
inline constexpr char CHECK_SHARED[] = ", Shared";

inline constexpr char REPORT_COMPLETED[] = "packwalk: Completed Without Errors";
inline constexpr char REPORT_ESCAPE[] =
    "packwalk: Escape Pressed - Program Terminated";
inline constexpr char REPORT_FAILED[] =
    "packwalk: An Error Occurred!!! - Check Last File:";
inline constexpr char REPORT_FAILED_CONTENTS[] =
    "The contents may be in the file '" PACKWALK_TEMP_NAME "'";
inline constexpr char REPORT_UNREAD[] =
    "packwalk: An Error Occurred!!! - Check Directory:";
/// The run stopped by --time-limit: followed by the path of the last entry
/// it finished, as REPORT_UNREAD is by its directory.
inline constexpr char REPORT_TIME_LIMIT[] =
    "packwalk: Time Limit Reached - Stopped After:";
/// With --keep-going, a run that went to its end with files passed over:
/// followed by their number on the same line.
inline constexpr char REPORT_PASSED_OVER[] =
    "packwalk: Finished - Files Passed Over: ";

/// The summary, one line on standard error after the final report: the
/// text, SUMMARY_FILES, each of the next seven where it has something
/// to tell, and SUMMARY_TIME (seconds and tenths).
inline constexpr char TEXT_SUMMARY[] = "packwalk: Summary: ";
inline constexpr char SUMMARY_FILES[] =
    "%llu Rewritten (%llu Bytes), %llu Read-Only, %llu Passed Over";
inline constexpr char SUMMARY_KEPT[] = ", %llu Kept";
inline constexpr char SUMMARY_MARKED[] = ", %llu Marked Not To Defragment";
inline constexpr char SUMMARY_TOO_LONG[] = ", %llu Path Too Long";
inline constexpr char SUMMARY_EXTENTS[] = ", Extents %llu Before, %llu After";
inline constexpr char SUMMARY_CONTIGUOUS[] = ", %llu Already Contiguous";
inline constexpr char SUMMARY_SHARED[] = ", %llu Shared";
inline constexpr char SUMMARY_UNMAPPED[] = ", %llu Layout Unknown";
/// With --check, in place of SUMMARY_FILES and SUMMARY_EXTENTS: the
/// next three, then the rest where they have something to tell.
inline constexpr char SUMMARY_CHECK[] =
    "%llu Looked At, %llu Fragmented (%llu Bytes To Rewrite)";
inline constexpr char SUMMARY_CHECK_EXTENTS[] = ", Extents %llu Now, %llu Best";
inline constexpr char SUMMARY_CHECK_LEFT[] =
    ", %llu Read-Only, %llu Passed Over";
inline constexpr char SUMMARY_TIME[] = ", %llu.%llu s";
/// With --resume or --time-limit, after SUMMARY_TIME: what part of the
/// order of work the run covered. SUMMARY_FROM_START, or SUMMARY_FROM_AFTER
/// and the path the run began after; then SUMMARY_TO_END, or SUMMARY_UP_TO
/// and the path of the last entry it finished. A run that stopped before it
/// finished any gets SUMMARY_NOTHING instead.
inline constexpr char SUMMARY_FROM_START[] = ", Covered From the Start";
inline constexpr char SUMMARY_FROM_AFTER[] = ", Covered From After ";
inline constexpr char SUMMARY_TO_END[] = " To the End";
inline constexpr char SUMMARY_UP_TO[] = " Up To ";
inline constexpr char SUMMARY_NOTHING[] = ", Covered Nothing";

/// Every text above that stands on a line of its own or begins one, for
/// those that check them all.
inline constexpr const char *ALL_TEXTS[] = {
    TEXT_USAGE,
    TEXT_USAGE_SWITCH,
    TEXT_USAGE_EXAMPLE_DIRECTORY,
    TEXT_USAGE_EXAMPLE_DRIVE,
    TEXT_BAD_SWITCH,
    TEXT_OPTIONS,
    TEXT_UNKNOWN_OPTION,
    TEXT_OPTION_NEEDS_VALUE,
    TEXT_OPTION_TAKES_NO_VALUE,
    TEXT_BAD_TIME_LIMIT,
    TEXT_NEEDS_SLASH,
    TEXT_CANNOT_READ_ARGUMENT,
    TEXT_CANNOT_RESUME,
    TEXT_RESUME_NOT_UPDATED,
    TEXT_NO_MEMORY,
    TEXT_BANNER,
    STATUS_DONE,
    STATUS_READONLY,
    STATUS_NODEFRAG,
    STATUS_COPY_FAILED,
    STATUS_DELETE_FAILED,
    STATUS_RENAME_FAILED,
    STATUS_NOT_FLUSHED,
    STATUS_TOO_LONG,
    STATUS_KEPT,
    STATUS_CANNOT_READ,
    STATUS_CONTIGUOUS,
    STATUS_SHARED,
    STATUS_UNMAPPED_PASSED,
    STATUS_UNMAPPED,
    STATUS_LAYOUT_FAILED,
    REPORT_COMPLETED,
    REPORT_ESCAPE,
    REPORT_FAILED,
    REPORT_FAILED_CONTENTS,
    REPORT_UNREAD,
    REPORT_TIME_LIMIT,
    REPORT_PASSED_OVER,
    TEXT_SUMMARY,
};
