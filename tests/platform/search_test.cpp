// Searches on the real file system: order, matching, failures, several
// searches at once, and a directory that changes under a search.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform.h"
#include "scoped_temp_dir.h"
#include "search_listing.h"

namespace {

using Names = std::vector<std::string>;

struct OpenResult {
    APIRET rc;
    HDIR handle;
    ULONG count;
    FILEFINDBUF3 buf;
};

OpenResult find_first(const std::string &pattern, ULONG attribute,
                      ULONG size = sizeof(FILEFINDBUF3)) {
    OpenResult r{};
    r.handle = HDIR_CREATE;
    r.count = 1;
    r.rc = DosFindFirst(pattern.c_str(), &r.handle, attribute, &r.buf, size,
                        &r.count, FIL_STANDARD);
    return r;
}

// Returns the next name, or one fixed marker for any failure: the end of the names and a closed
// handle look the same here. `attributes` is written only on success.
std::string find_next(HDIR handle, ULONG *attributes = nullptr) {
    FILEFINDBUF3 buf{};
    ULONG count = 1;
    if (DosFindNext(handle, &buf, sizeof buf, &count) != NO_ERROR)
        return "<none>";
    if (attributes != nullptr) *attributes = buf.attrFile;
    return buf.achName;
}

TEST(Search, HandsOutDotsFirstThenNamesInByteOrder) {
    ScopedTempDir tmp;
    // A subdirectory, so that ".." is on the same file system for sure.
    ASSERT_EQ(mkdir((tmp / "d").c_str(), 0755), 0);
    // Created out of order, so that the order in the result has to come from the search.
    for (const char *name : {"b", "a", "B", "_x", "-z", "!a", "caf\xc3\xa9",
                             "\xc3\xa9t\xc3\xa9", "~t", "a b", "a.b", "aa"})
        write_file(tmp / "d/" + name, "");
    // Bytes compare as unsigned: 0xc3 comes after "~" (0x7e), where a signed comparison would put
    // it first. Likewise "a b" (0x20), "a.b" (0x2e) and "aa" (0x61) follow from their second byte,
    // and "B" comes before "a".
    EXPECT_EQ(listed_names(tmp / "d/*.*", FILE_DIRECTORY),
              (Names{".", "..", "!a", "-z", "B", "_x", "a", "a b", "a.b", "aa",
                     "b", "caf\xc3\xa9", "~t", "\xc3\xa9t\xc3\xa9"}));
}

struct MatchCase {
    const char *pattern;
    Names expected;
};

// The part of the pattern after its last "/" picks the names, as
// name_pattern_test tells in full; here only that it reaches the search.
TEST(Search, MatchesNamesAgainstThePattern) {
    ScopedTempDir tmp;
    for (const char *name : {"abc", "abc.txt", "abcd.e.f", "xabc", "ab", "a.b",
                             "x.", "README", "ABC"})
        write_file(tmp / name, "");
    const MatchCase cases[] = {
        {"*.*",
         {"ABC", "README", "a.b", "ab", "abc", "abc.txt", "abcd.e.f", "x.",
          "xabc"}},
        {"abc.*", {"abc", "abc.txt"}},
        {"?b*", {"ab", "abc", "abc.txt", "abcd.e.f"}},
        {"nothing*", {}},
    };
    for (const MatchCase &c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(listed_names(tmp / c.pattern, FILE_NORMAL), c.expected);
    }
}

TEST(Search, PatternWithoutSlashSearchesTheCurrentDirectory) {
    ScopedTempDir tmp;
    write_file(tmp / "here", "");
    // The current directory belongs to the whole process, so it is saved here and restored before
    // any result is checked. A failed check in between would leave later tests in the wrong place.
    char saved[PATH_MAX];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(tmp.path().c_str()), 0);
    const Names names = listed_names("*.*", FILE_NORMAL);
    // Has to run before the way back: this pattern too is resolved against the current directory.
    const APIRET checked = open_named_directory("*.*");
    ASSERT_EQ(chdir(saved), 0);
    EXPECT_EQ(names, Names{"here"});
    EXPECT_EQ(checked, NO_ERROR);
}

