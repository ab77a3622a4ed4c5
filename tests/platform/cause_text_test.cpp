// What the user is told of each cause of a failure, and the code that the
// platform call returns for it. The other tests assert the Status that
// the layer kept; its text is written down here alone.
#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "errors.h"
#include "last_failure.h"
#include "platform.h"
#include "texts.h"

namespace {

struct TextCase {
    const char *name;
    Status status;
    APIRET code;
    std::string text;  ///< after the step and its path; "" where none is kept
    std::string temp = {};  ///< the temporary path the step was to take
};

// Googletest finds this overload by argument-dependent lookup and prints a failing row by its
// name; without it the struct would be dumped as raw bytes.
void PrintTo(const TextCase &c, std::ostream *os) { *os << c.name; }

// The strings from here to NO_WRITER_SHOWN must stay above TEXTS: its rows are built from them,
// and objects of one file that are initialized at run time are initialized in the order of their
// definitions.
const std::string TEMP = std::string("/d/") + TEMP_NAME;
// A directory whose name the shell command must quote.
const std::string QUOTED_TEMP = std::string("/d/it's/") + TEMP_NAME;

// Shared by all the no_lease rows, whose texts differ only in the words around it.
const std::string NO_WRITER_SHOWN = "so nobody can be shown not to write it";

// Rows made with system_failure() expect the C library's message for the errno, then the call in
// parentheses: ENOENT from openat gives ": No such file or directory (openat)". The no_lease rows
// set the errno directly because it selects the wording: EACCES and EPERM give the same advice,
// EINVAL speaks of the file system, and EAGAIN falls through to the system's message. Different
// errnos may share a code, as ENOSPC and EFBIG both give ERROR_DISK_FULL. A row whose text is ""
// takes the other branch of the test, where nothing may be recorded.
const TextCase TEXTS[] = {
    {"none", Status{}, NO_ERROR, ""},
    {"system_missing", system_failure("openat", ENOENT), ERROR_FILE_NOT_FOUND,
     ": No such file or directory (openat)"},
    {"system_attribute_too_large", system_failure("fsetxattr", ENOSPC),
     ERROR_DISK_FULL, ": No space left on device (fsetxattr)"},
    {"system_flag_not_kept", system_failure("FS_IOC_SETFLAGS", EOPNOTSUPP),
     ERROR_NOT_SUPPORTED, ": Operation not supported (FS_IOC_SETFLAGS)"},
    {"system_owner_not_given", system_failure("fchown", EPERM),
     ERROR_ACCESS_DENIED, ": Operation not permitted (fchown)"},
    {"system_past_the_size_limit", system_failure("fallocate", EFBIG),
     ERROR_DISK_FULL, ": File too large (fallocate)"},
    {"system_name_a_directory", system_failure("renameat", EISDIR),
     ERROR_DIRECTORY, ": Is a directory (renameat)"},
    {"system_full", system_failure("write", ENOSPC), ERROR_DISK_FULL,
     ": No space left on device (write)"},
    {"system_out_of_descriptors", system_failure("openat", EMFILE),
     ERROR_TOO_MANY_OPEN_FILES, ": Too many open files (openat)"},
    {"writer", found(Cause::writer), ERROR_SHARING_VIOLATION,
     ": another process has the file open for writing"},
    {"locked", found(Cause::locked), ERROR_LOCK_VIOLATION,
     ": another process holds a lock on the file"},
    {"no_lease_for_this_user", Status{Cause::no_lease, EACCES},
     ERROR_ACCESS_DENIED,
     ": no lease on the file can be had by this user, " + NO_WRITER_SHOWN +
         "; run packwalk as root, or as the file's owner"},
    {"no_lease_without_the_right", Status{Cause::no_lease, EPERM},
     ERROR_ACCESS_DENIED,
     ": no lease on the file can be had by this user, " + NO_WRITER_SHOWN +
         "; run packwalk as root, or as the file's owner"},
    {"no_lease_on_this_file_system", Status{Cause::no_lease, EINVAL},
     ERROR_ACCESS_DENIED,
     ": this file system gives no lease on the file (or sysctl "
     "fs.leases-enable is 0), " +
         NO_WRITER_SHOWN +
         "; its files cannot be rewritten, and --keep-going passes them "
         "over"},
    {"no_lease_otherwise", Status{Cause::no_lease, EAGAIN}, ERROR_ACCESS_DENIED,
     ": no lease on the file can be had (Resource temporarily unavailable), " +
         NO_WRITER_SHOWN},
    {"changed", found(Cause::changed), ERROR_CRC,
     ": the file changed while it was copied"},
    {"differs", found(Cause::differs), ERROR_CRC,
     ": the copy read back from the device differs from what was written"},
    {"directory", found(Cause::directory), ERROR_DIRECTORY,
     ": it is a directory"},
    {"not_plain", found(Cause::not_plain), ERROR_ACCESS_DENIED,
     ": it is not a plain file"},
    {"foreign", found(Cause::foreign), ERROR_ACCESS_DENIED,
     ": it belongs to another user"},
    {"linked", found(Cause::linked), ERROR_ACCESS_DENIED,
     ": the file has more than one hard link"},
    {"unchangeable", found(Cause::unchangeable), ERROR_ACCESS_DENIED,
     ": the file is immutable or append-only"},
    {"verity", found(Cause::verity), ERROR_ACCESS_DENIED,
     ": the file is protected by fs-verity, which a copy would not have"},
    {"encrypted", found(Cause::encrypted), ERROR_ACCESS_DENIED,
     ": the file is encrypted otherwise than a copy in its directory would "
     "be"},
    {"nodefrag", found(Cause::nodefrag), ERROR_ACCESS_DENIED,
     ": the file is marked not to be defragmented"},
    {"nodefrag_by_its_directory", found(Cause::nodefrag, " by its directory"),
     ERROR_ACCESS_DENIED,
     ": the file is marked not to be defragmented by its directory"},
    {"project", found(Cause::project), ERROR_ACCESS_DENIED,
     ": the file's project quota ID is not the one its directory passes on, "
     "so no copy could take its name there"},
    {"not_kept", found(Cause::not_kept, "owner and group"), ERROR_ACCESS_DENIED,
     ": the copy would not keep the file's owner and group"},
    {"no_room", found(Cause::no_room), ERROR_DISK_FULL,
     ": the copy would need the space that the file system keeps for root"},
    {"full", found(Cause::full), ERROR_DISK_FULL,
     ": the file system has not room enough for a copy of the file"},
    // What is there is named with the way to remove it, and when not to.
    {"leftover", found(Cause::leftover), ERROR_FILE_EXISTS,
     std::string(": ") + TEMP_NAME +
         " is already in /d/ (an interrupted run leaves one); delete it with "
         "rm -- '" +
         TEMP + "' unless a file of /d/ is missing, whose data it then holds",
     TEMP},
    // Quoted for the shell, whatever the directory's name holds.
    {"leftover_quoted", found(Cause::leftover), ERROR_FILE_EXISTS,
     std::string(": ") + TEMP_NAME +
         " is already in /d/it's/ (an interrupted run leaves one); delete it "
         "with rm -- '/d/it'\\''s/" +
         TEMP_NAME +
         "' unless a file of /d/it's/ is missing, whose data it then holds",
     QUOTED_TEMP},
    {"not_listed", found(Cause::not_listed), ERROR_FILE_NOT_FOUND,
     ": the name no longer holds the file that was listed"},
    {"not_copied", found(Cause::not_copied), ERROR_FILE_NOT_FOUND,
     ": the name no longer holds the file that was copied"},
    {"copy_gone", found(Cause::copy_gone), ERROR_FILE_NOT_FOUND,
     ": the temporary name no longer holds the copy"},
    {"not_swap", found(Cause::not_swap), ERROR_ACCESS_DENIED,
     ": it is not a file of the rewrite under way"},
    {"vanished", found(Cause::vanished), ERROR_PATH_NOT_FOUND,
     ": the directory is gone, or is no longer the one listed"},
    {"no_directory", found(Cause::no_directory), ERROR_PATH_NOT_FOUND,
     ": no such directory"},
    {"no_name", found(Cause::no_name), ERROR_FILE_NOT_FOUND,
     ": the path names a directory, not a file in it"},
    {"stalled", found(Cause::stalled), ERROR_WRITE_FAULT,
     ": a write made no progress"},
    {"no_memory", found(Cause::no_memory), ERROR_NOT_ENOUGH_MEMORY,
     ": out of memory"},
    // The two outcomes that are no failure.
    {"no_more", found(Cause::no_more), ERROR_NO_MORE_FILES, ""},
    {"lies_worse", found(Cause::lies_worse), ERROR_NOT_BETTER, ""},
};

// Holds no state: the last failure is kept by the layer, outside the fixture, so the test sets it
// itself through finish() before reading it.
class CauseText : public ::testing::TestWithParam<TextCase> {};

// Passes one row's status through finish() and checks the returned code, then what the layer
// recorded. For the row "locked" the code is ERROR_LOCK_VIOLATION and the recorded line is "copy
// of /d/f: another process holds a lock on the file".
TEST_P(CauseText, IsWhatTheUserIsShownAfterTheStep) {
    const TextCase &c = GetParam();
    // A known failure is planted first, with another step and path than the row's. A row that must
    // record nothing can then show that this one survived, and any other row must replace it.
    const Status earlier = found(Cause::locked);
    finish(earlier, "delete", "/d/earlier");
    // The fourth argument is the step's second path, which a copy of one file does not name here.
    // The temporary path is passed as null, not as an empty string, where the row has none.
    EXPECT_EQ(c.code, finish(c.status, "copy", "/d/f", nullptr,
                             c.temp.empty() ? nullptr : c.temp.c_str()));
    // The code was already checked above, so "none", "no_more" and "lies_worse" still prove their
    // return values; only the checks of a newly recorded failure are left out for them.
    if (c.text.empty()) {
        // Not kept: the earlier failure stays the last one.
        EXPECT_EQ(earlier, last_status());
        EXPECT_EQ(
            "delete of /d/earlier: another process holds a lock on the "
            "file",
            last_failure_line());
        return;
    }
    EXPECT_EQ(c.status, last_status());
    // Only the two leftover rows carry a temporary path. For the others this requires an empty
    // one, so a path left from another step would show up here.
    EXPECT_EQ(c.temp, last_temp());
    EXPECT_EQ("copy of /d/f" + c.text, last_failure_line());
    // The same failure is read again in pieces. Those from cause_from on, joined, must give the
    // row's text alone, with neither the step nor its path in it; this catches a wrong split that
    // the whole line above would hide.
    FailureText t;
    ASSERT_TRUE(last_failure(t));
    std::string cause;
    for (std::size_t i = t.cause_from; i < t.pieces.size(); ++i)
        cause += t.pieces[i];
    EXPECT_EQ(c.text, cause);
}

// The row's name becomes part of the test's name, so it must be unique in TEXTS and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Causes, CauseText, ::testing::ValuesIn(TEXTS),
                         [](const auto &param_info) {
                             return std::string(param_info.param.name);
                         });

