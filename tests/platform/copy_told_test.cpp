// What the user is told of a copy that does not go ahead is the same by
// every way of swapping it in: a file left under the temporary name by an
// earlier run is named as such, and a run ended by a signal between the
// copy and the swap says that the file in hand was left as it was. Where
// the file keeps its inode, the copy has no name at all: only the name is
// looked at, and the signal has nothing to remove.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <tuple>

#include "fatal_signals.h"
#include "file_snapshot.h"
#include "last_failure.h"
#include "packwalk.h"
#include "platform.h"
#include "scoped_mounts.h"
#include "scoped_temp_dir.h"
#include "test_hooks.h"
#include "texts.h"

namespace {

constexpr off_t MIB = 1 << 20;

const LoopImage IMAGES[] = {
    {"ext4", "ext4", 64 * MIB, {"mkfs.ext4", "-q", "-F"}},
    {"xfs", "xfs", 320 * MIB, {"mkfs.xfs", "-q", "-f"}},
    {"btrfs", "btrfs", 192 * MIB, {"mkfs.btrfs", "-q", "-f"}},
};

class CopyTold : public ::testing::TestWithParam<std::tuple<LoopImage, bool>> {
  protected:
    void SetUp() override {
        const auto &[image, by_names] = GetParam();
        root_ = mounts_.on_loop(image);
        if (root_.empty()) GTEST_SKIP() << mounts_.why_not();
        inode_swap_off = by_names;
        path_ = root_ + "/file";
        temp_ = root_ + "/" + TEMP_NAME;
        write_file(path_, std::string(3 * MIB, 'x'));
    }
    void TearDown() override { inode_swap_off = false; }

    ScopedMounts mounts_;
    std::string root_, path_, temp_;
};

TEST_P(CopyTold, ALeftoverIsNamedAndLeftAlone) {
    write_file(temp_, "was here before", 0640);
    const FileSnapshot before = snapshot_file(temp_);
    EXPECT_EQ(ERROR_FILE_EXISTS, DosCopy(path_.c_str(), temp_.c_str(), 0));
    EXPECT_EQ(found(Cause::leftover), last_status());
    EXPECT_EQ(temp_, last_temp());
    const FileSnapshot after = snapshot_file(temp_);
    EXPECT_EQ("", difference_beyond_place(before, after));
    EXPECT_EQ(before.inode, after.inode);
}

TEST_P(CopyTold, ASignalBeforeTheSwapSaysTheFileWasLeftAsItWas) {
    const FileSnapshot before = snapshot_file(path_);
    const std::string errors = root_ + "/errors";
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (std::freopen(errors.c_str(), "w", stderr) == nullptr) _exit(2);
        if (DosCopy(path_.c_str(), temp_.c_str(), 0) != NO_ERROR) _exit(3);
        kill(getpid(), SIGTERM);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
        << "the child " << (WIFEXITED(status) ? "exited with " : "ended by ")
        << (WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    EXPECT_EQ(STOPPED_DURING_COPY, read_file(errors));
    EXPECT_FALSE(exists(temp_));
    const FileSnapshot after = snapshot_file(path_);
    EXPECT_EQ("", difference_beyond_place(before, after));
    EXPECT_EQ(before.inode, after.inode);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, CopyTold,
    ::testing::Combine(::testing::ValuesIn(IMAGES), ::testing::Bool()),
    [](const auto &param_info) {
        return std::string(std::get<0>(param_info.param).name) +
               (std::get<1>(param_info.param) ? "_by_names" : "_in_place");
    });

}  // namespace
