// The user who owns a part of the tree mounts FUSE (open to others, its
// server then stopped) on a name that the run has listed, between two of
// its steps: no step enters the mount or waits on its server. A file that
// became a mount is refused as no longer the file listed or copied; a
// parked directory mounted over is gone, whether it is found again from
// its parent or through the ".." of its subdirectory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "child_on_terminal.h"
#include "last_failure.h"
#include "other_user.h"
#include "parked_directories.h"
#include "platform.h"
#include "scoped_temp_dir.h"
#include "texts.h"
#include "tree_builder.h"
#include "user_fuse.h"

namespace {

using Clock = std::chrono::steady_clock;

// A step that waits on the stopped server is let go when the server is
// killed; one that does not wait is done long before.
constexpr int KILL_SERVER_AFTER_MS = 8000;
constexpr long PROMPT_MS = KILL_SERVER_AFTER_MS / 2;

long ms_taken(const std::function<void()> &step) {
    const auto start = Clock::now();
    step();
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                              start)
            .count());
}

// The tree: home and all in it belong to the other user.
class UserMountRace : public ::testing::Test {
  protected:
    void SetUp() override {
        SKIP_WITHOUT_USER_FUSE();
        ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
        std::vector<std::string> tree = {"home/f", "home/d/x", "home/d/y",
                                         "home/d/c/w"};
        for (int i = 0; i <= DIRECTORIES_HELD; ++i) {
            others_.push_back(top_ + "o" + std::to_string(i) + "/");
            tree.push_back("o" + std::to_string(i) + "/");
        }
        make_tree(tmp_.path(), tree);
        for (const auto &[path, inode] : inodes_below(tmp_ / "home"))
            ASSERT_EQ(
                lchown((tmp_ / "home/" + path).c_str(), OTHER_UID, OTHER_GID),
                0);
        ASSERT_EQ(chown((tmp_ / "home").c_str(), OTHER_UID, OTHER_GID), 0);
    }

    // The user puts a new file of their own under the name `name` of home,
    // ready to be mounted on.
    void user_replaces(const std::string &name) {
        const std::string path = tmp_ / "home/" + name;
        OtherUser other([&](OtherUserLink &link) {
            const int fd = unlink(path.c_str()) == 0
                               ? open(path.c_str(), O_WRONLY | O_CREAT, 0644)
                               : -1;
            if (fd < 0) {
                link.note(std::strerror(errno));
                return 1;
            }
            close(fd);
            return 0;
        });
        ASSERT_EQ(other.finish(), 0) << other.notes_text();
    }

    ScopedTempDir tmp_;
    const std::string top_ = tmp_.dir();
    const std::string home_ = top_ + "home/";
    std::vector<std::string> others_;
};

// ------------------------------------------------ a file that became a mount

struct FileCase {
    const char *name;
    bool copied;   ///< the mount comes after the copy, else before it
    Status cause;  ///< why the step after it is refused
};

void PrintTo(const FileCase &c, std::ostream *os) { *os << c.name; }

const FileCase FILE_CASES[] = {
    {"ListedFileBecomesAMount", false, found(Cause::not_listed)},
    {"CopiedFileBecomesAMount", true, found(Cause::not_copied)},
};

class FileMountRace : public UserMountRace,
                      public ::testing::WithParamInterface<FileCase> {
  protected:
    void TearDown() override {
        if (search_ != HDIR_CREATE) DosFindClose(search_);
    }
    HDIR search_ = HDIR_CREATE;
};

TEST_P(FileMountRace, TheStepAfterItIsRefusedWithoutWaiting) {
    const FileCase &c = GetParam();
    const std::string file = home_ + "f", temp = home_ + TEMP_NAME;
    ASSERT_EQ(open_named_directory((top_ + "*.*").c_str()), NO_ERROR);
    FILEFINDBUF3 buf{};
    ULONG count = 1;
    ASSERT_EQ(DosFindFirst((home_ + "*.*").c_str(), &search_, FILE_NORMAL, &buf,
                           sizeof buf, &count, FIL_STANDARD),
              NO_ERROR);
    ASSERT_STREQ(buf.achName, "f");
    if (c.copied) {
        ASSERT_EQ(DosCopy(file.c_str(), temp.c_str(), 0), NO_ERROR);
    }
    user_replaces("f");
    UserFuse fuse;
    fuse.mount(tmp_ / "home/f", UserFuse::Access::others_too);
    fuse.stop_server(KILL_SERVER_AFTER_MS);

    APIRET rc = NO_ERROR;
    const long ms = ms_taken([&] {
        rc = c.copied ? DosDelete(file.c_str())
                      : DosCopy(file.c_str(), temp.c_str(), 0);
    });

    EXPECT_LT(ms, PROMPT_MS) << "the step waited on the stopped server";
    EXPECT_NE(rc, NO_ERROR);
    EXPECT_EQ(last_status(), c.cause) << last_failure_line();
    // The copy, where there was one, is removed as after any failed delete.
    if (c.copied) {
        EXPECT_EQ(DosDelete(temp.c_str()), NO_ERROR);
    }
    EXPECT_FALSE(exists(tmp_ / "home/" + TEMP_NAME));
}

INSTANTIATE_TEST_SUITE_P(Moments, FileMountRace,
                         ::testing::ValuesIn(FILE_CASES), [](const auto &p) {
                             return std::string(p.param.name);
                         });

// ------------------------------------ a parked directory that is mounted over

struct ParkedCase {
    const char *name;
    bool subdirectory_open;  ///< found again through its subdirectory's ".."
};

void PrintTo(const ParkedCase &c, std::ostream *os) { *os << c.name; }

const ParkedCase PARKED_CASES[] = {
    {"FoundAgainFromItsParent", false},
    {"FoundAgainFromItsSubdirectory", true},
};

class ParkedMountRace : public UserMountRace,
                        public ::testing::WithParamInterface<ParkedCase> {};

TEST_P(ParkedMountRace, IsGoneWithoutWaiting) {
    const std::string d = home_ + "d/";
    const ChildOutcome o = run_without_terminal([&] {
        CHILD_CHECK(hold_few_directories(top_));
        const std::vector<std::string> listed = {d, d + "c/"};
        const std::vector<HDIR> searches = open_searches(listed);
        CHILD_CHECK(searches.size() == listed.size());
        // Opened since, the others take the places of both.
        CHILD_CHECK(open_searches(others_).size() == others_.size());
        FILEFINDBUF3 buf{};
        ULONG count = 1;
        // The subdirectory is found again on its own, and is the one used
        // last when its parent is to be found.
        if (GetParam().subdirectory_open)
            CHILD_CHECK(DosFindNext(searches[1], &buf, sizeof buf, &count) ==
                        NO_ERROR);
        UserFuse fuse;
        fuse.mount(tmp_ / "home/d", UserFuse::Access::others_too);
        fuse.stop_server(KILL_SERVER_AFTER_MS);

        APIRET rc = NO_ERROR;
        const long ms = ms_taken(
            [&] { rc = DosFindNext(searches[0], &buf, sizeof buf, &count); });

        if (ms >= PROMPT_MS)
            child_check_failed(__LINE__, "the search waited on the server");
        if (rc != ERROR_NO_MORE_FILES)
            child_check_failed(__LINE__,
                               ("the search gave " + std::to_string(rc) + ", " +
                                last_failure_line())
                                   .c_str());
    });
    EXPECT_EQ(o.failures, "");
    EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0)
        << describe_status(o.status);
}

INSTANTIATE_TEST_SUITE_P(Ways, ParkedMountRace,
                         ::testing::ValuesIn(PARKED_CASES), [](const auto &p) {
                             return std::string(p.param.name);
                         });

}  // namespace
