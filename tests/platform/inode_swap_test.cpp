// Where the file system gives a file new blocks in place (ext4's move of
// extents, XFS's swap of data forks, the dedupe of btrfs and XFS with
// reflink), the original stays the file under its name throughout: its
// inode, change time and directory are as they were, and a change made
// between the copy and the swap is never swapped over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/falloc.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "disk_layout.h"
#include "file_snapshot.h"
#include "file_users.h"
#include "last_failure.h"
#include "other_user.h"
#include "packwalk.h"
#include "platform.h"
#include "scoped_mounts.h"
#include "scoped_temp_dir.h"
#include "space_map.h"
#include "test_hooks.h"
#include "tree_builder.h"

namespace {

struct InPlaceCase {
    const char *name;
    const char *type;
    off_t bytes;
    std::vector<std::string> mkfs;
    /// The swap holds the original's lease (a writer waits and is seen as
    /// one), where the others let it write and see the change.
    bool leased;
    /// A write into a hole is seen as a change too: the dedupe compares
    /// only where the copy has data, and leaves what was written into a
    /// hole since in blocks of its own.
    bool sees_writes_in_holes;
    /// The step that lays a file out anew, where nobody writes it.
    SwapStep lays_out_by;
    /// XFS with reflink: the swap of data forks, where the lease holds,
    /// gives way to the dedupe where a writer came for it; otherwise every
    /// file there takes the dedupe (reflink_forks_unswapped).
    bool swaps_on_reflink = false;
};

void PrintTo(const InPlaceCase &c, std::ostream *os) { *os << c.name; }

const InPlaceCase CASES[] = {
    {"ext4_move",
     "ext4",
     64 << 20,
     {"mkfs.ext4", "-q", "-F"},
     false,
     true,
     SwapStep::extents_moved},
    {"xfs_dedupe",
     "xfs",
     300 << 20,
     {"mkfs.xfs", "-q", "-f"},
     false,
     false,
     SwapStep::range_deduped},
    {"xfs_reflink_swap",
     "xfs",
     300 << 20,
     {"mkfs.xfs", "-q", "-f"},
     true,
     true,
     SwapStep::forks_swapped,
     true},
    {"xfs_swap",
     "xfs",
     300 << 20,
     {"mkfs.xfs", "-q", "-f", "-m", "reflink=0"},
     true,
     true,
     SwapStep::forks_swapped},
    {"btrfs_dedupe",
     "btrfs",
     128 << 20,
     {"mkfs.btrfs", "-q", "-f"},
     false,
     false,
     SwapStep::range_deduped},
};

// The steps that lay a file out anew, as they came.
std::vector<SwapStep> layout_steps;
void record_layout_step(SwapStep step) {
    if (step == SwapStep::extents_moved || step == SwapStep::range_deduped ||
        step == SwapStep::forks_swapped)
        layout_steps.push_back(step);
}

bool only_steps_of(SwapStep step) {
    return !layout_steps.empty() &&
           std::all_of(layout_steps.begin(), layout_steps.end(),
                       [step](SwapStep s) { return s == step; });
}

std::int64_t ctime_ns(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return -1;
    return std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
}

std::int64_t mtime_ns(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return -1;
    return std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// A lease break is announced by SIGIO: the test listens for it to know
// that the writer waits on the layer.
volatile sig_atomic_t lease_broken = 0;
void note_break(int) { lease_broken = 1; }

class InPlace : public ::testing::TestWithParam<InPlaceCase> {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "making file systems needs root";
        const InPlaceCase &c = GetParam();
        root_ = mounts_.on_loop(c.name, c.type, c.bytes, c.mkfs);
        if (root_.empty()) GTEST_SKIP() << mounts_.why_not();
        ASSERT_EQ(NO_ERROR, open_named_directory((root_ + "/*.*").c_str()));
        DosSetVerify(1);
        reflink_forks_unswapped = !c.swaps_on_reflink;
    }
    void TearDown() override {
        reflink_forks_unswapped = false;
        DosSetVerify(0);
        if (!listening_) return;
        // The layer makes SIGIO harmless once, on its first lease, where it
        // finds the default; having found this handler, it will not again.
        if (saved_.sa_handler == SIG_DFL) saved_.sa_handler = SIG_IGN;
        sigaction(SIGIO, &saved_, nullptr);
    }
    void listen_for_breaks() {
        struct sigaction sa {};
        sa.sa_handler = note_break;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGIO, &sa, &saved_);
        listening_ = true;
        lease_broken = 0;
    }
    struct sigaction saved_ {};
    bool listening_ = false;
    std::string file() const { return root_ + "/file"; }
    std::string temp() const { return root_ + "/" + TEMP_NAME; }

