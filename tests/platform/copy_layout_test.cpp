// A rewrite keeps where a file has space: data stays data, a hole stays a
// hole, and space that fallocate reserved without writing it (inside the
// size or beyond it, as databases and download clients do) stays reserved
// and unwritten, whether or not its pages are in the cache.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>

#include "disk_layout.h"
#include "file_snapshot.h"
#include "last_failure.h"
#include "packwalk.h"
#include "platform.h"
#include "scoped_mounts.h"
#include "scoped_temp_dir.h"
#include "space_map.h"
#include "way_of_names.h"

namespace {

constexpr off_t KIB = 1024;
constexpr off_t MIB = 1024 * KIB;

// Writes `len` bytes of a pattern at `at`.
void put(int fd, off_t at, off_t len) {
    std::string data(static_cast<std::size_t>(len), '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] =
            static_cast<char>('a' + (i + static_cast<std::size_t>(at)) % 23);
    ASSERT_EQ(static_cast<ssize_t>(len),
              pwrite(fd, data.data(), data.size(), at));
}

// Reserves [at, at + len) as fallocate does; skips the row where the file
// system cannot.
void reserve(int fd, int mode, off_t at, off_t len) {
    if (fallocate(fd, mode, at, len) == 0) return;
    if (errno == EOPNOTSUPP)
        GTEST_SKIP() << "the file system has no fallocate with mode " << mode;
    FAIL() << "fallocate: " << std::strerror(errno);
}

struct LayoutCase {
    const char *name;
    bool reserved;  ///< has space that fallocate reserved but nobody wrote
    std::function<void(int fd)> make;
};

const LayoutCase LAYOUT_CASES[] = {
    {"plain", false, [](int fd) { put(fd, 0, 16 * KIB); }},
    {"reserved_beyond_the_end", true,
     [](int fd) {
         put(fd, 0, 4 * KIB);
         reserve(fd, FALLOC_FL_KEEP_SIZE, 0, 4 * MIB);
     }},
    {"reserved_beyond_an_unaligned_end", true,
     [](int fd) {
         put(fd, 0, 5000);
         reserve(fd, FALLOC_FL_KEEP_SIZE, 0, 4 * MIB);
     }},
    {"empty_with_reserve", true,
     [](int fd) { reserve(fd, FALLOC_FL_KEEP_SIZE, 0, 1 * MIB); }},
    {"unwritten_inside", true,
     [](int fd) {
         put(fd, 0, 4 * KIB);
         reserve(fd, 0, 0, 1 * MIB);
     }},
    {"only_unwritten", true, [](int fd) { reserve(fd, 0, 0, 1 * MIB); }},
    {"data_unwritten_hole_data_reserve", true,
     [](int fd) {
         put(fd, 0, 8 * KIB);
         reserve(fd, 0, 8 * KIB, 64 * KIB);
         put(fd, 256 * KIB, 4 * KIB);
         reserve(fd, FALLOC_FL_KEEP_SIZE, 1 * MIB, 1 * MIB);
     }},
    {"one_block_hole_and_attribute_block", false,
     [](int fd) {
         // On ext4 an attribute this large takes a block of its own, so the
         // file has as many blocks as its size needs although it has a hole.
         put(fd, 0, 4 * KIB);
         put(fd, 8 * KIB, 4 * KIB);
         const std::string value(3000, 'x');
         if (fsetxattr(fd, "user.big", value.data(), value.size(), 0) == 0)
             return;
         if (errno == EOPNOTSUPP)
             GTEST_SKIP() << "the file system has no user attributes";
         FAIL() << "fsetxattr: " << std::strerror(errno);
     }},
};

struct Place {
    const char *name;
    const char *base;  ///< "" for $TMPDIR or /tmp
};

const Place PLACES[] = {{"tmpdir", ""}, {"dev_shm", "/dev/shm"}};

void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.name; }
void PrintTo(const Place &p, std::ostream *os) { *os << p.name; }

class RewriteKeepsSpace
    : public ::testing::TestWithParam<std::tuple<LayoutCase, Place, bool>> {
  protected:
    void TearDown() override { DosSetVerify(0); }
    WayOfNames names_;  // the copy, with the layout it was given, is the file
};

TEST_P(RewriteKeepsSpace, AllocatedRangesAndHoles) {
    const auto &[c, place, cold] = GetParam();
    if (*place.base != '\0' && access(place.base, W_OK) != 0)
        GTEST_SKIP() << place.base << " is not there";
    ScopedTempDir dir(place.base);
    const std::string path = dir / "file";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    c.make(fd);
    close(fd);
    if (IsSkipped() || HasFatalFailure()) return;
    // Reads every byte: the pages of unwritten ranges are cached as zeros.
    const FileSnapshot before = snapshot_file(path);
    const SpaceMap map_before = space_map(path);
    if (cold) drop_cached_pages(path);

    DosSetVerify(1);
    ASSERT_EQ(0, rewrite_file(path.c_str(), (dir / TEMP_NAME).c_str()))
        << last_failure_line();
    const FileSnapshot after = snapshot_file(path);
    EXPECT_EQ("", difference_beyond_place(before, after));
    EXPECT_NE(before.inode, after.inode) << "not rewritten";
    EXPECT_EQ(map_before.ranges, space_map(path).ranges);
    if (map_before.from_fiemap || !c.reserved)
        EXPECT_EQ(before.blocks, after.blocks);
    else  // what only FIEMAP would show cannot be kept
        EXPECT_LE(after.blocks, before.blocks)
            << "fallocated pages show as holes here and are left out";
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, RewriteKeepsSpace,
    ::testing::Combine(::testing::ValuesIn(LAYOUT_CASES),
                       ::testing::ValuesIn(PLACES), ::testing::Bool()),
    [](const auto &param_info) {
        return std::string(std::get<0>(param_info.param).name) + "_" +
               std::get<1>(param_info.param).name +
               (std::get<2>(param_info.param) ? "_cold" : "_cached");
    });

// Whether the file at `path` keeps its data with its metadata.
bool data_inline(const std::string &path) {
    return has_extent_flagged(path, FIEMAP_EXTENT_DATA_INLINE);
}

const LoopImage INLINE_IMAGES[] = {
    {"ext4_inline_data",
     "ext4",
     64 * MIB,
     {"mkfs.ext4", "-q", "-F", "-O", "inline_data"}},
    {"btrfs", "btrfs", 128 * MIB, {"mkfs.btrfs", "-q", "-f"}},
};

class RewriteKeepsInline : public ::testing::TestWithParam<LoopImage> {
  protected:
    void TearDown() override { DosSetVerify(0); }
    ScopedMounts mounts_;
};

// A small file whose data the file system keeps with its metadata (in the
// inode on ext4): its copy keeps it there too, not in a block of its own.
TEST_P(RewriteKeepsInline, DataKeptWithTheMetadataStaysThere) {
    const std::string root = mounts_.on_loop(GetParam());
    if (root.empty()) GTEST_SKIP() << mounts_.why_not();
    const std::string path = root + "/small";
    write_pattern(path, 100);
    ASSERT_TRUE(data_inline(path));
    const FileSnapshot before = snapshot_file(path);

    DosSetVerify(1);
    ASSERT_EQ(0, rewrite_file(path.c_str(), (root + "/" + TEMP_NAME).c_str()))
        << last_failure_line();
    const FileSnapshot after = snapshot_file(path);
    EXPECT_EQ("", difference_beyond_place(before, after));
    EXPECT_TRUE(data_inline(path)) << "moved out to a block";
    EXPECT_LE(after.blocks, before.blocks);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, RewriteKeepsInline,
                         ::testing::ValuesIn(INLINE_IMAGES),
                         [](const auto &param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace
