// query_layout on the file systems whose maps it reads: the runs a file
// lies in, the fewest its file system gives a file of its size (the
// longest run of each, holes, compression), shared extents; that asking
// changes nothing; and that it tells only of the file that was listed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "disk_layout.h"
#include "last_failure.h"
#include "platform.h"
#include "scoped_mounts.h"
#include "scoped_temp_dir.h"

namespace {

constexpr off_t KIB = 1024;
constexpr off_t MIB = 1024 * KIB;

struct FileSystemCase {
    LoopImage image;
    off_t longest;  ///< the longest run it gives a file, as made here
    bool reflinks;
    bool compresses;
};

void PrintTo(const FileSystemCase &c, std::ostream *os) { *os << c.image.name; }

// Made so that a file a little longer than the longest run fits in the
// free space once that is broken: ext4 with blocks of 1 KiB, whose
// extents hold 32 MiB; XFS with allocation groups of 80 MiB (room for
// its log in one).
const FileSystemCase FILE_SYSTEMS[] = {
    {{"ext4",
      "ext4",
      128 * MIB,
      {"mkfs.ext4", "-q", "-F", "-b", "1024", "-m", "0", "-E",
       "lazy_itable_init=0,lazy_journal_init=0"}},
     32 * MIB,
     false,
     false},
    {{"xfs", "xfs", 320 * MIB, {"mkfs.xfs", "-q", "-f", "-d", "agsize=80m"}},
     80 * MIB,
     true,
     false},
    {{"btrfs", "btrfs", 400 * MIB, {"mkfs.btrfs", "-q", "-f"}},
     128 * MIB,
     true,
     true},
};

file_layout layout_of(const std::string &path) {
    file_layout l{};
    const APIRET rc = query_layout(path.c_str(), &l);
    EXPECT_EQ(rc, NO_ERROR) << path << ": " << last_failure_line();
    return l;
}

void flush(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(fsync(fd), 0);
    close(fd);
}

// Writes `len` bytes of a pattern at `at` of `path`, made if need be.
void put(const std::string &path, off_t at, off_t len) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    const std::string data = pattern_bytes(static_cast<std::size_t>(len));
    EXPECT_EQ(pwrite(fd, data.data(), data.size(), at),
              static_cast<ssize_t>(len));
    close(fd);
}

class LayoutOf : public ::testing::TestWithParam<FileSystemCase> {
  protected:
    void SetUp() override {
        const FileSystemCase &c = GetParam();
        root_ = mounts_.on_loop(c.image);
        if (root_.empty()) GTEST_SKIP() << mounts_.why_not();
    }

    // What query_layout tells of `name`, checked against the runs the test
    // finds itself.
    file_layout told(const std::string &name) {
        const std::string path = root_ + "/" + name;
        const file_layout l = layout_of(path);
        EXPECT_TRUE(l.known) << name;
        EXPECT_EQ(l.extents, disk_runs(path).size()) << name;
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(l.bytes, static_cast<unsigned long long>(st.st_size));
        return l;
    }

    ScopedMounts mounts_;
    std::string root_;
};

TEST_P(LayoutOf, RunsAgainstTheFewestTheFileSystemGives) {
    const FileSystemCase &c = GetParam();
    write_in_one_run(root_ + "/plain", 1 * MIB);
    // The far piece first: XFS keeps no space ahead inside the size then.
    put(root_ + "/sparse", 2 * MIB, 64 * KIB);
    put(root_ + "/sparse", 0, 64 * KIB);
    write_file(root_ + "/empty", "");
    flush(root_ + "/sparse");
    if (c.compresses) {
        // A directory marked so has its new files compressed.
        const std::string packed = root_ + "/packed";
        ASSERT_EQ(mkdir(packed.c_str(), 0755), 0);
        const int fd = open(packed.c_str(), O_RDONLY | O_DIRECTORY);
        int flags = FS_COMPR_FL;
        ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << strerror(errno);
        close(fd);
        write_file(packed + "/text", std::string(1 * MIB, 'p'));
        flush(packed + "/text");
    }
    // Free space in holes of 1 MiB: a file longer than the longest run
    // lies in many, and could lie in two.
    const std::string fill = root_ + "/fill";
    ASSERT_EQ(mkdir(fill.c_str(), 0755), 0);
    break_free_space(fill, 1 * MIB);
    write_pattern(root_ + "/long", c.longest + 1 * MIB);
    flush(root_ + "/long");

    file_layout l = told("plain");
    EXPECT_EQ(l.extents, 1u);
    EXPECT_EQ(l.best, 1u);
    EXPECT_FALSE(l.shared);
    // Each stretch of data between holes needs a run of its own.
    l = told("sparse");
    EXPECT_EQ(l.extents, 2u);
    EXPECT_EQ(l.best, 2u);
    l = told("empty");
    EXPECT_EQ(l.extents, 0u);
    EXPECT_EQ(l.best, 0u);
    l = told("long");
    EXPECT_GT(l.extents, 2u);
    EXPECT_EQ(l.best, 2u) << "one run per " << c.longest / MIB << " MiB";
    if (c.compresses) {
        // btrfs compresses 128 KiB at a time, each piece an extent.
        l = told("packed/text");
        EXPECT_GE(l.extents, 2u);
        EXPECT_EQ(l.best, l.extents);
    }
    if (c.reflinks) {
        ASSERT_TRUE(reflink(root_ + "/plain", root_ + "/clone"));
        EXPECT_TRUE(told("plain").shared);
        EXPECT_TRUE(told("clone").shared);
    }
}

