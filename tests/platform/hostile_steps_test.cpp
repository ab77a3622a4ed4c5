// The steps of a rewrite by root while the user who owns the directory
// swaps it for a symlink to a directory outside the tree between two of
// them: every step keeps to the directory that was listed, and nothing
// outside is read, created, changed or removed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "last_failure.h"
#include "other_user.h"
#include "platform.h"
#include "scoped_temp_dir.h"
#include "test_hooks.h"
#include "texts.h"
#include "tree_builder.h"
#include "way_of_names.h"

namespace {

enum class Moment { before_descent, listed, copied, deleted };

struct StepCase {
    const char *name;
    Moment moment;
    bool exchange;
};

void PrintTo(const StepCase &c, std::ostream *os) { *os << c.name; }

const StepCase CASES[] = {
    {"before_descent", Moment::before_descent, true},
    {"listed", Moment::listed, true},
    {"copied", Moment::copied, true},
    {"deleted", Moment::deleted, true},
    {"copied_rename", Moment::copied, false},
    {"deleted_rename", Moment::deleted, false},
};

class SwapBetweenSteps : public ::testing::TestWithParam<StepCase> {
  protected:
    void SetUp() override {
        SKIP_WITHOUT_OTHER_USER();
        ASSERT_EQ(chmod(base_.path().c_str(), 0755), 0);
        make_tree(base_.path(), {"top/att/d/f", "outside/f"});
        write_file(base_ / "top/att/d/f", "the user's data");
        write_file(base_ / "outside/f", "not the user's");
        for (const char *owned : {"top/att", "top/att/d", "top/att/d/f"})
            ASSERT_EQ(chown((base_ / owned).c_str(), OTHER_UID, OTHER_GID), 0);
        swap_without_exchange = !GetParam().exchange;
        DosSetVerify(1);
    }
    void TearDown() override {
        swap_without_exchange = false;
        DosSetVerify(0);
        for (HDIR h : open_) DosFindClose(h);
    }

    // Opens a search as the tool does and reads it up to `name`.
    APIRET search_to(const std::string &pattern, ULONG attribute,
                     const std::string &name) {
        FILEFINDBUF3 buf{};
        HDIR handle = HDIR_CREATE;
        ULONG count = 1;
        APIRET rc = DosFindFirst(pattern.c_str(), &handle, attribute, &buf,
                                 sizeof buf, &count, FIL_STANDARD);
        if (rc != NO_ERROR) return rc;
        open_.push_back(handle);
        while (rc == NO_ERROR && name != buf.achName)
            rc = DosFindNext(handle, &buf, sizeof buf, &count);
        return rc;
    }

    // The other user, who owns att, puts a symlink to outside in d's place.
    void other_user_swaps() {
        const std::string d = base_ / "top/att/d";
        const std::string outside = base_ / "outside";
        OtherUser other([&](OtherUserLink &link) {
            if (rename(d.c_str(), (d + ".real").c_str()) != 0 ||
                symlink(outside.c_str(), d.c_str()) != 0) {
                link.note(std::strerror(errno));
                return 1;
            }
            return 0;
        });
        ASSERT_EQ(other.finish(), 0) << other.notes_text();
    }

    ScopedTempDir base_;
    std::vector<HDIR> open_;
    WayOfNames names_;  // the steps are those of a swap of names
};

TEST_P(SwapBetweenSteps, EveryStepKeepsToTheListedDirectory) {
    const Moment moment = GetParam().moment;
    const std::string top = base_.dir() + "top/";
    const std::string d = top + "att/d/";
    const std::string file = d + "f", temp = d + TEMP_NAME;
    const ino_t outside_inode = inode_of(base_ / "outside/f");
    const ino_t original = inode_of(base_ / "top/att/d/f");

    ASSERT_EQ(NO_ERROR, open_named_directory((top + "*.*").c_str()));
    ASSERT_EQ(NO_ERROR, search_to(top + "*.*", FILE_DIRECTORY, "att"));
    ASSERT_EQ(NO_ERROR, search_to(top + "att/*.*", FILE_DIRECTORY, "d"));
    if (moment == Moment::before_descent) {
        other_user_swaps();
        // A symlink where the listing showed a directory: passed over as a
        // directory that vanished.
        EXPECT_EQ(ERROR_PATH_NOT_FOUND, search_to(d + "*.*", FILE_NORMAL, "f"));
        EXPECT_EQ(found(Cause::vanished), last_status());
    } else {
        ASSERT_EQ(NO_ERROR, search_to(d + "*.*", FILE_NORMAL, "f"));
        if (moment == Moment::listed) other_user_swaps();
        EXPECT_EQ(NO_ERROR, DosCopy(file.c_str(), temp.c_str(), 0));
        if (moment == Moment::copied) other_user_swaps();
        EXPECT_EQ(NO_ERROR, DosDelete(file.c_str()));
        if (moment == Moment::deleted) other_user_swaps();
        EXPECT_EQ(NO_ERROR, DosMove(temp.c_str(), file.c_str()));
        // Rewritten where it is now.
        const std::string real = base_ / "top/att/d.real/f";
        EXPECT_EQ("the user's data", read_file(real));
        EXPECT_NE(original, inode_of(real));
        EXPECT_FALSE(exists(base_ / "top/att/d.real/" + TEMP_NAME));
    }
    EXPECT_EQ("not the user's", read_file(base_ / "outside/f"));
    EXPECT_EQ(outside_inode, inode_of(base_ / "outside/f"));
    EXPECT_FALSE(exists(base_ / "outside/" + TEMP_NAME));
}

INSTANTIATE_TEST_SUITE_P(Moments, SwapBetweenSteps, ::testing::ValuesIn(CASES),
                         [](const auto &p) {
                             return std::string(p.param.name);
                         });

}  // namespace
