// The built binary and the layout of files on ext4, XFS and btrfs images
// whose free space lies in 64 KiB holes, as on a disk long in use: a plain
// run makes no file worse, --only-fragmented leaves contiguous and shared
// files where they lie and betters the fragmented ones, --check writes
// nothing at all, and on btrfs the blocks that rewritten files gave up are
// there for the copies after them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "disk_layout.h"
#include "file_snapshot.h"
#include "packwalk_texts.h"
#include "run_program.h"
#include "scoped_mounts.h"
#include "scoped_temp_dir.h"

namespace {

constexpr off_t KIB = 1024;
constexpr off_t MIB = 1024 * KIB;

struct FileSystemCase {
    LoopImage image;
    bool reflinks;
};

void PrintTo(const FileSystemCase &c, std::ostream *os) { *os << c.image.name; }

const FileSystemCase FILE_SYSTEMS[] = {
    {{"ext4",
      "ext4",
      96 * MIB,
      {"mkfs.ext4", "-q", "-F", "-b", "4096", "-m", "0", "-E",
       "lazy_itable_init=0,lazy_journal_init=0"}},
     false},
    {{"xfs", "xfs", 320 * MIB, {"mkfs.xfs", "-q", "-f"}}, true},
    {{"btrfs", "btrfs", 192 * MIB, {"mkfs.btrfs", "-q", "-f"}}, true},
};

// The files of the tree: laid out whole while the free space was, in one
// run each; written after it was broken, in many; and one that shares the
// extents of a fragmented file outside the tree.
const char *const CONTIGUOUS[] = {"c1", "c2", "c3"};
const off_t CONTIGUOUS_SIZE[] = {256 * KIB, 1 * MIB, 4 * MIB};
const char *const FRAGMENTED[] = {"f1", "f2"};
const off_t FRAGMENTED_SIZE[] = {1 * MIB, 3 * MIB};
const char SHARED[] = "s";

struct Before {
    FileSnapshot snapshot;
    std::vector<DiskRun> runs;
};

class Layouts : public ::testing::TestWithParam<FileSystemCase> {
  protected:
    void SetUp() override {
        const FileSystemCase &c = GetParam();
        root_ = mounts_.on_loop(c.image);
        if (root_.empty()) GTEST_SKIP() << mounts_.why_not();
        tree_ = root_ + "/tree/";
        for (const char *d : {"/tree", "/fill", "/outside"})
            ASSERT_EQ(mkdir((root_ + d).c_str(), 0755), 0);
        for (unsigned i = 0; i < std::size(CONTIGUOUS); ++i)
            write_in_one_run(tree_ + CONTIGUOUS[i], CONTIGUOUS_SIZE[i], 1 + i);
        sync();
        break_free_space(root_ + "/fill", 64 * KIB);
        for (unsigned i = 0; i < std::size(FRAGMENTED); ++i)
            write_pattern(tree_ + FRAGMENTED[i], FRAGMENTED_SIZE[i], 5 + i);
        if (c.reflinks) {
            write_pattern(root_ + "/outside/f", 2 * MIB, 9);
            sync();
            ASSERT_TRUE(reflink(root_ + "/outside/f", tree_ + SHARED));
        }
        sync();
        for (const std::string &name : names())
            ASSERT_GT(disk_runs(tree_ + name).size(), 0u) << name;
        for (const char *name : CONTIGUOUS)
            ASSERT_EQ(disk_runs(tree_ + name).size(), 1u) << name;
        for (const char *name : FRAGMENTED)
            ASSERT_GT(disk_runs(tree_ + name).size(), 1u) << name;
    }

    std::vector<std::string> names() const {
        std::vector<std::string> out(std::begin(CONTIGUOUS),
                                     std::end(CONTIGUOUS));
        out.insert(out.end(), std::begin(FRAGMENTED), std::end(FRAGMENTED));
        if (GetParam().reflinks) out.push_back(SHARED);
        return out;
    }

    std::map<std::string, Before> take() const {
        std::map<std::string, Before> out;
        for (const std::string &name : names())
            out[name] = {snapshot_file(tree_ + name), disk_runs(tree_ + name)};
        return out;
    }

    // Where it lies and what it holds, as it was.
    void expect_untouched(const std::string &name, const Before &b) const {
        const FileSnapshot now = snapshot_file(tree_ + name);
        EXPECT_EQ(difference_beyond_place(b.snapshot, now), "") << name;
        EXPECT_EQ(now.inode, b.snapshot.inode) << name;
        EXPECT_EQ(disk_runs(tree_ + name), b.runs) << name;
    }

