// A copy that would lie in more extents than its file is taken back by
// every way of swapping it in: where the free space lies in small holes, a
// file in one run stays exactly as it was, nothing is left under the
// temporary name, and none of the data was written, since the space given
// to the copy ahead already showed it. With --only-fragmented, so is one
// that would lie no better.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
    void SetUp() override {
        root_ = mounts_.on_loop(std::get<0>(GetParam()));
        if (root_.empty()) GTEST_SKIP() << mounts_.why_not();
        path_ = root_ + "/file";
        temp_ = root_ + "/" + TEMP_NAME;
    }
    void TearDown() override {
        inode_swap_off = false;
        punch_refused = false;
        options.only_fragmented = false;
        DosSetVerify(0);
    }
    /// A directory of the image for break_free_space's files.
    std::string new_dir(const char *name) const {
        std::string dir = root_ + "/" + name;
        EXPECT_EQ(mkdir(dir.c_str(), 0755), 0);
        return dir;
    }
    /// Rewrites the file, which is to stay as it was.
    void rewrite_expecting_kept() {
        inode_swap_off = std::get<1>(GetParam());
        DosSetVerify(1);
        EXPECT_EQ(rewrite_file(path_.c_str(), temp_.c_str()), KEPT)
            << last_failure_line();
    }

    /// The same, and none of the file's data was written: the space given
    /// to the copy ahead showed how it would lie.
    void rewrite_expecting_kept_unwritten(const FileSnapshot &before,
                                          const std::vector<DiskRun> &runs) {
        sync();
        const std::uint64_t written = sectors_written(root_);
        rewrite_expecting_kept();
        sync();
        // Metadata only: the data alone would be all of the file's bytes.
        // The bound leaves room for what a file system writes of its own
        // meanwhile (btrfs keeps two of each piece of metadata, and commits
        // the freeing of the broken free space when it likes: some 0.7 MiB
        // here on a quiet machine, and up to half the file's bytes while
        // other tests ran).
        EXPECT_LT((sectors_written(root_) - written) * 512,
                  static_cast<std::uint64_t>(FILE_BYTES));
        expect_as_it_was(path_, temp_, before, runs);
    }

    ScopedMounts mounts_;
    std::string root_, path_, temp_;
};

TEST_P(NotBetter, CopyGoesAndTheFileStaysAsItWas) {
    write_in_one_run(path_, FILE_BYTES);
    break_free_space(new_dir("fill"), 64 << 10);
    const FileSnapshot before = snapshot_file(path_);
    const std::vector<DiskRun> runs = disk_runs(path_);
    ASSERT_EQ(runs.size(), 1u);

    rewrite_expecting_kept_unwritten(before, runs);
}

// Asked only for a copy that lies better (--only-fragmented), one that
// would lie as the file does goes as well, and before its data is
// written: the space given ahead shows it. Asked as a plain run asks, the
// same copy takes the file's place.
TEST_P(NotBetter, ACopyNoBetterGoesWhereOnlyABetterOneIsAsked) {
    write_in_one_run(path_, FILE_BYTES);
    const FileSnapshot before = snapshot_file(path_);
    const std::vector<DiskRun> runs = disk_runs(path_);
    ASSERT_EQ(runs.size(), 1u);

    options.only_fragmented = true;
    rewrite_expecting_kept_unwritten(before, runs);

    options.only_fragmented = false;
    EXPECT_EQ(rewrite_file(path_.c_str(), temp_.c_str()), REWRITTEN)
        << last_failure_line();
    EXPECT_EQ(difference_beyond_place(before, snapshot_file(path_)), "");
    EXPECT_EQ(disk_runs(path_).size(), 1u);
}

// A file in pieces whose copy could only lie in more: where the space
// given ahead shows it, the copy goes before its data is written; where a
// fragmented file's copy gets no space ahead (btrfs), the map after the
// flush shows it. Either way the file stays as it was.
TEST_P(NotBetter, AFragmentedFileWhoseCopyLiesInMorePiecesStaysAsItWas) {
    // Written into 64 KiB holes, then the rest of the free space broken
    // into 16 KiB ones: a copy would take four pieces for each of its own.
    break_free_space(new_dir("coarse"), 64 << 10);
    write_pattern(path_, 2 * MIB);
    sync();
    break_free_space(new_dir("fine"), 16 << 10);
    const FileSnapshot before = snapshot_file(path_);
    const std::vector<DiskRun> runs = disk_runs(path_);
    ASSERT_GT(runs.size(), 4u);

    rewrite_expecting_kept();
    expect_as_it_was(path_, temp_, before, runs);
}

