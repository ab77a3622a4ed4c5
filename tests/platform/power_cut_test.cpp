// The power fails in the middle of a run, at one step of a file's swap:
// when the machine comes back, every file's data must be whole under its
// own name, and nothing may be left that stops the next run, except, where
// the copy takes the name, a spare copy under the temporary name (a run
// stops at it, and says how to remove it).
//
// On ext4 and XFS the file system is shut down at that moment without
// writing its log (EXT4_IOC_SHUTDOWN, XFS_IOC_GOINGDOWN, both with the
// flag that skips the log's flush), so that what was not committed yet is
// lost as in a power cut; the rest of the run then fails. This kernel's
// btrfs has no such call: its image, on an XFS that can clone files, is
// cloned at that moment instead (the clone holds each write that the
// loop device had finished, as a disk does whose power fails), the run
// goes on to its end on the old one, and the clone is what is mounted
// again.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "file_snapshot.h"
#include "packwalk.h"
#include "platform.h"
#include "scoped_mounts.h"
#include "scoped_temp_dir.h"
#include "space_map.h"
#include "test_hooks.h"
#include "texts.h"
#include "tree_builder.h"

namespace {

// The shutdown of ext4 and of XFS: one request, as both define it.
#define FS_SHUTDOWN _IOR('X', 125, std::uint32_t)
constexpr std::uint32_t SHUTDOWN_NOLOGFLUSH = 2;

enum class Fs { ext4, xfs, xfs_without_reflink, btrfs };

/// How the copy takes the file's place.
enum class Way {
    in_place,  ///< the original keeps its inode
    exchange,  ///< the copy and the original trade names
    rename,    ///< the copy is renamed over the original's name
};

struct CutCase {
    const char *name;
    Fs fs;
    Way way;
    SwapStep step;   ///< the power fails right after this step ...
    bool large;      ///< ... of the second file (larger than one dedupe
                     ///< call takes) ...
    bool committed;  ///< ... once the step is in the file system's log
};

void PrintTo(const CutCase &c, std::ostream *os) { *os << c.name; }

const CutCase CASES[] = {
    // ext4 moves the extents into an unnamed donor.
    {"ext4_InPlace_Copied", Fs::ext4, Way::in_place, SwapStep::copied, false,
     false},
    {"ext4_InPlace_ExtentsMoved", Fs::ext4, Way::in_place,
     SwapStep::extents_moved, false, false},
    {"ext4_InPlace_ExtentsMoved_Committed", Fs::ext4, Way::in_place,
     SwapStep::extents_moved, false, true},
    {"ext4_InPlace_Finished", Fs::ext4, Way::in_place, SwapStep::finished,
     false, false},
    // XFS and btrfs share the extents of an unnamed copy...
    {"xfs_InPlace_Copied", Fs::xfs, Way::in_place, SwapStep::copied, false,
     false},
    {"xfs_InPlace_RangeDeduped", Fs::xfs, Way::in_place,
     SwapStep::range_deduped, false, false},
    {"xfs_InPlace_RangeDeduped_Committed", Fs::xfs, Way::in_place,
     SwapStep::range_deduped, false, true},
    {"xfs_InPlace_BetweenRanges_Committed", Fs::xfs, Way::in_place,
     SwapStep::range_deduped, true, true},
    {"xfs_InPlace_Finished", Fs::xfs, Way::in_place, SwapStep::finished, false,
     false},
    // ... or, a file that nobody has open for writing, swap data forks with
    // it, as without reflink.
    {"xfs_InPlace_ForksSwapped", Fs::xfs, Way::in_place,
     SwapStep::forks_swapped, false, false},
    {"xfs_InPlace_ForksSwapped_Committed", Fs::xfs, Way::in_place,
     SwapStep::forks_swapped, true, true},
    // XFS without reflink swaps the data forks with those of the copy.
    {"xfsWithoutReflink_InPlace_Copied", Fs::xfs_without_reflink, Way::in_place,
     SwapStep::copied, false, false},
    {"xfsWithoutReflink_InPlace_ForksSwapped", Fs::xfs_without_reflink,
     Way::in_place, SwapStep::forks_swapped, false, false},
    {"xfsWithoutReflink_InPlace_ForksSwapped_Committed",
     Fs::xfs_without_reflink, Way::in_place, SwapStep::forks_swapped, true,
     true},
    {"xfsWithoutReflink_InPlace_Finished", Fs::xfs_without_reflink,
     Way::in_place, SwapStep::finished, false, false},
    {"btrfs_InPlace_Copied", Fs::btrfs, Way::in_place, SwapStep::copied, false,
     false},
    {"btrfs_InPlace_RangeDeduped", Fs::btrfs, Way::in_place,
     SwapStep::range_deduped, false, false},
    {"btrfs_InPlace_RangeDeduped_Committed", Fs::btrfs, Way::in_place,
     SwapStep::range_deduped, false, true},
    {"btrfs_InPlace_BetweenRanges_Committed", Fs::btrfs, Way::in_place,
     SwapStep::range_deduped, true, true},
    {"btrfs_InPlace_Finished", Fs::btrfs, Way::in_place, SwapStep::finished,
     false, false},
    // By name, as on a file system that keeps no inode.
    {"ext4_ByName_Copied", Fs::ext4, Way::exchange, SwapStep::copied, false,
     false},
    {"ext4_ByName_Exchanged", Fs::ext4, Way::exchange, SwapStep::exchanged,
     false, false},
    {"ext4_ByName_Exchanged_Committed", Fs::ext4, Way::exchange,
     SwapStep::exchanged, false, true},
    {"ext4_ByName_OriginalRemoved_Committed", Fs::ext4, Way::exchange,
     SwapStep::original_removed, false, true},
    {"ext4_ByName_Finished", Fs::ext4, Way::exchange, SwapStep::finished, false,
     false},
    // As on a file system that cannot exchange two names.
    {"ext4_ByRename_Replaced", Fs::ext4, Way::rename, SwapStep::replaced, false,
     false},
    {"ext4_ByRename_Replaced_Committed", Fs::ext4, Way::rename,
     SwapStep::replaced, false, true},
    {"xfs_ByName_Exchanged_Committed", Fs::xfs, Way::exchange,
     SwapStep::exchanged, false, true},
    {"xfs_ByName_OriginalRemoved_Committed", Fs::xfs, Way::exchange,
     SwapStep::original_removed, false, true},
    {"btrfs_ByName_Exchanged_Committed", Fs::btrfs, Way::exchange,
     SwapStep::exchanged, false, true},
    {"btrfs_ByName_OriginalRemoved_Committed", Fs::btrfs, Way::exchange,
     SwapStep::original_removed, false, true},
};

// The file system the hook cuts, and how.
struct Cut {
    SwapStep step = SwapStep::copied;
    int seen = 0;           ///< how often the step came so far
    int at = 2;             ///< the time it comes for the second file
    int shutdown = -1;      ///< a directory of the file system to shut down
    int image = -1;         ///< or the image to clone ...
    int clone = -1;         ///< ... into this
    int commit = -1;        ///< a file of it to flush first, or -1
    bool sync_all = false;  ///< the whole file system flushed instead
    int failed = 0;         ///< errno of a cut that did not work
    bool done = false;
};
Cut cut;

// What a flush of another file commits, the log holds: the step, and
// whatever the file system had in the same transaction.
bool commit_the_step() {
    if (cut.sync_all) return syncfs(cut.commit) == 0;
    return write(cut.commit, "x", 1) == 1 && fsync(cut.commit) == 0;
}

void cut_power(SwapStep step) {
    if (step != cut.step || ++cut.seen != cut.at) return;
    cut.done = true;
    if (cut.commit >= 0 && !commit_the_step()) {
        cut.failed = errno;
        return;
    }
    if (cut.shutdown >= 0) {
        std::uint32_t flags = SHUTDOWN_NOLOGFLUSH;
        if (ioctl(cut.shutdown, FS_SHUTDOWN, &flags) != 0) cut.failed = errno;
    } else if (ioctl(cut.clone, FICLONE, cut.image) != 0) {
        cut.failed = errno;
    }
}

// The files, in the order in which the run takes them.
std::map<std::string, std::string> files(bool large) {
    const std::size_t second =
        large ? (std::size_t{64} << 20) + 12345 : (std::size_t{1} << 20) + 3;
    return {{"a", pattern_bytes(5000, 1)},
            {"b", pattern_bytes(second, 2)},
            {"c", pattern_bytes(300000, 3)}};
}

// Writes `data` to a new file at `path` a piece at a time, each on the disk
// before the next, with space given to `spacer` after each, which then
// goes: the file lies in pieces apart, and its copy, given its room at
// once, in fewer. Written whole, the second file may already lie as well
// as its copy can (btrfs parts a small disk's free space into chunks), and
// the run would rightly keep it as it is and never come to the step.
void write_in_pieces(const std::string &path, const std::string &data,
                     const std::string &spacer) {
    const std::size_t piece = std::max<std::size_t>(
        std::size_t{64} << 10, (data.size() / 16) & ~std::size_t{4095});
    const int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const int gap =
        open(spacer.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || gap < 0) throw std::runtime_error("cannot create " + path);
    for (std::size_t at = 0; at < data.size(); at += piece) {
        const std::size_t n = std::min(piece, data.size() - at);
        const auto offset = static_cast<off_t>(at);
        if (pwrite(fd, data.data() + at, n, offset) !=
                static_cast<ssize_t>(n) ||
            fdatasync(fd) != 0 ||
            fallocate(gap, 0, offset, static_cast<off_t>(n)) != 0)
            throw std::runtime_error("cannot write " + path + " in pieces");
    }
    close(gap);
    if (close(fd) != 0 || unlink(spacer.c_str()) != 0)
        throw std::runtime_error("cannot write " + path + " in pieces");
}

// The names in `dir`, "." and ".." aside.
std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) throw std::runtime_error("cannot list " + dir);
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") out.push_back(name);
    }
    closedir(d);
    return out;
}

