// The directory procedure against the fake platform: what each file gets,
// each failure branch and what it leaves, and the descent. Every test also
// holds the run to the rules that do not depend on the tree (the swap
// inside a hold, a poll before each next entry, every search closed once).
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "fake_platform.h"
#include "packwalk.h"
#include "packwalk_texts.h"

namespace {

using Calls = std::vector<std::string>;
const std::string TEMP = std::string("/d/") + TEMP_NAME;

class ProcessDirectory : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_fake();
        fake().add_dir("/d");
    }
    void TearDown() override { expect_the_rules_kept(); }
};

// The calls after the first one that is `call`.
Calls calls_after(const std::string &call) {
    const Calls &all = fake().calls;
    auto it = std::find(all.begin(), all.end(), call);
    return it == all.end() ? Calls{} : Calls(it + 1, all.end());
}

TEST_F(ProcessDirectory, RewritesEachFileThroughTheTemporaryNameInByteOrder) {
    fake().add_file("/d/b", 0, "beta");
    fake().add_file("/d/a", 0, "alpha");
    EXPECT_EQ(process_directory("/d/", 0), 0);
    EXPECT_EQ(fake().output, done_lines("/d/", {"a", "b"}));
    EXPECT_EQ(fake().calls_of("copy"),
              (Calls{"copy /d/a -> " + TEMP, "copy /d/b -> " + TEMP}));
    // A copy as good as the file takes its place, as every copy did.
    EXPECT_EQ(fake().copy_options, (std::vector<ULONG>{0, 0}));
    EXPECT_EQ(fake().calls_of("move"), (Calls{"move " + TEMP + " -> /d/a",
                                              "move " + TEMP + " -> /d/b"}));
    EXPECT_EQ(fake().entries.at("/d/a").data, "alpha");
    EXPECT_EQ(fake().entries.at("/d/b").data, "beta");
    EXPECT_EQ(fake().entries.count(TEMP), 0u);
    EXPECT_STREQ(last_file, "/d/b");
}

// A file left alone gets its own line and is not touched; the run goes
// on, and last_file still names the file rewritten before it. Read-only
// comes first where both hold.
struct LeftAloneCase {
    const char *name;
    ULONG attributes;
    const char *status;
};

const LeftAloneCase LEFT_ALONE[] = {
    {"read_only", FILE_READONLY, STATUS_READONLY},
    {"marked_not_to_defragment", FILE_NODEFRAG, STATUS_NODEFRAG},
    {"both", FILE_READONLY | FILE_NODEFRAG, STATUS_READONLY},
};

void PrintTo(const LeftAloneCase &c, std::ostream *os) { *os << c.name; }

// The file left alone, and whether it is the last of its directory.
class FileLeftAlone
    : public ProcessDirectory,
      public ::testing::WithParamInterface<std::tuple<LeftAloneCase, bool>> {};