    ScopedMounts mounts_;
    std::string root_, tree_;
};

// Where every copy would lie in the holes, each is taken back, and no
// file ends in more extents than it had.
TEST_P(Layouts, APlainRunMakesNoFileWorse) {
    const auto before = take();
    const RunResult r = run_program({PACKWALK_BINARY, tree_});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    for (const auto &[name, b] : before) {
        const FileSnapshot now = snapshot_file(tree_ + name);
        EXPECT_EQ(difference_beyond_place(b.snapshot, now), "") << name;
        EXPECT_LE(disk_runs(tree_ + name).size(), b.runs.size()) << name;
    }
    for (const char *name : CONTIGUOUS) {
        EXPECT_NE(r.out.find(entry_line(tree_ + name, STATUS_KEPT)),
                  std::string::npos)
            << r.out;
        expect_untouched(name, before.at(name));
    }
}

TEST_P(Layouts, OnlyFragmentedBettersOnlyWhatItCan) {
    // Room again for the fragmented files to lie better.
    remove_tree(root_ + "/fill");
    sync();
    const auto before = take();
    const RunResult r =
        run_program({PACKWALK_BINARY, "--only-fragmented", tree_});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    std::string lines;
    for (const std::string &name : names()) {
        const bool fragmented = name[0] == 'f';
        lines += entry_line(tree_ + name, fragmented       ? STATUS_DONE
                                          : name == SHARED ? STATUS_SHARED
                                                           : STATUS_CONTIGUOUS);
    }
    EXPECT_EQ(r.out, BANNER + lines + COMPLETED_REPORT);
    for (const auto &[name, b] : before) {
        if (name[0] != 'f') {
            expect_untouched(name, b);
            continue;
        }
        EXPECT_EQ(
            difference_beyond_place(b.snapshot, snapshot_file(tree_ + name)),
            "")
            << name;
        EXPECT_LT(disk_runs(tree_ + name).size(), b.runs.size()) << name;
    }
    if (GetParam().reflinks) {
        EXPECT_TRUE(shares_extents(tree_ + SHARED));
    }
}

// The device takes not one sector, and no file or directory changes, not
// even in its access time.
TEST_P(Layouts, CheckWritesNothing) {
    const auto before = take();
    const FileSnapshot tree_before = snapshot_file(root_ + "/tree");
    sync();
    const std::uint64_t written = sectors_written(root_);
    const RunResult r = run_program({PACKWALK_BINARY, "--check", tree_, "-s"});
    sync();
    EXPECT_EQ(sectors_written(root_), written);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    std::string lines;
    unsigned long long now = 0, best = 0, fragmented = 0, to_rewrite = 0;
    for (const auto &[name, b] : before) {
        const std::size_t runs = b.runs.size();
        const bool shared = name == SHARED;
        lines +=
            entry_line(tree_ + name, check_status(runs, 1, shared).c_str());
        now += runs;
        ++best;
        if (runs > 1) ++fragmented;
        if (runs > 1 && !shared)
            to_rewrite += static_cast<unsigned long long>(b.snapshot.size);
        expect_untouched(name, b);
    }
    EXPECT_EQ(r.out, BANNER + lines + COMPLETED_REPORT);
    EXPECT_EQ(
        r.err.rfind(std::string(TEXT_SUMMARY) + std::to_string(before.size()) +
                        " Looked At, " + std::to_string(fragmented) +
                        " Fragmented (" + std::to_string(to_rewrite) +
                        " Bytes To Rewrite), Extents " + std::to_string(now) +
                        " Now, " + std::to_string(best) + " Best",
                    0),
        0u)
        << r.err;
    EXPECT_EQ(
        difference_beyond_place(tree_before, snapshot_file(root_ + "/tree")),
        "");
}

INSTANTIATE_TEST_SUITE_P(FileSystems, Layouts,
                         ::testing::ValuesIn(FILE_SYSTEMS),
                         [](const auto &param_info) {
                             return std::string(param_info.param.image.name);
                         });

// The files that a plain run rewrote first took the one large run of free
// space with their copies; the blocks they gave up are then what a
// fragmented file after them can be laid out in whole, only 64 KiB holes
// being free besides. btrfs lets no allocation have blocks freed since its
// last commit: without one, the last file's copy lay in as many pieces as
// the file did. (ext4 and XFS give them at the flush of each rewrite, but
// do not promise to lay a copy there.)
TEST(GivenUpBlocks, AreThereOnBtrfsForTheFilesAfter) {
    ScopedMounts mounts;
    const std::string root = mounts.on_loop(FILE_SYSTEMS[2].image);
    if (root.empty()) GTEST_SKIP() << mounts.why_not();
    const std::string tree = root + "/tree/";
    for (const char *d : {"/tree", "/fill"})
        ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0);
    const char *const firsts[] = {"a1", "a2", "a3", "a4"};
    for (unsigned i = 0; i < std::size(firsts); ++i)
        write_in_one_run(tree + firsts[i], 4 * MIB, 20 + i);
    write_in_one_run(root + "/room", 16 * MIB, 30);
    sync();
    break_free_space(root + "/fill", 64 * KIB);
    write_pattern(tree + "z", 4 * MIB, 31);
    ASSERT_EQ(unlink((root + "/room").c_str()), 0);
    sync();
    ASSERT_GT(disk_runs(tree + "z").size(), 1u);
    const FileSnapshot z = snapshot_file(tree + "z");

    const RunResult r = run_program({PACKWALK_BINARY, tree});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    std::string lines;
    for (const char *name : firsts)
        lines += entry_line(tree + name, STATUS_DONE);
    lines += entry_line(tree + "z", STATUS_DONE);
    EXPECT_EQ(r.out, BANNER + lines + COMPLETED_REPORT);
    EXPECT_EQ(difference_beyond_place(z, snapshot_file(tree + "z")), "");
    EXPECT_EQ(disk_runs(tree + "z").size(), 1u);
}

}  // namespace