// Whether the first extent of the file at `path` still waits for its
// blocks (delayed allocation), as a map asked without a flush shows it.
bool waits_for_blocks(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    alignas(fiemap) unsigned char
        space[sizeof(fiemap) + sizeof(fiemap_extent)] = {};
    auto *map = reinterpret_cast<fiemap *>(space);
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_extent_count = 1;
    const bool got = ioctl(fd, FS_IOC_FIEMAP, map) == 0;
    close(fd);
    return got && map->fm_mapped_extents == 1 &&
           (map->fm_extents[0].fe_flags & FIEMAP_EXTENT_DELALLOC) != 0;
}

// Asking writes nothing back and touches no time: a file still being
// written is told as its file system has planned it.
TEST_P(LayoutOf, AskingChangesNothing) {
    const std::string path = root_ + "/dirty";
    put(path, 0, 1 * MIB);
    struct stat before {
    }, after{};
    struct timespec old[2] = {{1'000'000'000, 0}, {UTIME_OMIT, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    // Under a load of other writers the kernel may write it back itself.
    if (!waits_for_blocks(path))
        GTEST_SKIP() << "written back before it could be asked";
    const file_layout l = layout_of(path);
    EXPECT_TRUE(waits_for_blocks(path)) << "written back";
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_TRUE(l.known);
    EXPECT_EQ(l.extents, 1u);
    EXPECT_EQ(l.bytes, static_cast<unsigned long long>(1 * MIB));
    EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
    EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, LayoutOf,
                         ::testing::ValuesIn(FILE_SYSTEMS),
                         [](const auto &param_info) {
                             return std::string(param_info.param.image.name);
                         });

TEST(LayoutWithoutMap, TellsOnlyTheSize) {
    if (access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no /dev/shm";
    ScopedTempDir dir("/dev/shm");
    write_file(dir / "f", "twelve bytes");
    const file_layout l = layout_of(dir / "f");
    EXPECT_FALSE(l.known);
    EXPECT_EQ(l.extents, 0u);
    EXPECT_EQ(l.bytes, 12u);
}

// What took the listed name since the listing handed it out is not told
// of; a FIFO does not hold the call up.
struct SwappedCase {
    const char *name;
    void (*put_in_place)(const std::string &path);
    Status cause;
};

void PrintTo(const SwappedCase &c, std::ostream *os) { *os << c.name; }

const SwappedCase SWAPPED[] = {
    {"another_file",
     [](const std::string &path) {
         write_file(path + ".new", "another");
         ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
     },
     found(Cause::not_listed)},
    {"fifo",
     [](const std::string &path) {
         ASSERT_EQ(mkfifo((path + ".new").c_str(), 0644), 0);
         ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
     },
     found(Cause::not_plain)},
};

class LayoutOfSwapped : public ::testing::TestWithParam<SwappedCase> {};

TEST_P(LayoutOfSwapped, IsRefusedWithItsCause) {
    ScopedTempDir dir;
    write_file(dir / "a", "listed");
    const std::string pattern = dir / "*.*";
    ASSERT_EQ(open_named_directory(pattern.c_str()), NO_ERROR);
    FILEFINDBUF3 buf{};
    HDIR handle = HDIR_CREATE;
    ULONG count = 1;
    ASSERT_EQ(DosFindFirst(pattern.c_str(), &handle, FILE_NORMAL, &buf,
                           sizeof buf, &count, FIL_STANDARD),
              NO_ERROR);
    ASSERT_STREQ(buf.achName, "a");
    GetParam().put_in_place(dir / "a");
    file_layout l{};
    EXPECT_NE(query_layout((dir / "a").c_str(), &l), NO_ERROR);
    EXPECT_EQ(last_status(), GetParam().cause);
    EXPECT_FALSE(l.known);
    DosFindClose(handle);
}

INSTANTIATE_TEST_SUITE_P(Names, LayoutOfSwapped, ::testing::ValuesIn(SWAPPED),
                         [](const auto &param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace
