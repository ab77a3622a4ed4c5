// The built binary rewrites a small tree on each kind of file system it
// must work on. They differ where the layer depends on them: whether two
// names can be swapped in one step (RENAME_EXCHANGE) or the copy is renamed
// over the original's name, whether user xattrs are kept, how fine the times
// are, whether holes can be found, and, on overlayfs, that a file of the lower
// layer is copied up when it is renamed. Each row makes its file system afresh
// on a small image or in memory, and says which swap it offers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "file_snapshot.h"
#include "file_users.h"
#include "packwalk_texts.h"
#include "run_program.h"
#include "scoped_mounts.h"
#include "scoped_temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t ctime_ns(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot stat " + path);
    return std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
}

// Where on the device the file's first byte lies: what tells a file given
// new blocks in place from one left alone.
std::uint64_t first_block(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    alignas(struct fiemap) unsigned char
        space[sizeof(struct fiemap) + sizeof(struct fiemap_extent)] = {};
    auto *map = reinterpret_cast<struct fiemap *>(space);
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = 1;
    const bool ok = ioctl(fd, FS_IOC_FIEMAP, map) == 0;
    close(fd);
    if (!ok) throw std::runtime_error("cannot map " + path);
    return map->fm_mapped_extents == 0 ? 0 : map->fm_extents[0].fe_physical;
}