// What a run in a process of its own came to.
struct RunEnd {
    int result = -1;     ///< what process_directory returned
    bool cut = false;    ///< the hook cut the power
    int cut_failed = 0;  ///< errno of a cut that did not work
};

// Runs the tool's pass over the directory `named` as the tool runs it, in a
// process of its own: the layer starts afresh (it remembers what it learnt
// of a file system by its device number, which the next loop device may
// have again), and nothing it opened stays open afterwards, so that the
// file system can be unmounted. With `with_cut` the power fails as `cut`
// says. Its lines go to `out` where that is not -1.
RunEnd run_alone(const std::string &named, Way way, bool with_cut,
                 int out = -1) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        close(report[0]);
        if (out >= 0 && dup2(out, STDOUT_FILENO) < 0) _exit(1);
        inode_swap_off = way != Way::in_place;
        // XFS with reflink dedupes only a file whose lease cannot be had.
        reflink_forks_unswapped = cut.step == SwapStep::range_deduped;
        swap_without_exchange = way == Way::rename;
        if (with_cut) swap_step_hook = cut_power;
        DosSetVerify(1);
        RunEnd end;
        if (open_named_directory(named.c_str()) == NO_ERROR)
            end.result = process_directory(named.c_str(), 0);
        end.cut = cut.done;
        end.cut_failed = cut.failed;
        const bool told = write(report[1], &end, sizeof end) ==
                          static_cast<ssize_t>(sizeof end);
        _exit(told ? 0 : 1);
    }
    close(report[1]);
    RunEnd end;
    // Bounded: a run that hangs on a file system shut down fails the test.
    struct pollfd p = {report[0], POLLIN, 0};
    const bool came =
        poll(&p, 1, 120000) == 1 &&
        read(report[0], &end, sizeof end) == static_cast<ssize_t>(sizeof end);
    close(report[0]);
    if (!came) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return end;
}

