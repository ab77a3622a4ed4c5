// A copy that would lie in more extents than its file is taken back by
// every way of swapping it in: where the free space lies in small holes, a
// file in one run stays exactly as it was, nothing is left under the
// temporary name, and none of the data was written, since the space given
// to the copy ahead already showed it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "disk_layout.h"
#include "file_snapshot.h"
#include "last_failure.h"
#include "packwalk.h"
#include "platform.h"
#include "scoped_mounts.h"
#include "scoped_temp_dir.h"
#include "test_hooks.h"

namespace {

constexpr off_t MIB = 1 << 20;
// Large enough that its data, written, would stand out of what a file
// system writes of its own.
constexpr off_t FILE_BYTES = 16 * MIB;

const LoopImage IMAGES[] = {
    {"ext4",
     "ext4",
     96 * MIB,
     {"mkfs.ext4", "-q", "-F", "-b", "4096", "-m", "0", "-E",
      "lazy_itable_init=0,lazy_journal_init=0"}},
    {"xfs", "xfs", 320 * MIB, {"mkfs.xfs", "-q", "-f"}},
    {"btrfs", "btrfs", 192 * MIB, {"mkfs.btrfs", "-q", "-f"}},
};

// The file kept: its bytes, inode and runs, and nothing under the
// temporary name.
void expect_as_it_was(const std::string &path, const std::string &temp,
                      const FileSnapshot &before,
                      const std::vector<DiskRun> &runs) {
    const FileSnapshot after = snapshot_file(path);
    EXPECT_EQ(difference_beyond_place(before, after), "");
    EXPECT_EQ(after.inode, before.inode);
    EXPECT_EQ(disk_runs(path), runs);
    EXPECT_FALSE(exists(temp));
}

class NotBetter : public ::testing::TestWithParam<std::tuple<LoopImage, bool>> {
  protected:
    void TearDown() override {
        inode_swap_off = false;
        DosSetVerify(0);
    }
};

TEST_P(NotBetter, CopyGoesAndTheFileStaysAsItWas) {
    const auto &[image, by_names] = GetParam();
    ScopedMounts mounts;
    const std::string root = mounts.on_loop(image);
    if (root.empty()) GTEST_SKIP() << mounts.why_not();
    const std::string fill = root + "/fill";
    ASSERT_EQ(mkdir(fill.c_str(), 0755), 0);
    const std::string path = root + "/file", temp = root + "/" + TEMP_NAME;
    write_in_one_run(path, FILE_BYTES);
    break_free_space(fill, 64 << 10);
    const FileSnapshot before = snapshot_file(path);
    const std::vector<DiskRun> runs = disk_runs(path);
    ASSERT_EQ(runs.size(), 1u);

    inode_swap_off = by_names;
    DosSetVerify(1);
    sync();
    const std::uint64_t written = sectors_written(root);
    EXPECT_EQ(rewrite_file(path.c_str(), temp.c_str()), KEPT)
        << last_failure_line();
    sync();
    // Metadata only: the data alone would be all of the file's bytes. The
    // bound leaves room for what a file system writes of its own meanwhile
    // (btrfs keeps two of each piece of metadata, and commits the freeing
    // of the broken free space when it likes).
    EXPECT_LT((sectors_written(root) - written) * 512,
              static_cast<std::uint64_t>(FILE_BYTES) / 2);
    expect_as_it_was(path, temp, before, runs);
}

// A file in pieces whose copy could only lie in more: where the space
// given ahead shows it, the copy goes before its data is written; where a
// fragmented file's copy gets no space ahead (btrfs), the map after the
// flush shows it. Either way the file stays as it was.
TEST_P(NotBetter, AFragmentedFileWhoseCopyLiesInMorePiecesStaysAsItWas) {
    const auto &[image, by_names] = GetParam();
    ScopedMounts mounts;
    const std::string root = mounts.on_loop(image);
    if (root.empty()) GTEST_SKIP() << mounts.why_not();
    const std::string coarse = root + "/coarse", fine = root + "/fine";
    ASSERT_EQ(mkdir(coarse.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(fine.c_str(), 0755), 0);
    const std::string path = root + "/file", temp = root + "/" + TEMP_NAME;
    // Written into 64 KiB holes, then the rest of the free space broken
    // into 16 KiB ones: a copy would take four pieces for each of its own.
    break_free_space(coarse, 64 << 10);
    write_pattern(path, 2 * MIB);
    sync();
    break_free_space(fine, 16 << 10);
    const FileSnapshot before = snapshot_file(path);
    const std::vector<DiskRun> runs = disk_runs(path);
    ASSERT_GT(runs.size(), 4u);

    inode_swap_off = by_names;
    DosSetVerify(1);
    EXPECT_EQ(rewrite_file(path.c_str(), temp.c_str()), KEPT)
        << last_failure_line();
    expect_as_it_was(path, temp, before, runs);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, NotBetter,
    ::testing::Combine(::testing::ValuesIn(IMAGES), ::testing::Bool()),
    [](const auto &param_info) {
        return std::string(std::get<0>(param_info.param).name) +
               (std::get<1>(param_info.param) ? "_by_names" : "_in_place");
    });

}  // namespace