TEST(Search, FillsSizeAllocationAndNameLength) {
    ScopedTempDir tmp;
    const std::string long_name(255, 'n');
    write_file(tmp / long_name, std::string(1000, 'x'));
    OpenResult r = find_first(tmp / "*.*", FILE_NORMAL);
    ASSERT_EQ(r.rc, NO_ERROR);
    struct stat st {};
    ASSERT_EQ(lstat((tmp / long_name).c_str(), &st), 0);
    EXPECT_EQ(r.count, 1u);
    EXPECT_EQ(r.buf.achName, long_name);
    EXPECT_EQ(r.buf.cchName, 255);
    EXPECT_EQ(r.buf.cbFile, 1000u);
    EXPECT_EQ(r.buf.cbFileAlloc,
              static_cast<std::uint64_t>(st.st_blocks) * 512);
    EXPECT_EQ(r.buf.oNextEntryOffset, 0u);
    EXPECT_EQ(DosFindClose(r.handle), NO_ERROR);
}

// A search that fails to open takes no handle: the next one that opens
// gets the handle that the last closed search had.
TEST(Search, FailedOpenLeavesNoSearchOpen) {
    ScopedTempDir tmp;
    write_file(tmp / "file", "");
    ASSERT_EQ(mkdir((tmp / "empty").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tmp / "locked").c_str(), 0300), 0);
    struct FailureCase {
        std::string pattern;
        ULONG size;
        APIRET rc;
        bool directory_readable;
    };
    std::vector<FailureCase> cases = {
        {tmp / "missing/*.*", sizeof(FILEFINDBUF3), ERROR_PATH_NOT_FOUND,
         false},
        {tmp / "file/*.*", sizeof(FILEFINDBUF3), ERROR_PATH_NOT_FOUND, false},
        {tmp / "nothing*", sizeof(FILEFINDBUF3), ERROR_NO_MORE_FILES, true},
        {tmp / "empty/*.*", sizeof(FILEFINDBUF3), ERROR_NO_MORE_FILES, true},
        {tmp / "*.*", sizeof(FILEFINDBUF3) - 1, ERROR_BUFFER_OVERFLOW, true},
    };
    // Root reads every directory.
    if (geteuid() != 0)
        cases.push_back({tmp / "locked/*.*", sizeof(FILEFINDBUF3),
                         ERROR_ACCESS_DENIED, false});

    OpenResult before = find_first(tmp / "*.*", FILE_NORMAL);
    ASSERT_EQ(before.rc, NO_ERROR);
    ASSERT_EQ(DosFindClose(before.handle), NO_ERROR);
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.pattern);
        OpenResult r = find_first(c.pattern, FILE_NORMAL, c.size);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.count, 0u);
        EXPECT_EQ(r.handle, HDIR_CREATE);
        EXPECT_EQ(DosFindClose(before.handle), ERROR_INVALID_HANDLE);
        EXPECT_EQ(open_named_directory(c.pattern.c_str()) == NO_ERROR,
                  c.directory_readable);
    }
    OpenResult after = find_first(tmp / "*.*", FILE_NORMAL);
    ASSERT_EQ(after.rc, NO_ERROR);
    EXPECT_EQ(after.handle, before.handle);
    EXPECT_EQ(DosFindClose(after.handle), NO_ERROR);
}