    ScopedMounts mounts_;
    std::string root_;
};

// Nothing in the directory changes: no entry is made under the temporary
// name or any other, and the directory's times stay; the file is laid out
// by the way of its file system.
TEST_P(InPlace, TheFileGetsNewBlocksAndStaysItself) {
    write_pattern(file(), (off_t{3} << 20) + 5);
    const FileSnapshot before = snapshot_file(file());
    const std::int64_t ctime = ctime_ns(file());
    const std::int64_t directory_mtime = mtime_ns(root_);
    const std::uint64_t blocks = space_map(file()).first_physical;
    Watcher watch;
    watch.add(root_, IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);

    layout_steps.clear();
    swap_step_hook = record_layout_step;
    const int failed = rewrite_file(file().c_str(), temp().c_str());
    swap_step_hook = nullptr;
    ASSERT_EQ(0, failed) << last_failure_line();
    EXPECT_TRUE(only_steps_of(GetParam().lays_out_by));
    for (const WatchEvent &e : watch.drain())
        ADD_FAILURE() << event_names(e.mask) << " " << e.name;
    const FileSnapshot after = snapshot_file(file());
    EXPECT_EQ("", difference_beyond_place(before, after));
    EXPECT_EQ(before.inode, after.inode);
    EXPECT_EQ(ctime, ctime_ns(file()));
    EXPECT_EQ(directory_mtime, mtime_ns(root_));
    EXPECT_NE(blocks, space_map(file()).first_physical);
    EXPECT_FALSE(exists(temp()));
}

// Writes `piece` at each of `offsets` (ascending, far apart) of the new
// file `path`, with 2 MiB written between each two, in the hole between
// them, before the next and punched out again once all are written: the
// pieces lie apart on the disk too, further than a read reads on, so that
// no copy of the file lies worse and each is taken. (Written one after the
// other, XFS lays such pieces side by side, which a copy given its space
// piece by piece does not match; and another file written between lies
// where XFS puts that file.)
void write_pieces_apart(const std::string &path, const std::string &piece,
                        std::initializer_list<off_t> offsets) {
    const int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string between = pattern_bytes(2 << 20, 5);
    const auto size = static_cast<off_t>(between.size());
    // The holes between the pieces, punched whole at the end: space that
    // XFS gave ahead past the end of what was written goes with them.
    std::vector<std::pair<off_t, off_t>> holes;
    off_t last_end = -1;
    for (const off_t at : offsets) {
        if (last_end >= 0) {
            const off_t mid = (last_end + at) / 2 / 4096 * 4096;
            ASSERT_LT(last_end, mid);
            ASSERT_LT(mid + size, at);
            ASSERT_EQ(size, pwrite(fd, between.data(), between.size(), mid));
            ASSERT_EQ(0, fsync(fd));
            holes.emplace_back(last_end, at);
        }
        ASSERT_EQ(static_cast<ssize_t>(piece.size()),
                  pwrite(fd, piece.data(), piece.size(), at));
        ASSERT_EQ(0, fsync(fd));
        last_end = at + static_cast<off_t>(piece.size());
    }
    for (const auto &[start, end] : holes)
        ASSERT_EQ(0, fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                               start, end - start));
    ASSERT_EQ(0, fsync(fd));
    close(fd);
}

// The calls that lay out a file's data anew, counted.
int layout_calls = 0;
void count_layout_call(SwapStep step) {
    if (step == SwapStep::extents_moved || step == SwapStep::range_deduped ||
        step == SwapStep::forks_swapped)
        ++layout_calls;
}