TEST_P(FileLeftAlone, IsOnlyReportedAndKeepsLastFile) {
    const auto &[c, last] = GetParam();
    fake().add_file("/d/a", 0);
    fake().add_file("/d/r", c.attributes, "left");
    if (!last) fake().add_file("/d/z", 0);
    EXPECT_EQ(process_directory("/d/", 0), 0);
    const std::string after = last ? "" : entry_line("/d/z", STATUS_DONE);
    EXPECT_EQ(fake().output, entry_line("/d/a", STATUS_DONE) +
                                 entry_line("/d/r", c.status) + after);
    EXPECT_EQ(fake().calls_of("copy /d/r"), Calls{});
    EXPECT_EQ(fake().entries.at("/d/r").data, "left");
    if (last) {
        EXPECT_STREQ(last_file, "/d/a");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Marks, FileLeftAlone,
    ::testing::Combine(::testing::ValuesIn(LEFT_ALONE), ::testing::Bool()),
    [](const auto &param_info) {
        return std::string(std::get<0>(param_info.param).name) +
               (std::get<1>(param_info.param) ? "_last" : "_before_another");
    });

struct FailureCase {
    const char *name;
    void (*inject)(FakePlatform &);
    const char *status;
    std::string failed_call;  // the step that fails
    bool file_left, temp_left;
};

const FailureCase FAILURES[] = {
    {"copy", [](FakePlatform &f) { f.fail_copy.insert("/d/a"); },
     STATUS_COPY_FAILED, "copy /d/a -> " + TEMP, true, false},
    {"delete", [](FakePlatform &f) { f.fail_delete.insert("/d/a"); },
     STATUS_DELETE_FAILED, "delete /d/a", true, false},
    // The copy bears the name, but the device failed to record it.
    {"flush", [](FakePlatform &f) { f.move_not_flushed.insert(TEMP); },
     STATUS_NOT_FLUSHED, "move " + TEMP + " -> /d/a", true, false},
    {"rename", [](FakePlatform &f) { f.fail_move.insert(TEMP); },
     STATUS_RENAME_FAILED, "move " + TEMP + " -> /d/a", false, true},
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class FirstFailedStep : public ProcessDirectory,
                        public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FirstFailedStep, StopsThePassAndLeavesWhatItSays) {
    const FailureCase &c = GetParam();
    fake().add_file("/d/a", 0, "alpha");
    fake().add_file("/d/b", 0, "beta");
    c.inject(fake());
    EXPECT_EQ(process_directory("/d/", 1), 1);
    EXPECT_EQ(fake().output, entry_line("/d/a", c.status));
    const Calls &calls = fake().calls;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), c.failed_call), 1);
    // Nothing is done after it but removing the copy (after a failed
    // delete), ending the hold and closing the search.
    for (const std::string &call : calls_after(c.failed_call))
        EXPECT_TRUE(call == "delete " + TEMP || call == "release" ||
                    call == "findclose")
            << call;
    EXPECT_EQ(fake().entries.count("/d/a"), c.file_left ? 1u : 0u);
    EXPECT_EQ(fake().entries.count(TEMP), c.temp_left ? 1u : 0u);
    EXPECT_EQ(fake().entries.at("/d/b").data, "beta");
    EXPECT_STREQ(last_file, "/d/a");
    EXPECT_EQ(escape_flag, 0);
}

INSTANTIATE_TEST_SUITE_P(Steps, FirstFailedStep, ::testing::ValuesIn(FAILURES),
                         [](const auto &param_info) {
                             return std::string(param_info.param.name);
                         });

// A copy that would lay the file out worse is removed; the file stays as it
// was, the line says so, and the run goes on: it is no failure.
TEST_F(ProcessDirectory, ACopyThatLiesWorseGoesAndTheFileStays) {
    fake().add_file("/d/a", 0, "alpha");
    fake().add_file("/d/b", 0, "beta");
    fake().copy_not_better.insert("/d/a");
    EXPECT_EQ(process_directory("/d/", 0), 0);
    EXPECT_EQ(fake().output, entry_line("/d/a", STATUS_KEPT) +
                                 entry_line("/d/b", STATUS_DONE));
    EXPECT_EQ(calls_after("copy /d/a -> " + TEMP),
              (Calls{"hold", "delete " + TEMP, "release", "poll", "findnext",
                     "copy /d/b -> " + TEMP, "hold", "delete /d/b",
                     "move " + TEMP + " -> /d/b", "release", "poll", "findnext",
                     "findclose"}));
    EXPECT_EQ(fake().entries.at("/d/a").data, "alpha");
    EXPECT_EQ(fake().entries.count(TEMP), 0u);
}

TEST_F(ProcessDirectory, LeftoverTemporaryFileStopsTheFirstCopyUntouched) {
    fake().add_file("/d/a", 0, "alpha");
    fake().add_file(TEMP, 0, "old data");
    EXPECT_EQ(process_directory("/d/", 0), 1);
    EXPECT_EQ(fake().output, entry_line("/d/a", STATUS_COPY_FAILED));
    EXPECT_EQ(fake().entries.at(TEMP).data, "old data");
}

TEST_F(ProcessDirectory, EscapeIsSeenAfterTheFileInHandAndOtherKeysAreDropped) {
    for (const char *n : {"/d/a", "/d/b", "/d/c", "/d/e"}) fake().add_file(n);
    fake().type_key('x');
    fake().type_key(0);  // an extended key, such as an arrow
    fake().type_key(27);
    EXPECT_EQ(process_directory("/d/", 1), 1);
    EXPECT_EQ(escape_flag, 1);
    EXPECT_EQ(fake().output, done_lines("/d/", {"a", "b", "c"}));
    EXPECT_EQ(fake().calls.back(), "findclose");
}