std::int64_t mtime_ns(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot stat " + path);
    return std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

enum class Kind {
    ext4,
    xfs,
    xfs_without_reflink,
    btrfs,
    tmpfs,
    overlay,
    overlay_over_ext4,
    fuse2fs
};

struct FileSystemCase {
    const char *name;
    Kind kind;
    /// The file system keeps user xattrs whatever the kernel's age; where
    /// false they are set and checked when it takes them.
    bool keeps_user_xattrs;
    /// A rewrite gives the file new blocks in place: it stays the same
    /// inode, with the same change time, in a directory that does not
    /// change.
    bool keeps_inode;
    /// A file that another process has open for writing is rewritten: the
    /// kernel guards the new layout against writers without a lease (all
    /// that keep the inode but XFS's swap of data forks, which compares
    /// only times and so needs the lease while the copy is made).
    bool takes_files_in_use;
};

void PrintTo(const FileSystemCase &c, std::ostream *os) { *os << c.name; }

const FileSystemCase CASES[] = {
    {"ext4", Kind::ext4, true, true, true},
    // mkfs.xfs makes it with reflink, so ranges can share extents.
    {"xfs", Kind::xfs, true, true, true},
    // As XFS was made before reflink: the data forks are swapped instead.
    {"xfs_without_reflink", Kind::xfs_without_reflink, true, true, false},
    {"btrfs", Kind::btrfs, true, true, true},
    // tmpfs has user xattrs from Linux 6.6 on.
    {"tmpfs", Kind::tmpfs, false, false, false},
    // Both layers on one tmpfs, as containers have them: inode numbers
    // stay the same across a copy-up.
    {"overlayfs", Kind::overlay, false, false, false},
    // The lower layer on a read-only ext4, the upper one on a tmpfs, as a
    // live system has them: a file's device (and, without xino, its inode
    // number) changes when it is copied up.
    {"overlayfs_lower_on_ext4", Kind::overlay_over_ext4, false, false, false},
    {"fuse2fs", Kind::fuse2fs, false, false, false},
};

// One file of the tree. The table is in the order in which the tool works:
// a directory's own files in byte order of their names, then each
// subdirectory.
struct Entry {
    const char *path;
    std::string contents;
    unsigned mode;
    std::int64_t atime_ns;
    std::int64_t mtime_ns;
    const char *xattr;  ///< a user xattr to set, or nullptr
    bool sparse;        ///< runs of zeros are left as holes
    bool lower;         ///< on overlayfs, made in the lower layer
};

const std::vector<Entry> &tree() {
    static const std::vector<Entry> entries = {
        {"a.txt", "alpha\n", 0644, 1'600'000'000'123'456'789,
         1'500'000'000'987'654'321, "origin", false, true},
        {"empty", "", 0600, 1'000'000'000'000'000'001,
         1'000'000'000'000'000'002, nullptr, false, false},
        {"large.bin", pattern_bytes(256 << 10, 11), 0640,
         1'650'000'000'000'000'007, 1'650'000'000'000'000'008, nullptr, false,
         true},
        {"read-only", "kept as it is\n", 0444, 1'400'000'000'000'000'003,
         1'400'000'000'000'000'004, nullptr, false, true},
        {"setuid-tool", "elf?", 04755, 1'300'000'000'500'000'000,
         1'300'000'000'000'000'001, nullptr, false, false},
        {"sparse",
         std::string(4096, 'h') + std::string(1 << 20, '\0') + "tail\n", 0644,
         1'200'000'000'000'000'005, 1'200'000'000'000'000'006, nullptr, true,
         true},
        {"sub/one", "one\n", 0644, 1'100'000'000'111'111'111,
         1'100'000'000'222'222'222, "origin", false, true},
        {"sub/two", "two\n", 0664, 1'100'000'000'333'333'333,
         1'100'000'000'444'444'444, nullptr, false, false},
    };
    return entries;
}

bool is_read_only(const Entry &e) { return (e.mode & 0200) == 0; }

// Writes the file, leaving every 4 KiB block of zeros of a sparse one
// unwritten, then sets what a rewrite must keep.
void make_entry(const std::string &root, const Entry &e, bool &xattrs_taken) {
    const std::string path = root + "/" + e.path;
    if (std::strchr(e.path, '/') != nullptr) {
        const std::string parent = path.substr(0, path.rfind('/'));
        if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot make " + parent);
    }
    if (!e.sparse) {
        write_file(path, e.contents, e.mode);
    } else {
        int fd =
            open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) throw std::runtime_error("cannot create " + path);
        const size_t block = 4096;
        for (size_t at = 0; at < e.contents.size(); at += block) {
            const std::string piece = e.contents.substr(at, block);
            if (piece.find_first_not_of('\0') == std::string::npos) continue;
            if (pwrite(fd, piece.data(), piece.size(),
                       static_cast<off_t>(at)) !=
                static_cast<ssize_t>(piece.size()))
                throw std::runtime_error("cannot write " + path);
        }
        if (ftruncate(fd, static_cast<off_t>(e.contents.size())) != 0 ||
            close(fd) != 0)
            throw std::runtime_error("cannot finish " + path);
    }
    if (chmod(path.c_str(), e.mode) != 0)
        throw std::runtime_error("cannot chmod " + path);
    if (e.xattr != nullptr &&
        !set_user_xattr(path, e.xattr, std::string("from ") + e.path))
        xattrs_taken = false;
    set_times(path, e.atime_ns, e.mtime_ns);
}

// How the layer will swap a copy in here, found as the layer finds it:
// by asking for the exchange of two scratch files. Returns "exchange" or
// "rename", or what went wrong.
std::string probe_swap(const std::string &dir) {
    const std::string a = dir + "/.probe-a", b = dir + "/.probe-b";
    write_file(a, "a");
    write_file(b, "b");
    std::string kind;
    if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) ==
        0) {
        kind = read_file(a) == "b" && read_file(b) == "a"
                   ? "exchange"
                   : "an exchange that left the names as they were";
    } else if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        kind = "rename";
    } else {
        kind = std::string("RENAME_EXCHANGE failed: ") + std::strerror(errno);
    }
    for (const auto &p : {a, b}) unlink(p.c_str());
    return kind;
}

class FileSystems : public ::testing::TestWithParam<FileSystemCase> {
  protected:
    /// Mounts the row's file system and returns the directory to work in;
    /// on overlayfs the lower part of the tree is in place already. Empty,
    /// with `mounts_.why_not()` saying why, when this machine cannot have
    /// it.
    std::string prepare(Kind kind);