// Pieces apart, with holes of 64 MiB between them and after the last:
// each piece gets new blocks (none goes back into its old ones), the holes
// stay, and no call is spent on them (a hole worked through as data, 8 MiB
// a call, made a file of holes that anyone can make as large as the file
// system allows a run without end).
TEST_P(InPlace, EveryPieceOfAFileWithHolesGetsNewBlocks) {
    ASSERT_NO_FATAL_FAILURE(
        write_pieces_apart(file(), pattern_bytes(64 << 10, 3),
                           {off_t{0}, off_t{64} << 20, off_t{128} << 20}));
    ASSERT_EQ(0, truncate(file().c_str(), off_t{192} << 20));
    const std::vector<DiskRun> old_runs = disk_runs(file());
    ASSERT_EQ(3u, old_runs.size());
    const FileSnapshot before = snapshot_file(file());

    layout_calls = 0;
    swap_step_hook = count_layout_call;
    const int failed = rewrite_file(file().c_str(), temp().c_str());
    swap_step_hook = nullptr;
    ASSERT_EQ(0, failed) << last_failure_line();
    EXPECT_LE(layout_calls, 3);
    const FileSnapshot after = snapshot_file(file());
    EXPECT_EQ("", difference_beyond_place(before, after));
    EXPECT_EQ(before.inode, after.inode);
    const std::vector<DiskRun> new_runs = disk_runs(file());
    ASSERT_EQ(old_runs.size(), new_runs.size());
    for (std::size_t i = 0; i < new_runs.size(); ++i) {
        EXPECT_EQ(old_runs[i].logical, new_runs[i].logical);
        EXPECT_EQ(old_runs[i].length, new_runs[i].length);
        for (const DiskRun &old : old_runs)
            EXPECT_TRUE(new_runs[i].physical >= old.physical + old.length ||
                        old.physical >=
                            new_runs[i].physical + new_runs[i].length)
                << "the piece at " << new_runs[i].logical
                << " lies in old blocks";
    }
}