// A cause added to the layer gets its text here too.
TEST(CauseTexts, EveryCauseHasItsText) {
    // A set, because several rows may share one cause, as the no_lease rows do. The count below is
    // therefore 1 for a cause with any number of rows and 0 for one with none.
    std::set<Cause> told;
    for (const TextCase &c : TEXTS) told.insert(c.status.cause);
    // Walks the numeric values from 0 to lies_worse, so the enumerators must run without gaps and
    // lies_worse must stay the last: a cause added after it would not be looked at.
    for (unsigned i = 0; i <= static_cast<unsigned>(Cause::lies_worse); ++i) {
        const auto cause = static_cast<Cause>(i);
        EXPECT_EQ(1u, told.count(cause)) << cause_name(cause);
    }
}

// The step names both its paths, each a piece of its own so that it can
// be shown escaped, and the cause follows them.
TEST(CauseTexts, FollowTheStepAndBothItsPaths) {
    const std::string from = std::string("/d/") + TEMP_NAME;
    finish(found(Cause::not_swap), "rename", from.c_str(), "/d/f");
    FailureText t;
    ASSERT_TRUE(last_failure(t));
    // The fixed words and the paths alternate: "rename of " is piece 0, the paths are pieces 1 and
    // 3, and the cause is piece 4, the index that cause_from must give.
    EXPECT_EQ((std::vector<std::string>{
                  "rename of ", from, " to ", "/d/f",
                  ": it is not a file of the rewrite under way"}),
              t.pieces);
    EXPECT_EQ(4u, t.cause_from);
}

}  // namespace