// Output that standard output could not take stops the run where Escape
// would: the file in hand is rewritten to its end, nothing after it is
// begun, and every level of the descent returns at once.
struct LostCase {
    const char *name;
    std::string printed;  // what standard output takes
    Calls copies;
};

void PrintTo(const LostCase &c, std::ostream *os) { *os << c.name; }

const std::string A_DONE = entry_line("/d/a", STATUS_DONE);
const std::string B_DONE = entry_line("/d/b", STATUS_DONE);

const LostCase LOST[] = {
    {"at_a_files_path", A_DONE, {"/d/a", "/d/b"}},
    {"at_a_files_status_word", A_DONE + "/d/b ... ", {"/d/a", "/d/b"}},
    {"in_a_subdirectory",
     A_DONE + B_DONE + "/d/s/f",
     {"/d/a", "/d/b", "/d/s/f"}},
};

class LostOutputInTheDescent : public ProcessDirectory,
                               public ::testing::WithParamInterface<LostCase> {
};

TEST_P(LostOutputInTheDescent, StopsAfterTheFileInHand) {
    const LostCase &c = GetParam();
    for (const char *f : {"/d/a", "/d/b", "/d/s/f", "/d/t/f"})
        fake().add_file(f);
    fake().add_dir("/d/s");
    fake().add_dir("/d/t");
    fake().output_room = c.printed.size();
    EXPECT_EQ(process_directory("/d/", 1), 1);
    EXPECT_EQ(output_flag, 1);
    EXPECT_EQ(escape_flag, 0);
    Calls copies;
    for (const std::string &call : fake().calls_of("copy "))
        copies.push_back(call.substr(5, call.find(" -> ") - 5));
    EXPECT_EQ(copies, c.copies);
    EXPECT_TRUE(fake().calls_of("findfirst /d/t/").empty());
    // The file in hand got its whole line, though it was lost.
    EXPECT_EQ(fake().output.back(), '\n');
}

INSTANTIATE_TEST_SUITE_P(Places, LostOutputInTheDescent,
                         ::testing::ValuesIn(LOST), [](const auto &param_info) {
                             return std::string(param_info.param.name);
                         });

TEST_F(ProcessDirectory, NothingToDoIsNoFailure) {
    fake().add_file("/d/.hidden", FILE_HIDDEN);
    fake().add_file("/d/link", FILE_SYSTEM);
    fake().add_dir("/d/empty");
    EXPECT_EQ(process_directory("/d/", 1), 0);
    EXPECT_EQ(process_directory("/missing/", 1), 0);
    EXPECT_EQ(fake().output, "");
    EXPECT_TRUE(fake().calls_of("copy").empty());
}

// The directories searched, each once, in the order of their first search.
Calls directories_searched() {
    Calls out;
    const std::string first = "findfirst ", all = "*.*";
    for (const std::string &c : fake().calls_of(first)) {
        std::string dir = c.substr(first.size());
        if (dir.size() >= all.size() &&
            dir.compare(dir.size() - all.size(), all.size(), all) == 0)
            dir.resize(dir.size() - all.size());
        if (std::find(out.begin(), out.end(), dir) == out.end())
            out.push_back(dir);
    }
    return out;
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
    // A directory's own files, then each subdirectory whole.
    EXPECT_EQ(fake().output, done_lines("/d/", {"f", "a/f", "b/f", "b/x/f"}));
    // Read-only, archived, dot and mounted directories are never entered.
    EXPECT_EQ(directories_searched(),
              (Calls{"/d/", "/d/a/", "/d/b/", "/d/b/x/"}));
}

// A directory that has vanished, or turned into something else, since it
// was listed is passed over; any other failure of a listing, at its start
// or in its midst, leaves entries unseen and stops the run, naming the
// directory.
struct ListingCase {
    const char *name;
    bool at_start;
    APIRET rc;
    bool stops;
};

void PrintTo(const ListingCase &c, std::ostream *os) { *os << c.name; }

const ListingCase LISTINGS[] = {
    {"vanished", true, ERROR_PATH_NOT_FOUND, false},
    {"empty", true, ERROR_NO_MORE_FILES, false},
    {"unreadable", true, ERROR_ACCESS_DENIED, true},
    {"out_of_memory", true, ERROR_NOT_ENOUGH_MEMORY, true},
    {"fails_midway", false, ERROR_ACCESS_DENIED, true},
};

class ListingThatFails : public ProcessDirectory,
                         public ::testing::WithParamInterface<ListingCase> {};

TEST_P(ListingThatFails, StopsTheRunNamingTheDirectory) {
    const ListingCase &c = GetParam();
    fake().add_dir("/d/a");
    fake().add_file("/d/a/f");
    fake().add_file("/d/a/g");
    fake().add_dir("/d/b");
    fake().add_file("/d/b/f");
    (c.at_start ? fake().fail_search : fake().fail_next)["/d/a"] = c.rc;
    EXPECT_EQ(process_directory("/d/", 1), c.stops ? 1 : 0);
    const std::string seen =
        c.at_start ? "" : entry_line("/d/a/f", STATUS_DONE);
    if (c.stops) {
        EXPECT_EQ(fake().output,
                  seen + entry_line("/d/a/", STATUS_CANNOT_READ));
        EXPECT_STREQ(unread_directory, "/d/a/");
        EXPECT_TRUE(fake().calls_of("copy /d/b").empty());
    } else {
        EXPECT_EQ(fake().output, entry_line("/d/b/f", STATUS_DONE));
        EXPECT_STREQ(unread_directory, "");
    }
    EXPECT_EQ(escape_flag, 0);
}

INSTANTIATE_TEST_SUITE_P(Failures, ListingThatFails,
                         ::testing::ValuesIn(LISTINGS),
                         [](const auto &param_info) {
                             return std::string(param_info.param.name);
                         });

TEST_F(ProcessDirectory, WithoutTheSwitchSubdirectoriesAreLeftAlone) {
    fake().add_file("/d/f");
    fake().add_dir("/d/s");
    fake().add_file("/d/s/f");
    EXPECT_EQ(process_directory("/d/", 0), 0);
    EXPECT_EQ(fake().output, entry_line("/d/f", STATUS_DONE));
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
    const std::string copy =
        "copy /d/a/b/f -> /d/a/b/" + std::string(TEMP_NAME);
    EXPECT_EQ(fake().calls_of("copy"), Calls{copy});
    // On the way up every level only closes its search: the file pass of
    // /d/a/b and the subdirectory passes of /d/a and /d.
    EXPECT_EQ(calls_after(copy),
              (Calls{"findclose", "findclose", "findclose"}));
}

TEST_F(ProcessDirectory, ArgumentWithoutTrailingSlashSearchesTheParent) {
    fake().add_file("/d/abc", 0);
    fake().add_file("/d/xyz", 0);
    EXPECT_EQ(process_directory("/d/ab", 0), 1);
    EXPECT_EQ(fake().output, entry_line("/d/ababc", STATUS_COPY_FAILED));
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
    EXPECT_EQ(fake().output,
              entry_line(dir_path + room, STATUS_DONE) +
                  entry_line(dir_path + too_long, STATUS_TOO_LONG))
        << "(output abridged)";
    EXPECT_EQ(fake().calls_of("copy"),
              Calls{"copy " + dir_path + room + " -> " + dir_path + TEMP_NAME});
}

TEST_F(ProcessDirectory, DirectoryWithoutRoomForItsTemporaryPathIsNotEntered) {
    std::string parent = long_directory(CCHMAXPATH - 220);
    // parent + "/" + name + "/" fits, but not with the temporary name.
    const std::string name(CCHMAXPATH - 1 - parent.size() - 2 - 5, 's');
    const std::string sub = parent + "/" + name;
    fake().add_dir(sub);
    fake().add_file(sub + "/f");
    EXPECT_EQ(process_directory("/d/", 1), 0);
    EXPECT_EQ(fake().output, entry_line(sub + "/", STATUS_TOO_LONG));
    EXPECT_TRUE(fake().calls_of("copy").empty());
}

}  // namespace