// Written to between the copy and the swap, in its data or in its hole
// (where the copy has no block to give): the swap refuses, or, for a write
// into the hole where that is not seen, leaves it where it was written;
// the file keeps what was written either way, and the copy goes.
// The hole is longer than a read reads on over, so that the file's two
// pieces are a seek apart however they lie, and its copy is taken wherever
// the allocator puts the pieces.
TEST_P(InPlace, AChangeBeforeTheSwapIsNeverSwappedOver) {
    constexpr off_t HOLE = off_t{1} << 20, HOLE_END = off_t{3} << 20;
    const struct {
        const char *where;
        off_t at;
        bool seen;
    } changes[] = {{"in the data", off_t{1} << 19, true},
                   {"in the hole", 5 << 18, GetParam().sees_writes_in_holes}};
    for (const auto &change : changes) {
        SCOPED_TRACE(change.where);
        write_pattern(file(), (off_t{4} << 20) + 1);
        const int made = open(file().c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(made, 0);
        ASSERT_EQ(0, fallocate(made, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                               HOLE, HOLE_END - HOLE));
        close(made);
        listen_for_breaks();
        ASSERT_EQ(NO_ERROR, DosCopy(file().c_str(), temp().c_str(), 0));
        std::string expected = read_file(file());
        if (GetParam().leased) {
            // The writer waits for the lease, which the refused swap then
            // gives up; on XFS with reflink the dedupe takes its place.
            PausedWriter writer(file(), "appended");
            for (int i = 0; i < 10000 && !lease_broken; ++i) usleep(1000);
            ASSERT_TRUE(lease_broken);
            if (GetParam().swaps_on_reflink) {
                EXPECT_EQ(NO_ERROR, DosDelete(file().c_str()))
                    << last_failure_line();
            } else {
                EXPECT_EQ(ERROR_SHARING_VIOLATION, DosDelete(file().c_str()));
                EXPECT_EQ(found(Cause::writer), last_status());
                EXPECT_EQ(NO_ERROR, DosDelete(temp().c_str()));
            }
            ASSERT_TRUE(writer.wait_opened(10000));
            EXPECT_TRUE(writer.write_and_end());
            expected += "appended";
        } else {
            const int fd = open(file().c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(4, pwrite(fd, "MID!", 4, change.at));
            close(fd);
            expected.replace(static_cast<std::size_t>(change.at), 4, "MID!");
            if (change.seen) {
                EXPECT_EQ(ERROR_CRC, DosDelete(file().c_str()));
                EXPECT_EQ(found(Cause::changed), last_status());
                EXPECT_EQ(NO_ERROR, DosDelete(temp().c_str()));
            } else {
                EXPECT_EQ(NO_ERROR, DosDelete(file().c_str()))
                    << last_failure_line();
            }
        }
        EXPECT_TRUE(read_file(file()) == expected);
        EXPECT_FALSE(exists(temp()));
        ASSERT_EQ(0, unlink(file().c_str()));
    }
}

// What the hook below does to the file after the first of its pieces was
// laid out (or, for a swap of data forks, which is one call, once its
// lease was given up for it), and how often it has.
std::string changed_file;
bool (*change_to_make)(int fd) = nullptr;
int changes_made = 0;
void change_after_first_piece(SwapStep step) {
    if (changes_made > 0 ||
        (step != SwapStep::extents_moved && step != SwapStep::range_deduped &&
         step != SwapStep::lease_given_up))
        return;
    const int fd = open(changed_file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (change_to_make(fd)) ++changes_made;
    close(fd);
}

// The file of the test below: a piece at 0 and one at 64 MiB.
constexpr off_t LAST_PIECE = off_t{64} << 20, PIECE = off_t{64} << 10;

// The last piece changed after the map of pieces was asked and before it
// was laid out: the swap refuses, for the file changed, and the file keeps
// the change. ext4 had told another cause for each: moving nothing again
// and again where the last piece was punched out (as a move begun after a
// file's last extent does), "a write made no progress"; and a move into a
// file cut short, EINVAL, as a dedupe did. A swap of data forks told
// EINVAL for the hole and EFAULT for the file cut short.
TEST_P(InPlace, AChangeDuringTheSwapIsSeenAsOne) {
    const struct {
        const char *what;
        bool (*make)(int fd);
    } changes[] = {
        {"the last piece punched out",
         [](int fd) {
             return fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                              LAST_PIECE, PIECE) == 0;
         }},
        {"cut short in its last piece",
         [](int fd) { return ftruncate(fd, LAST_PIECE + 4096) == 0; }},
    };
    // The same change made to a file of the same bytes tells what the file
    // must hold.
    const std::string model = root_ + "/model";
    for (const auto &change : changes) {
        SCOPED_TRACE(change.what);
        const std::string piece = pattern_bytes(PIECE, 3);
        ASSERT_NO_FATAL_FAILURE(
            write_pieces_apart(file(), piece, {off_t{0}, LAST_PIECE}));
        const int fd =
            open(model.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        for (const off_t at : {off_t{0}, LAST_PIECE})
            ASSERT_EQ(static_cast<ssize_t>(piece.size()),
                      pwrite(fd, piece.data(), piece.size(), at));
        ASSERT_TRUE(change.make(fd));
        close(fd);
        ASSERT_EQ(NO_ERROR, DosCopy(file().c_str(), temp().c_str(), 0));

        changed_file = file();
        change_to_make = change.make;
        changes_made = 0;
        swap_step_hook = change_after_first_piece;
        const APIRET deleted = DosDelete(file().c_str());
        swap_step_hook = nullptr;
        ASSERT_EQ(1, changes_made);
        EXPECT_EQ(ERROR_CRC, deleted);
        EXPECT_EQ(found(Cause::changed), last_status());
        EXPECT_EQ(NO_ERROR, DosDelete(temp().c_str()));
        EXPECT_TRUE(read_file(file()) == read_file(model));
        ASSERT_EQ(0, unlink(file().c_str()));
        ASSERT_EQ(0, unlink(model.c_str()));
    }
}

// Where the times could miss a change made right after they were asked (a
// kernel before 6.13), a swap of data forks, which compares them, could
// swap over a write made just after the lease was given up: no file swaps
// data forks. XFS with reflink dedupes it; XFS without reflink gives the
// copy the file's name; the other ways compare no times.
TEST_P(InPlace, WhereTimesMayMissAChangeNoFileSwapsDataForks) {
    write_pattern(file(), (off_t{3} << 20) + 5);
    const FileSnapshot before = snapshot_file(file());
    times_miss_changes = true;
    layout_steps.clear();
    swap_step_hook = record_layout_step;
    const int failed = rewrite_file(file().c_str(), temp().c_str());
    swap_step_hook = nullptr;
    times_miss_changes = false;
    ASSERT_EQ(0, failed) << last_failure_line();
    const FileSnapshot after = snapshot_file(file());
    EXPECT_EQ("", difference_beyond_place(before, after));
    const InPlaceCase &c = GetParam();
    if (c.lays_out_by != SwapStep::forks_swapped) {
        EXPECT_TRUE(only_steps_of(c.lays_out_by));
    } else if (c.swaps_on_reflink) {
        EXPECT_TRUE(only_steps_of(SwapStep::range_deduped));
    } else {
        EXPECT_TRUE(layout_steps.empty());
        EXPECT_NE(before.inode, after.inode) << "not given the copy's name";
    }
}

// The writer that the hook below starts, the first time a piece of the
// copy is read back, on the file it names; the hook returns once the
// writer waits for the lease.
std::string file_to_write;
std::unique_ptr<PausedWriter> writer_during_copy;
void start_writer_once(unsigned char *, std::size_t) {
    if (writer_during_copy) return;
    writer_during_copy = std::make_unique<PausedWriter>(file_to_write, "new");
    for (int i = 0; i < 10000 && !lease_broken; ++i) usleep(1000);
}

// On XFS with reflink a writer that comes while the file is copied for a
// swap of data forks waits only until the next piece: the lease is given
// up, and the file is copied again for the dedupe, which needs none and
// shares only what is still the same. The file is laid out anew all the
// same, and the writer's bytes are its own.
TEST_P(InPlace, AWriterDuringTheCopyIsLetInAndTheDedupeLaysTheFileOut) {
    if (!GetParam().swaps_on_reflink)
        GTEST_SKIP() << "only XFS with reflink has the two ways";
    write_pattern(file(), (off_t{3} << 20) + 5);
    const std::string expected = read_file(file()) + "new";
    const std::uint64_t blocks = space_map(file()).first_physical;
    listen_for_breaks();
    file_to_write = file();
    layout_steps.clear();
    read_back_hook = start_writer_once;
    swap_step_hook = record_layout_step;
    const APIRET copied = DosCopy(file().c_str(), temp().c_str(), 0);
    read_back_hook = nullptr;
    const APIRET deleted = DosDelete(file().c_str());
    swap_step_hook = nullptr;
    ASSERT_TRUE(writer_during_copy);
    EXPECT_TRUE(lease_broken);
    EXPECT_EQ(NO_ERROR, copied) << last_failure_line();
    EXPECT_EQ(NO_ERROR, deleted) << last_failure_line();
    EXPECT_TRUE(only_steps_of(SwapStep::range_deduped));
    EXPECT_TRUE(writer_during_copy->wait_opened(10000));
    EXPECT_TRUE(writer_during_copy->write_and_end());
    writer_during_copy.reset();
    EXPECT_TRUE(read_file(file()) == expected);
    EXPECT_NE(blocks, space_map(file()).first_physical);
    EXPECT_FALSE(exists(temp()));
}

// A file with attributes of its own, in more pieces than its inode holds:
// on XFS its data fork has less room there than that of a donor without any,
// or with only the ACL its directory passes on, and the kernel swaps the
// two only where each fits the other's room in the same format. It is laid
// out anew all the same, and keeps its attributes and bytes.
TEST_P(InPlace, AFragmentedFileWithAttributesIsLaidOutAnew) {
    const std::string acl_dir = root_ + "/acl";
    ASSERT_EQ(0, mkdir(acl_dir.c_str(), 0755));
    const std::string acl = acl_with_named_user();
    ASSERT_EQ(0, setxattr(acl_dir.c_str(), "system.posix_acl_default",
                          acl.data(), acl.size(), 0));
    for (const std::string &dir : {root_, acl_dir}) {
        SCOPED_TRACE(dir);
        const std::string path = dir + "/file";
        const std::string pieces = root_ + "/pieces";
        ASSERT_EQ(0, mkdir(pieces.c_str(), 0755));
        break_free_space(pieces, 64 << 10);
        write_pattern(path, off_t{1} << 20);
        if (!set_user_xattr(path, "note", std::string(200, 'n')))
            GTEST_SKIP() << "no user attributes here";
        // Allocated while the free space lies in holes, which are then
        // freed for the copy.
        const std::size_t runs = disk_runs(path).size();
        std::filesystem::remove_all(pieces);
        sync();
        // On XFS, more than the 7 extents that it keeps in this file's
        // inode, no more than the 21 that a donor without attributes keeps
        // there. Elsewhere only in pieces (btrfs made 6 of them once, on a
        // busy machine).
        if (std::string(GetParam().type) == "xfs") {
            ASSERT_GT(runs, 7u);
            ASSERT_LE(runs, 21u);
        } else {
            ASSERT_GT(runs, 1u);
        }
        const FileSnapshot before = snapshot_file(path);

        ASSERT_EQ(NO_ERROR, open_named_directory((dir + "/*.*").c_str()));
        ASSERT_EQ(0,
                  rewrite_file(path.c_str(), (dir + "/" + TEMP_NAME).c_str()))
            << last_failure_line();
        const FileSnapshot after = snapshot_file(path);
        EXPECT_EQ("", difference_beyond_place(before, after));
        EXPECT_EQ(before.inode, after.inode);
        EXPECT_LT(disk_runs(path).size(), runs);
        EXPECT_FALSE(exists(dir + "/" + TEMP_NAME));
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, InPlace, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<InPlaceCase> &row) {
                             return std::string(row.param.name);
                         });

}  // namespace