TEST(Search, SeveralSearchesRunSideBySide) {
    ScopedTempDir tmp;
    ASSERT_EQ(mkdir((tmp / "a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tmp / "b").c_str(), 0755), 0);
    for (const char *name : {"a/1", "a/2", "a/3", "b/1", "b/2"})
        write_file(tmp / name, "");
    OpenResult a = find_first(tmp / "a/*.*", FILE_NORMAL);
    OpenResult b = find_first(tmp / "b/*.*", FILE_NORMAL);
    ASSERT_EQ(a.rc, NO_ERROR);
    ASSERT_EQ(b.rc, NO_ERROR);
    EXPECT_NE(a.handle, b.handle);
    EXPECT_NE(a.handle, HDIR_CREATE);
    EXPECT_NE(b.handle, HDIR_CREATE);
    EXPECT_STREQ(a.buf.achName, "1");
    EXPECT_STREQ(b.buf.achName, "1");
    EXPECT_EQ(find_next(a.handle), "2");
    EXPECT_EQ(find_next(b.handle), "2");
    EXPECT_EQ(DosFindClose(b.handle), NO_ERROR);
    EXPECT_EQ(find_next(b.handle), "<none>");
    EXPECT_EQ(find_next(a.handle), "3");
    EXPECT_EQ(find_next(a.handle), "<none>");
    EXPECT_EQ(find_next(a.handle), "<none>");
    EXPECT_EQ(DosFindClose(a.handle), NO_ERROR);
    EXPECT_EQ(DosFindClose(a.handle), ERROR_INVALID_HANDLE);
}

// One search per level of a deep descent: far more than a process may
// hold descriptors.
TEST(Search, OpenSearchesHoldNoDescriptor) {
    ScopedTempDir tmp;
    write_file(tmp / "1", "");
    write_file(tmp / "2", "");
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = 32;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<HDIR> handles;
    for (int i = 0; i < 2100; ++i) {
        OpenResult r = find_first(tmp / "*.*", FILE_NORMAL);
        if (r.rc != NO_ERROR) break;
        handles.push_back(r.handle);
    }
    std::size_t seconds = 0;
    for (HDIR h : handles) seconds += find_next(h) == "2" ? 1 : 0;
    std::size_t closed = 0;
    for (HDIR h : handles) closed += DosFindClose(h) == NO_ERROR ? 1 : 0;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(handles.size(), 2100u);
    EXPECT_EQ(seconds, handles.size());
    EXPECT_EQ(closed, handles.size());
}

// Names come from the snapshot, but whether and how each is handed out is
// decided when its turn comes.
TEST(Search, LooksAtEachEntryWhenItsTurnComes) {
    ScopedTempDir tmp;
    for (const char *name : {"a", "b", "c", "d", "e"})
        write_file(tmp / name, "");
    OpenResult r = find_first(tmp / "*.*", FILE_NORMAL);
    ASSERT_EQ(r.rc, NO_ERROR);
    EXPECT_STREQ(r.buf.achName, "a");
    ASSERT_EQ(unlink((tmp / "b").c_str()), 0);
    ASSERT_EQ(chmod((tmp / "c").c_str(), 0444), 0);
    ASSERT_EQ(rename((tmp / "d").c_str(), (tmp / ".d").c_str()), 0);
    write_file(tmp / "0", "");
    ULONG attributes = 0xffff;
    EXPECT_EQ(find_next(r.handle, &attributes), "c");
    EXPECT_EQ(attributes, FILE_READONLY);
    EXPECT_EQ(find_next(r.handle), "e");
    EXPECT_EQ(find_next(r.handle), "<none>");
    EXPECT_EQ(DosFindClose(r.handle), NO_ERROR);
}

// The search holds the directory it read, not its path: one moved away
// is read on where it is, and whatever is put under its old path is not
// handed out in its place.
TEST(Search, DirectoryMovedUnderASearchIsReadWhereItIs) {
    ScopedTempDir tmp;
    ASSERT_EQ(mkdir((tmp / "d").c_str(), 0755), 0);
    write_file(tmp / "d/1", "");
    write_file(tmp / "d/2", "listed");
    OpenResult r = find_first(tmp / "d/*.*", FILE_NORMAL);
    ASSERT_EQ(r.rc, NO_ERROR);
    ASSERT_EQ(rename((tmp / "d").c_str(), (tmp / "old").c_str()), 0);
    ASSERT_EQ(mkdir((tmp / "d").c_str(), 0755), 0);
    write_file(tmp / "d/2", "put in its place");
    FILEFINDBUF3 buf{};
    ULONG count = 1;
    ASSERT_EQ(DosFindNext(r.handle, &buf, sizeof buf, &count), NO_ERROR);
    EXPECT_STREQ(buf.achName, "2");
    const std::uint64_t size = buf.cbFile;  // a packed field: copied first
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(find_next(r.handle), "<none>");
    EXPECT_EQ(DosFindClose(r.handle), NO_ERROR);
}

// A directory removed after the run found it (its files' pass done, its
// subdirectories' to come) is gone, as one removed before: the kernel
// refuses to read a removed directory (ENOENT), which had stopped the run
// as a directory that could not be read.
TEST(Search, DirectoryRemovedWhileTheRunHoldsItIsGone) {
    ScopedTempDir tmp;
    ASSERT_EQ(mkdir((tmp / "d").c_str(), 0755), 0);
    write_file(tmp / "d/1", "");
    OpenResult files = find_first(tmp / "d/*.*", FILE_NORMAL);
    ASSERT_EQ(files.rc, NO_ERROR);
    ASSERT_EQ(DosFindClose(files.handle), NO_ERROR);
    ASSERT_EQ(unlink((tmp / "d/1").c_str()), 0);
    ASSERT_EQ(rmdir((tmp / "d").c_str()), 0);
    const OpenResult directories = find_first(tmp / "d/*.*", FILE_DIRECTORY);
    EXPECT_EQ(directories.rc, ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(directories.count, 0u);
}

}  // namespace