    ScopedMounts mounts_;
    bool lower_built_ = false;
    bool xattrs_taken_ = true;
};

std::string FileSystems::prepare(Kind kind) {
    switch (kind) {
        // The smallest images that each mkfs takes (or, for ext4, that
        // hold a journal and the tree twice).
        case Kind::ext4:
            return mounts_.on_loop("ext4", "ext4", 8 << 20,
                                   {"mkfs.ext4", "-q", "-F", "-I", "256"});
        case Kind::xfs:
            return mounts_.on_loop("xfs", "xfs", 300 << 20,
                                   {"mkfs.xfs", "-q", "-f"});
        case Kind::xfs_without_reflink:
            return mounts_.on_loop("xfs", "xfs", 300 << 20,
                                   {"mkfs.xfs", "-q", "-f", "-m", "reflink=0"});
        case Kind::btrfs:
            return mounts_.on_loop("btrfs", "btrfs", 110 << 20,
                                   {"mkfs.btrfs", "-q", "-f"});
        case Kind::tmpfs: {
            std::string dir = mounts_.new_dir("tmpfs");
            return mounts_.mount_at("tmpfs", dir, "tmpfs", 0, "size=16m") ? dir
                                                                          : "";
        }
        case Kind::overlay:
        case Kind::overlay_over_ext4: {
            std::string lower;
            const std::string layers = mounts_.new_dir("layers");
            if (!mounts_.mount_at("tmpfs", layers, "tmpfs", 0, "size=16m"))
                return "";
            if (kind == Kind::overlay) {
                lower = layers + "/lower";
                if (mkdir(lower.c_str(), 0755) != 0)
                    throw std::runtime_error("cannot make " + lower);
            } else {
                lower = mounts_.on_loop("lower", "ext4", 8 << 20,
                                        {"mkfs.ext4", "-q", "-F", "-I", "256"});
                if (lower.empty()) return "";
            }
            for (const auto &e : tree())
                if (e.lower) make_entry(lower, e, xattrs_taken_);
            lower_built_ = true;
            if (kind == Kind::overlay_over_ext4 &&
                mount(nullptr, lower.c_str(), nullptr, MS_REMOUNT | MS_RDONLY,
                      nullptr) != 0)
                throw std::runtime_error("cannot remount the lower layer: " +
                                         std::string(std::strerror(errno)));
            for (const char *d : {"upper", "work"})
                if (mkdir((layers + "/" + d).c_str(), 0755) != 0)
                    throw std::runtime_error("cannot make " + layers + "/" + d);
            const std::string merged = mounts_.new_dir("overlayfs");
            return mounts_.mount_at("overlay", merged, "overlay", 0,
                                    "lowerdir=" + lower +
                                        ",upperdir=" + layers +
                                        "/upper,workdir=" + layers + "/work")
                       ? merged
                       : "";
        }
        case Kind::fuse2fs:
            // fuse2fs writes no journal, so the image has none.
            return mounts_.on_fuse2fs(
                "fuse2fs", 8 << 20,
                {"mkfs.ext4", "-q", "-F", "-I", "256", "-O", "^has_journal"});
    }
    return "";
}

