// A copy that would lie in more pieces than its original is not swapped in:
// it goes, by name or as a donor, and the original stays as it was, where
// it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "file_snapshot.h"
#include "last_failure.h"
#include "packwalk.h"
#include "platform.h"
#include "scoped_mounts.h"
#include "scoped_temp_dir.h"
#include "space_map.h"
#include "swap/inode_swap.h"

namespace {

constexpr off_t KIB = 1024;

// Fills the free space of `dir` with files of 64 KiB, each flushed so that
// they lie in the order written, and then frees every other one: what is
// left free is holes of 64 KiB, which no file of a few MiB fits in whole.
void break_up_free_space(const std::string &dir) {
    const std::string piece(static_cast<std::size_t>(64 * KIB), 'f');
    int made = 0;
    for (; made < 100000; ++made) {
        const std::string name = dir + "/fill" + std::to_string(made);
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_LE(0, fd);
        const bool whole = write(fd, piece.data(), piece.size()) ==
                               static_cast<ssize_t>(piece.size()) &&
                           fdatasync(fd) == 0;
        close(fd);
        if (!whole) {
            unlink(name.c_str());
            break;
        }
    }
    ASSERT_GT(made, 64) << "the image filled too soon";
    for (int i = 0; i < made; i += 2)
        ASSERT_EQ(0, unlink((dir + "/fill" + std::to_string(i)).c_str()));
    sync();
}

class NotBetter : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "making file systems needs root";
        root_ = mounts_.on_loop("worse", "ext4", 32 << 20,
                                {"mkfs.ext4", "-q", "-F"});
        if (root_.empty()) GTEST_SKIP() << mounts_.why_not();
        inode_swap_off = GetParam();
        DosSetVerify(1);
    }
    void TearDown() override {
        DosSetVerify(0);
        inode_swap_off = false;
    }
    ScopedMounts mounts_;
    std::string root_;
};

TEST_P(NotBetter, TheCopyGoesAndTheOriginalStaysWhereItWas) {
    const std::string dir = root_ + "/d";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    const std::string file = dir + "/file";
    write_pattern(file, 2 << 20);
    sync();
    break_up_free_space(root_);
    if (::testing::Test::HasFatalFailure()) return;
    const FileSnapshot before = snapshot_file(file);
    const std::uint64_t blocks = space_map(file).first_physical;

    ASSERT_EQ(NO_ERROR, open_named_directory((dir + "/*.*").c_str()));
    const std::string temp = dir + "/" + TEMP_NAME;
    EXPECT_EQ(KEPT, rewrite_file(file.c_str(), temp.c_str()))
        << last_failure_line();
    const FileSnapshot after = snapshot_file(file);
    EXPECT_EQ("", difference_beyond_place(before, after));
    EXPECT_EQ(before.inode, after.inode);
    EXPECT_EQ(blocks, space_map(file).first_physical);
    EXPECT_FALSE(exists(temp));
}

INSTANTIATE_TEST_SUITE_P(Ways, NotBetter, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &row) {
                             return std::string(row.param ? "by_name"
                                                          : "as_donor");
                         });

}  // namespace