// A file given space ahead and written in two places lies in one run, its
// space unwritten between and after the pieces. Where the file keeps its
// inode on XFS with reflink, the dedupe moves only the data and leaves the
// unwritten space in its old blocks: the copy, judged alone, lay in one
// run, and the file came out in one for each piece. It is never laid out
// worse, whichever way it takes.
TEST_P(NotBetter, AFileGivenSpaceAndWrittenInPartIsNeverLaidOutWorse) {
    const int fd =
        open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, fallocate(fd, 0, 0, 10 * MIB));
    const std::string piece = pattern_bytes(4096, 5);
    for (const off_t at : {off_t{0}, 5 * MIB})
        ASSERT_EQ(static_cast<ssize_t>(piece.size()),
                  pwrite(fd, piece.data(), piece.size(), at));
    ASSERT_EQ(0, fsync(fd));
    close(fd);
    const FileSnapshot before = snapshot_file(path_);
    const std::size_t runs = disk_runs(path_).size();
    ASSERT_EQ(runs, 1u);

    inode_swap_off = std::get<1>(GetParam());
    DosSetVerify(1);
    const int result = rewrite_file(path_.c_str(), temp_.c_str());
    EXPECT_TRUE(result == KEPT || result == REWRITTEN) << last_failure_line();
    EXPECT_LE(disk_runs(path_).size(), runs);
    EXPECT_EQ(difference_beyond_place(before, snapshot_file(path_)), "");
    EXPECT_FALSE(exists(temp_));
}

// Runs on the disk as a read of the whole file meets them: a piece that
// begins right after the last, or further on by no more than the hole
// between them in the file and 1 MiB, goes on the same run.
std::size_t runs_read_through(const std::string &path) {
    std::size_t runs = 0;
    DiskRun last;
    for (const DiskRun &r : disk_runs(path)) {
        const std::uint64_t end = last.physical + last.length;
        const std::uint64_t hole = r.logical - (last.logical + last.length);
        const bool goes_on = runs > 0 && r.physical >= end &&
                             r.physical - end <= std::min<std::uint64_t>(
                                                     hole, std::uint64_t{MIB});
        if (!goes_on) ++runs;
        last = r;
    }
    return runs;
}

// 200 pieces of 4 KiB with holes of 4 KiB between, written at once: ext4
// lays them one after the other with the holes' room between, a run read
// through. A copy given space piece by piece had its pieces wherever small
// runs were free (three runs for 100 pieces, 19 for 5,000, 157 for
// 50,000), which the count of extents (a piece each, either way) did not
// show. The file is never laid out worse; and where the file system would
// punch no holes, the copy keeps them all the same (given its space again
// piece by piece), and takes no more of the disk: scattered so, as it
// came out then (one run to five), it is kept as it was, which the count
// of extents did not show either.
TEST_P(NotBetter, AFileOfManySmallPiecesIsNotScattered) {
    for (const bool punches : {true, false}) {
        SCOPED_TRACE(punches ? "holes punched" : "no hole punched");
        const int fd =
            open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const std::string piece = pattern_bytes(4096, 7);
        for (off_t i = 0; i < 200; ++i)
            ASSERT_EQ(static_cast<ssize_t>(piece.size()),
                      pwrite(fd, piece.data(), piece.size(), i * 8192));
        ASSERT_EQ(0, fsync(fd));
        close(fd);
        const FileSnapshot before = snapshot_file(path_);
        const std::size_t runs = runs_read_through(path_);

        inode_swap_off = std::get<1>(GetParam());
        punch_refused = !punches;
        DosSetVerify(1);
        const int result = rewrite_file(path_.c_str(), temp_.c_str());
        punch_refused = false;
        EXPECT_TRUE(result == KEPT || result == REWRITTEN)
            << last_failure_line();
        EXPECT_LE(runs_read_through(path_), runs);
        const FileSnapshot after = snapshot_file(path_);
        EXPECT_EQ(difference_beyond_place(before, after), "");
        EXPECT_LE(after.blocks, before.blocks) << "grew on disk";
        EXPECT_FALSE(exists(temp_));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, NotBetter,
    ::testing::Combine(::testing::ValuesIn(IMAGES), ::testing::Bool()),
    [](const auto &param_info) {
        return std::string(std::get<0>(param_info.param).name) +
               (std::get<1>(param_info.param) ? "_by_names" : "_in_place");
    });

}  // namespace