TEST_P(FileSystems, RewritesATreeInPlace) {
    if (geteuid() != 0) GTEST_SKIP() << "making file systems needs root";
    const FileSystemCase &fs = GetParam();
    const auto start = Clock::now();
    const std::string root = prepare(fs.kind);
    if (root.empty()) GTEST_SKIP() << mounts_.why_not();

    const std::string swap = probe_swap(root);
    RecordProperty("swap", swap);
    EXPECT_TRUE(swap == "exchange" || swap == "rename") << swap;

    for (const auto &e : tree())
        if (!(lower_built_ && e.lower)) make_entry(root, e, xattrs_taken_);
    if (fs.keeps_user_xattrs) {
        ASSERT_TRUE(xattrs_taken_) << "user xattrs";
    }
    RecordProperty("user_xattrs", xattrs_taken_ ? "kept" : "not taken");
    // A FUSE daemon may update the access time on a read whatever
    // O_NOATIME says (fuse2fs does, as relatime would), so the snapshots to
    // compare are taken when a first read has had that effect.
    std::vector<FileSnapshot> before;
    std::vector<std::int64_t> ctimes;
    for (const auto &e : tree()) {
        snapshot_file(root + "/" + e.path);
        before.push_back(snapshot_file(root + "/" + e.path));
        ctimes.push_back(ctime_ns(root + "/" + e.path));
    }
    const std::int64_t root_mtime = mtime_ns(root);

    const auto run_start = Clock::now();
    RunResult r = run_program({PACKWALK_BINARY, root + "/", "-s"});
    const std::chrono::duration<double> run_time = Clock::now() - run_start;

    // A sparse file's copy may be given its pieces further apart than
    // the file has them, wherever the allocator finds room; it is then
    // kept as it is, untouched.
    std::string lines;
    std::vector<bool> kept;
    for (const auto &e : tree()) {
        const std::string path = root + "/" + e.path;
        kept.push_back(e.sparse && r.out.find(entry_line(path, STATUS_KEPT)) !=
                                       std::string::npos);
        lines += entry_line(path, is_read_only(e) ? STATUS_READONLY
                                  : kept.back()   ? STATUS_KEPT
                                                  : STATUS_DONE);
    }
    EXPECT_EQ(r.out, BANNER + lines + COMPLETED_REPORT);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code(), 0) << "signal " << r.signal();
    for (size_t i = 0; i < tree().size(); ++i) {
        const Entry &e = tree()[i];
        SCOPED_TRACE(e.path);
        const FileSnapshot after = snapshot_file(root + "/" + e.path);
        EXPECT_EQ(difference_beyond_place(before[i], after), "");
        const bool same_file =
            after.device == before[i].device && after.inode == before[i].inode;
        EXPECT_EQ(same_file, fs.keeps_inode || is_read_only(e) || kept[i])
            << (same_file ? "still the old file"
                          : "replaced, though read-only or kept");
        if (fs.keeps_inode) {
            EXPECT_EQ(ctime_ns(root + "/" + e.path), ctimes[i]);
        }
    }
    if (fs.keeps_inode) {
        EXPECT_EQ(mtime_ns(root), root_mtime);
    }
    EXPECT_FALSE(exists(root + "/" + TEMP_NAME));
    EXPECT_FALSE(exists(root + "/sub/" + TEMP_NAME));

    // How fine the file system keeps times, from what it made of the
    // first file's.
    const std::int64_t kept_mtime = before[0].mtime_ns;
    const std::string times = kept_mtime == tree()[0].mtime_ns ? "nanoseconds"
                              : kept_mtime % 1'000'000'000 == 0
                                  ? "seconds"
                                  : "steps coarser than nanoseconds";
    RecordProperty("times", times);
    std::cout << "[ " << fs.name << " ] swap: " << swap
              << "; user xattrs: " << (xattrs_taken_ ? "kept" : "not taken")
              << "; times to " << times << "; tool ran " << run_time.count()
              << " s, test so far "
              << std::chrono::duration<double>(Clock::now() - start).count()
              << " s\n";
}

