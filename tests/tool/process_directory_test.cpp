// The directory procedure against the fake platform: the order of the
// calls, each failure branch and what it leaves, and the descent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_platform.h"
#include "packwalk.h"

namespace {

using Calls = std::vector<std::string>;
const std::string TEMP = "/d/~~~~~~~~.$$$";

class ProcessDirectory : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_fake();
        fake().add_dir("/d");
    }
};

TEST_F(ProcessDirectory, RewritesEachFileByCopyDeleteRenameThenPolls) {
    fake().add_file("/d/a", 0, "alpha");
    fake().add_file("/d/b", 0, "beta");
    EXPECT_EQ(process_directory("/d/", 0), 0);
    EXPECT_EQ(fake().calls,
              (Calls{"findfirst /d/*.*", "copy /d/a -> " + TEMP, "hold",
                     "delete /d/a", "move " + TEMP + " -> /d/a", "release",
                     "poll", "findnext", "copy /d/b -> " + TEMP, "hold",
                     "delete /d/b", "move " + TEMP + " -> /d/b", "release",
                     "poll", "findnext", "findclose"}));
    EXPECT_EQ(fake().output, "/d/a ... Done\n/d/b ... Done\n");
    EXPECT_EQ(fake().entries.at("/d/a").data, "alpha");
    EXPECT_EQ(fake().entries.count(TEMP), 0u);
    EXPECT_STREQ(last_file, "/d/b");
}

TEST_F(ProcessDirectory, ReadOnlyFileIsOnlyReportedAndKeepsLastFile) {
    fake().add_file("/d/a", 0);
    fake().add_file("/d/r", FILE_READONLY);
    EXPECT_EQ(process_directory("/d/", 0), 0);
    EXPECT_EQ(fake().output, "/d/a ... Done\n/d/r ... READONLY\n");
    EXPECT_EQ(fake().calls_of("copy").size(), 1u);
    EXPECT_EQ(fake().calls_of("poll").size(), 2u);
    EXPECT_STREQ(last_file, "/d/a");
}

struct FailureCase {
    const char *name;
    void (*inject)(FakePlatform &);
    const char *status;
    Calls after_copy;  // calls from the copy of /d/a to the end
    bool file_left, temp_left;
};

const FailureCase failures[] = {
    {"copy",
     [](FakePlatform &f) { f.fail_copy.insert("/d/a"); },
     "Copy Failed, Reason Unknown",
     {"copy /d/a -> " + TEMP, "findclose"},
     true,
     false},
    {"delete",
     [](FakePlatform &f) { f.fail_delete.insert("/d/a"); },
     "Delete Failed, Reason Unknown",
     {"copy /d/a -> " + TEMP, "hold", "delete /d/a", "delete " + TEMP,
      "release", "findclose"},
     true,
     false},
    {"rename",
     [](FakePlatform &f) { f.fail_move.insert(TEMP); },
     "Rename Failed, check file '~~~~~~~~.$$$' for orginal data",
     {"copy /d/a -> " + TEMP, "hold", "delete /d/a",
      "move " + TEMP + " -> /d/a", "release", "findclose"},
     false,
     true},
};

TEST_F(ProcessDirectory, FirstFailedStepStopsThePassAndLeavesWhatItSays) {
    for (const auto &c : failures) {
        SCOPED_TRACE(c.name);
        SetUp();
        fake().add_file("/d/a", 0, "alpha");
        fake().add_file("/d/b", 0, "beta");
        c.inject(fake());
        EXPECT_EQ(process_directory("/d/", 1), 1);
        EXPECT_EQ(fake().output, std::string("/d/a ... ") + c.status + "\n");
        Calls tail(fake().calls.begin() + 1, fake().calls.end());
        EXPECT_EQ(tail, c.after_copy);
        EXPECT_EQ(fake().entries.count("/d/a"), c.file_left ? 1u : 0u);
        EXPECT_EQ(fake().entries.count(TEMP), c.temp_left ? 1u : 0u);
        EXPECT_EQ(fake().entries.at("/d/b").data, "beta");
        EXPECT_STREQ(last_file, "/d/a");
        EXPECT_EQ(escape_flag, 0);
    }
}