class Cuts : public ::testing::Test {
  protected:
    void TearDown() override { close_cut(); }

    static void close_cut() {
        for (int *fd : {&cut.shutdown, &cut.image, &cut.clone, &cut.commit}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
        }
    }

    // Room for the original and the copy of the largest file.
    std::string mount(Fs fs) {
        if (fs == Fs::ext4) return mounts_.on_new("ext4", 400 << 20);
        if (fs == Fs::xfs) return mounts_.on_new("xfs", 400 << 20);
        if (fs == Fs::xfs_without_reflink)
            return mounts_.on_loop("xfs", "xfs", 400 << 20,
                                   {"mkfs.xfs", "-q", "-f", "-m", "reflink=0"});
        // The host of btrfs's image, which can clone it.
        const std::string host =
            mounts_.on_loop("host", "xfs", 1 << 30, {"mkfs.xfs", "-q", "-f"});
        if (host.empty()) return "";
        mounts_.make_images_in(host);
        return mounts_.on_new("btrfs", 400 << 20);
    }

    // Mounts `fs` with the files in root_/d/, all of them on the disk, and
    // readies the cut at `step` of the second file.
    void prepare(Fs fs, bool large, SwapStep step, bool committed) {
        if (geteuid() != 0) GTEST_SKIP() << "making file systems needs root";
        root_ = mount(fs);
        if (root_.empty()) GTEST_SKIP() << mounts_.why_not();
        dir_ = root_ + "/d";
        ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
        contents_ = files(large);
        for (const auto &[name, data] : contents_) {
            if (name == "b")
                write_in_pieces(dir_ + "/b", data, root_ + "/spacer");
            else
                write_file(dir_ + "/" + name, data);
        }
        // What was on the disk before the run must be there after it.
        const int whole =
            open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(whole, 0);
        ASSERT_EQ(syncfs(whole), 0);
        close(whole);
        for (const auto &[name, data] : contents_)
            before_[name] = snapshot_file(dir_ + "/" + name);

        cut = Cut{};
        cut.step = step;
        if (fs == Fs::btrfs) {
            const std::string image = mounts_.image_of(root_);
            clone_path_ = image + ".cut";
            cut.image = open(image.c_str(), O_RDONLY | O_CLOEXEC);
            cut.clone = open(clone_path_.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            ASSERT_GE(cut.image, 0);
            ASSERT_GE(cut.clone, 0);
        } else {
            cut.shutdown =
                open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(cut.shutdown, 0);
        }
        // btrfs logs a file's fsync apart from the transaction; its commit
        // comes with a flush of the file system (what the run wrote before
        // the step is flushed already, and the original is not written).
        if (committed && fs == Fs::btrfs) {
            cut.commit =
                open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            cut.sync_all = true;
        } else if (committed) {
            cut.commit = open((root_ + "/scratch").c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        }
        if (committed) {
            ASSERT_GE(cut.commit, 0);
        }
    }

    // Runs the pass with the cut, and mounts the file system again as the
    // power cut left it.
    RunEnd run_and_cut(Way way, int out = -1) {
        const RunEnd end = run_alone(dir_ + "/", way, true, out);
        close_cut();
        mounts_.remount(root_, clone_path_);
        return end;
    }

    ScopedMounts mounts_;
    std::string root_, dir_, clone_path_;
    std::map<std::string, std::string> contents_;
    std::map<std::string, FileSnapshot> before_;
};

class PowerCut : public Cuts, public ::testing::WithParamInterface<CutCase> {};

TEST_P(PowerCut, EveryFileIsWholeUnderItsNameAfterwards) {
    const CutCase &c = GetParam();
    prepare(c.fs, c.large, c.step, c.committed);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::uint64_t placed = space_map(dir_ + "/b").first_physical;

    const bool in_place = c.way == Way::in_place;
    const RunEnd cut_run = run_and_cut(c.way);
    ASSERT_TRUE(cut_run.cut) << "the step never came";
    ASSERT_EQ(cut_run.cut_failed, 0) << std::strerror(cut_run.cut_failed);
    // Only the clone leaves the old file system working.
    EXPECT_EQ(cut_run.result, c.fs == Fs::btrfs ? 0 : 1);

    for (const auto &[name, snapshot] : before_) {
        SCOPED_TRACE(name);
        const FileSnapshot after = snapshot_file(dir_ + "/" + name);
        ASSERT_TRUE(after.exists) << "lost";
        EXPECT_EQ(difference_beyond_place(snapshot, after), "");
        if (in_place) {
            EXPECT_EQ(after.inode, snapshot.inode);
        }
    }
    // What the log held when the power failed is there: the second file's
    // new blocks, or the copy under its name.
    if (c.committed && in_place) {
        EXPECT_NE(space_map(dir_ + "/b").first_physical, placed);
    } else if (c.committed) {
        EXPECT_NE(snapshot_file(dir_ + "/b").inode, before_.at("b").inode);
    }
    // Where the copy takes the name, a spare one may be left; it holds the
    // data of the file that was being swapped.
    for (const std::string &name : names_in(dir_)) {
        if (contents_.count(name) != 0) continue;
        if (name == TEMP_NAME && !in_place) {
            EXPECT_EQ(snapshot_file(dir_ + "/" + name).digest,
                      before_.at("b").digest);
            ASSERT_EQ(unlink((dir_ + "/" + name).c_str()), 0);
            continue;
        }
        ADD_FAILURE() << "left in the directory: " << name;
    }
    // The next run finds nothing in its way.
    EXPECT_EQ(run_alone(dir_ + "/", c.way, false).result, 0);
    for (const auto &[name, snapshot] : before_) {
        EXPECT_EQ(snapshot_file(dir_ + "/" + name).digest, snapshot.digest)
            << name;
    }
}

// Where the copy takes the name, the copy bears it and the original is gone
// before DosMove flushes the directory; when that flush fails (here the
// disk is gone), the line says so, and neither it nor the report sends the
// user to a temporary file: the data is under the file's own name.
TEST_F(Cuts, AFailedFlushAfterTheSwapSaysWhereTheDataIs) {
    prepare(Fs::ext4, false, SwapStep::original_removed, true);
    if (IsSkipped() || HasFatalFailure()) return;
    ScopedTempDir logs;
    const int out = open((logs / "out").c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    const RunEnd end = run_and_cut(Way::exchange, out);
    close(out);
    ASSERT_TRUE(end.cut);
    const std::string said = read_file(logs / "out");
    const std::string b = dir_ + "/b";
    EXPECT_NE(said.find(b + TEXT_ENTRY_SEPARATOR + STATUS_NOT_FLUSHED),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find(TEMP_NAME), std::string::npos) << said;
    EXPECT_FALSE(exists(dir_ + "/" + TEMP_NAME));
    EXPECT_EQ(snapshot_file(b).digest, before_.at("b").digest);
}

INSTANTIATE_TEST_SUITE_P(Steps, PowerCut, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<CutCase> &row) {
                             return std::string(row.param.name);
                         });

}  // namespace