// A file that another process holds a lock on, among hundreds of locks on
// other files, is refused on every file system: the lock is asked of the
// kernel for that one file, whatever device number each file system
// reports (btrfs: each subvolume its own).
TEST_P(FileSystems, ALockedFileIsRefusedAmongManyLocks) {
    if (geteuid() != 0) GTEST_SKIP() << "making file systems needs root";
    const std::string root = prepare(GetParam().kind);
    if (root.empty()) GTEST_SKIP() << mounts_.why_not();
    ScopedTempDir scratch;
    UnrelatedLocks earlier(scratch / "earlier", 200);
    ASSERT_TRUE(earlier.ready());
    // A directory of its own: on overlayfs the lower layer holds a tree.
    const std::string dir = root + "/locks";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string file = dir + "/locked";
    write_file(file, "held by another program");
    const FileSnapshot before = snapshot_file(file);
    for (const char how : {'f', 'F', 'p', 'o'}) {
        SCOPED_TRACE(std::string("lock ") + how);
        HeldOpen holder(file, how);
        UnrelatedLocks later(scratch / "later", 200);
        ASSERT_TRUE(holder.ready() && later.ready());
        const RunResult r = run_program({PACKWALK_BINARY, dir + "/"});
        EXPECT_EQ(r.out, BANNER + entry_line(file, STATUS_COPY_FAILED) +
                             failure_report(file));
        EXPECT_EQ(r.err, "packwalk: copy of " + file +
                             ": another process holds a lock on the file\n");
        EXPECT_EQ(r.exit_code(), 1);
    }
    EXPECT_EQ(difference_beyond_place(before, snapshot_file(file)), "");
    EXPECT_EQ(snapshot_file(file).inode, before.inode);
    EXPECT_FALSE(exists(dir + "/" + TEMP_NAME));
}

// A file that another process holds open for writing, and has not written
// yet, is rewritten where it keeps its inode: what the writer writes
// afterwards lands in the file under the name. Where the copy takes the
// name the writer's descriptor would then lead to a file that no name
// leads to, so the copy is refused, and the write lands in the original.
TEST_P(FileSystems, AFileHeldOpenForWritingKeepsWhatIsWrittenAfter) {
    if (geteuid() != 0) GTEST_SKIP() << "making file systems needs root";
    const FileSystemCase &fs = GetParam();
    const std::string root = prepare(fs.kind);
    if (root.empty()) GTEST_SKIP() << mounts_.why_not();
    const std::string dir = root + "/open";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string file = dir + "/held";
    write_pattern(file, 300000, 7);
    const std::string contents = read_file(file);
    const FileSnapshot before = snapshot_file(file);
    const std::string later = "written after the run\n";
    PausedWriter writer(file, later);
    ASSERT_TRUE(writer.wait_opened(5000));

    const RunResult r = run_program({PACKWALK_BINARY, dir + "/"});
    if (fs.takes_files_in_use) {
        EXPECT_EQ(r.out,
                  BANNER + entry_line(file, STATUS_DONE) + COMPLETED_REPORT);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code(), 0);
    } else {
        EXPECT_EQ(r.out, BANNER + entry_line(file, STATUS_COPY_FAILED) +
                             failure_report(file));
        EXPECT_EQ(r.err, "packwalk: copy of " + file +
                             ": another process has the file open for "
                             "writing\n");
        EXPECT_EQ(r.exit_code(), 1);
    }
    const FileSnapshot after = snapshot_file(file);
    EXPECT_EQ(difference_beyond_place(before, after), "");
    EXPECT_EQ(after.inode, before.inode);
    ASSERT_TRUE(writer.write_and_end());
    EXPECT_TRUE(read_file(file) == contents + later);
    EXPECT_FALSE(exists(dir + "/" + TEMP_NAME));
}

INSTANTIATE_TEST_SUITE_P(
    Each, FileSystems, ::testing::ValuesIn(CASES),
    [](const ::testing::TestParamInfo<FileSystemCase> &row) {
        return std::string(row.param.name);
    });

// Sets `add` among the extended flags of `path`, and its hints and
// project ID where they are not 0.
void set_fsx(const std::string &path, unsigned add, unsigned extsize = 0,
             unsigned cowextsize = 0, unsigned projid = 0) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    struct fsxattr x {};
    bool ok = ioctl(fd, FS_IOC_FSGETXATTR, &x) == 0;
    x.fsx_xflags |= add;
    if (extsize != 0) x.fsx_extsize = extsize;
    if (cowextsize != 0) x.fsx_cowextsize = cowextsize;
    if (projid != 0) x.fsx_projid = projid;
    ok = ok && ioctl(fd, FS_IOC_FSSETXATTR, &x) == 0;
    close(fd);
    if (!ok) throw std::runtime_error("cannot set the xflags of " + path);
}