TEST_F(ProcessDirectory, LeftoverTemporaryFileStopsTheFirstCopyUntouched) {
    fake().add_file("/d/a", 0, "alpha");
    fake().add_file(TEMP, 0, "old data");
    EXPECT_EQ(process_directory("/d/", 0), 1);
    EXPECT_EQ(fake().output, "/d/a ... Copy Failed, Reason Unknown\n");
    EXPECT_EQ(fake().entries.at(TEMP).data, "old data");
}

TEST_F(ProcessDirectory, EscapeIsSeenAfterTheFileInHandAndOtherKeysAreDropped) {
    for (const char *n : {"/d/a", "/d/b", "/d/c", "/d/e"}) fake().add_file(n);
    fake().type_key('x');
    fake().type_key(0);  // an extended key, such as an arrow
    fake().type_key(27);
    EXPECT_EQ(process_directory("/d/", 1), 1);
    EXPECT_EQ(escape_flag, 1);
    EXPECT_EQ(fake().output, "/d/a ... Done\n/d/b ... Done\n/d/c ... Done\n");
    EXPECT_EQ(fake().calls.back(), "findclose");
}

TEST_F(ProcessDirectory, NothingToDoIsNoFailure) {
    fake().add_file("/d/.hidden", FILE_HIDDEN);
    fake().add_file("/d/link", FILE_SYSTEM);
    fake().add_dir("/d/empty");
    EXPECT_EQ(process_directory("/d/", 1), 0);
    EXPECT_EQ(process_directory("/missing/", 1), 0);
    EXPECT_EQ(fake().output, "");
    EXPECT_TRUE(fake().calls_of("copy").empty());
}

TEST_F(ProcessDirectory, DescendsDepthFirstIntoPlainSubdirectoriesOnly) {
    fake().add_file("/d/f");
    fake().add_dir("/d/b");
    fake().add_file("/d/b/f");
    fake().add_dir("/d/b/x");
    fake().add_file("/d/b/x/f");
    fake().add_dir("/d/a");
    fake().add_file("/d/a/f");
    fake().add_dir("/d/ro", FILE_DIRECTORY | FILE_READONLY);
    fake().add_file("/d/ro/f");
    fake().add_dir("/d/arch", FILE_DIRECTORY | FILE_ARCHIVED);
    fake().add_file("/d/arch/f");
    fake().add_dir("/d/.dot", FILE_DIRECTORY | FILE_HIDDEN);
    fake().add_file("/d/.dot/f");
    fake().add_dir("/d/mnt", FILE_DIRECTORY | FILE_SYSTEM);
    fake().add_file("/d/mnt/f");
    EXPECT_EQ(process_directory("/d/", 1), 0);
    EXPECT_EQ(fake().output,
              "/d/f ... Done\n/d/a/f ... Done\n/d/b/f ... Done\n"
              "/d/b/x/f ... Done\n");
    // Every entry of a subdirectory search gets a poll: in /d ".", "..",
    // a, arch, b, f, ro; in /d/a ".", "..", f; and so on.
    EXPECT_EQ(
        fake().calls_of("findfirst"),
        (Calls{"findfirst /d/*.*", "findfirst /d/*.*", "findfirst /d/a/*.*",
               "findfirst /d/a/*.*", "findfirst /d/b/*.*", "findfirst /d/b/*.*",
               "findfirst /d/b/x/*.*", "findfirst /d/b/x/*.*"}));
    EXPECT_EQ(fake().calls_of("findclose").size(), 8u);
    EXPECT_EQ(fake().calls_of("poll").size(),
              4u /* files */ + 7u /* /d */ + 3u /* /d/a */ + 4u /* /d/b */ +
                  3u /* /d/b/x */);
}

// A directory that has vanished, or turned into something else, since it
// was listed is passed over; any other failure of a listing, at its start
// or in its midst, leaves entries unseen and stops the run, naming the
// directory.
TEST_F(ProcessDirectory, ListingThatFailsStopsTheRunNamingTheDirectory) {
    struct listing_case {
        const char *what;
        bool at_start;
        APIRET rc;
        bool stops;
    };
    const listing_case cases[] = {
        {"vanished", true, ERROR_PATH_NOT_FOUND, false},
        {"empty", true, ERROR_NO_MORE_FILES, false},
        {"unreadable", true, ERROR_ACCESS_DENIED, true},
        {"out of memory", true, ERROR_NOT_ENOUGH_MEMORY, true},
        {"fails midway", false, ERROR_ACCESS_DENIED, true},
    };
    for (const listing_case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        fake().add_dir("/d/a");
        fake().add_file("/d/a/f");
        fake().add_file("/d/a/g");
        fake().add_dir("/d/b");
        fake().add_file("/d/b/f");
        (c.at_start ? fake().fail_search : fake().fail_next)["/d/a"] = c.rc;
        EXPECT_EQ(process_directory("/d/", 1), c.stops ? 1 : 0);
        const std::string seen = c.at_start ? "" : "/d/a/f ... Done\n";
        if (c.stops) {
            EXPECT_EQ(fake().output,
                      seen + "/d/a/ ... Cannot Read Directory\n");
            EXPECT_STREQ(unread_directory, "/d/a/");
            EXPECT_TRUE(fake().calls_of("copy /d/b").empty());
        } else {
            EXPECT_EQ(fake().output, "/d/b/f ... Done\n");
            EXPECT_STREQ(unread_directory, "");
        }
        EXPECT_EQ(open_searches(), 0u);
        EXPECT_EQ(escape_flag, 0);
    }
}