// On XFS, as an administrator sets it up: a file with extent size hints,
// a project and flags keeps them all; a file marked not to be defragmented,
// and one in a directory so marked, is left as it is with its own line.
// With reflink the files share their copies' extents, without it (an
// older XFS) their data forks are swapped: either way they stay themselves.
// (The copy by name, which must carry all of it, is tested in the layer,
// where the way can be chosen.)
class XfsAllocation : public ::testing::TestWithParam<bool> {};

TEST_P(XfsAllocation, HintsAndProjectsAreKeptAndMarkedFilesAreLeftAlone) {
    const bool reflink = GetParam();
    ScopedMounts mounts;
    const std::string root = mounts.on_loop(
        "xfs", "xfs", 300 << 20,
        {"mkfs.xfs", "-q", "-f", "-m", reflink ? "reflink=1" : "reflink=0"});
    if (root.empty()) GTEST_SKIP() << mounts.why_not();
    const std::string hinted = root + "/hinted", marked = root + "/marked",
                      plain = root + "/plain", inner = root + "/dir/inner";
    write_file(hinted, "");
    // A copy-on-write hint needs reflink.
    set_fsx(hinted,
            FS_XFLAG_EXTSIZE | FS_XFLAG_FILESTREAM | FS_XFLAG_NODUMP |
                (reflink ? FS_XFLAG_COWEXTSIZE : 0),
            1 << 20, reflink ? 2 << 20 : 0, 42);
    write_file(hinted, pattern_bytes((3 << 20) + 11));
    write_file(marked, "");
    set_fsx(marked, FS_XFLAG_NODEFRAG);
    write_file(marked, pattern_bytes(70000, 2));
    write_file(plain, pattern_bytes(90000, 3));
    if (mkdir((root + "/dir").c_str(), 0755) != 0)
        throw std::runtime_error("cannot make dir");
    write_file(inner, "made before the mark\n");
    set_fsx(root + "/dir", FS_XFLAG_NODEFRAG);
    std::vector<FileSnapshot> before;
    std::vector<std::uint64_t> space_before;
    for (const auto &p : {hinted, marked, plain, inner}) {
        before.push_back(snapshot_file(p));
        space_before.push_back(first_block(p));
    }

    const RunResult r = run_program({PACKWALK_BINARY, root + "/", "-s"});
    EXPECT_EQ(r.out, BANNER + entry_line(hinted, STATUS_DONE) +
                         entry_line(marked, STATUS_NODEFRAG) +
                         entry_line(plain, STATUS_DONE) +
                         entry_line(inner, STATUS_NODEFRAG) + COMPLETED_REPORT);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code(), 0) << "signal " << r.signal();
    const bool rewritten[] = {true, false, true, false};
    std::size_t i = 0;
    for (const auto &p : {hinted, marked, plain, inner}) {
        SCOPED_TRACE(p);
        const FileSnapshot after = snapshot_file(p);
        EXPECT_EQ(difference_beyond_place(before[i], after), "");
        EXPECT_EQ(after.inode, before[i].inode);
        if (rewritten[i]) {
            EXPECT_NE(space_before[i], first_block(p)) << "not rewritten";
        } else {
            EXPECT_EQ(space_before[i], first_block(p)) << "rewritten";
        }
        ++i;
    }
    EXPECT_EQ(before[0].extsize, 1u << 20) << "the hint was not set";
    EXPECT_EQ(before[0].projid, 42u);
}

INSTANTIATE_TEST_SUITE_P(Reflink, XfsAllocation, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &row) {
                             return row.param ? "reflink" : "without_reflink";
                         });

}  // namespace