TEST_F(ProcessDirectory, WithoutTheSwitchSubdirectoriesAreLeftAlone) {
    fake().add_file("/d/f");
    fake().add_dir("/d/s");
    fake().add_file("/d/s/f");
    EXPECT_EQ(process_directory("/d/", 0), 0);
    EXPECT_EQ(fake().output, "/d/f ... Done\n");
}

TEST_F(ProcessDirectory, StopDeepDownReturnsThroughEveryLevelAtOnce) {
    fake().add_dir("/d/a");
    fake().add_dir("/d/a/b");
    fake().add_file("/d/a/b/f");
    fake().add_dir("/d/z");
    fake().add_file("/d/z/f");
    fake().fail_copy.insert("/d/a/b/f");
    EXPECT_EQ(process_directory("/d/", 1), 1);
    EXPECT_STREQ(last_file, "/d/a/b/f");
    EXPECT_EQ(fake().calls_of("copy").size(), 1u);
    // The three searches open at the failure (the file pass of /d/a/b and
    // the subdirectory passes of /d/a and /d) are closed on the way up.
    EXPECT_EQ(fake().calls_of("findclose").size(), 3u);
}

TEST_F(ProcessDirectory, ArgumentWithoutTrailingSlashSearchesTheParent) {
    fake().add_file("/d/abc", 0);
    fake().add_file("/d/xyz", 0);
    EXPECT_EQ(process_directory("/d/ab", 0), 1);
    EXPECT_EQ(fake().output, "/d/ababc ... Copy Failed, Reason Unknown\n");
}

// Builds /d/ccc.../ccc... of components of 200 characters, at least
// `length` characters long, in the fake.
std::string long_directory(std::size_t length) {
    std::string dir = "/d";
    while (dir.size() < length) {
        dir += "/" + std::string(200, 'c');
        fake().add_dir(dir);
    }
    return dir;
}

TEST_F(ProcessDirectory, PathsThatWouldNotFitAreNamedAndPassedOver) {
    // Room for the pattern and the temporary path, not for a long name.
    const std::string dir = long_directory(CCHMAXPATH - 200);
    const std::string dir_path = dir + "/";
    const std::string room(CCHMAXPATH - 1 - dir_path.size(), 'f');
    const std::string too_long = room + "g";  // one byte past the limit
    fake().add_file(dir + "/" + room);
    fake().add_file(dir + "/" + too_long);
    EXPECT_EQ(process_directory((dir_path).c_str(), 0), 0);
    const std::string &out = fake().output;
    EXPECT_EQ(out, dir_path + room + " ... Done\n" + dir_path + too_long +
                       " ... Path Too Long, Passed Over\n")
        << "(output abridged)";
    EXPECT_EQ(fake().calls_of("copy").size(), 1u);
}

TEST_F(ProcessDirectory, DirectoryWithoutRoomForItsTemporaryPathIsNotEntered) {
    std::string parent = long_directory(CCHMAXPATH - 220);
    // parent + "/" + name + "/" fits, but not with the temporary name.
    const std::string name(CCHMAXPATH - 1 - parent.size() - 2 - 5, 's');
    const std::string sub = parent + "/" + name;
    fake().add_dir(sub);
    fake().add_file(sub + "/f");
    EXPECT_EQ(process_directory("/d/", 1), 0);
    EXPECT_EQ(fake().output, sub + "/ ... Path Too Long, Passed Over\n");
    EXPECT_TRUE(fake().calls_of("copy").empty());
}

}  // namespace
