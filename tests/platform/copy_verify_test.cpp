// With verification on, a copy is read back from the device and compared
// with what was read from the source before it is reported done.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "device_reads.h"
#include "file_snapshot.h"
#include "last_failure.h"
#include "packwalk.h"
#include "platform.h"
#include "scoped_mounts.h"
#include "scoped_temp_dir.h"
#include "test_hooks.h"
#include "texts.h"
#include "way_of_names.h"

namespace {

std::size_t bytes_read_back = 0;

class Verified : public ::testing::Test {
  protected:
    void SetUp() override {
        bytes_read_back = 0;
        DosSetVerify(1);
    }
    void TearDown() override {
        read_back_hook = nullptr;
        DosSetVerify(0);
    }
    ScopedTempDir dir_;
    std::string temp() const { return dir_ / TEMP_NAME; }
    WayOfNames names_;  // the copy read back is the one under its name
};

TEST_F(Verified, EveryByteWrittenIsReadBack) {
    read_back_hook = [](unsigned char *, std::size_t n) {
        bytes_read_back += n;
    };
    // Sizes around the chunk and the alignment of direct reads.
    for (off_t size : {off_t{1}, off_t{4095}, off_t{4097}, (off_t{1} << 20) + 1,
                       (off_t{3} << 20) - 512}) {
        const std::string path = dir_ / ("f" + std::to_string(size));
        write_pattern(path, size, static_cast<unsigned>(size));
        bytes_read_back = 0;
        ASSERT_EQ(NO_ERROR, DosCopy(path.c_str(), temp().c_str(), 0)) << size;
        EXPECT_EQ(static_cast<std::size_t>(size), bytes_read_back);
        EXPECT_TRUE(read_file(path) == read_file(temp())) << size;
        ASSERT_EQ(NO_ERROR, DosDelete(temp().c_str()));
    }
    // Verification off: nothing is read back.
    DosSetVerify(0);
    const std::string path = dir_ / "unverified";
    write_pattern(path, 10000);
    bytes_read_back = 0;
    ASSERT_EQ(NO_ERROR, DosCopy(path.c_str(), temp().c_str(), 0));
    EXPECT_EQ(0u, bytes_read_back);
}

TEST_F(Verified, ACopyThatReadsBackWrongIsRemoved) {
    const std::string path = dir_ / "file";
    write_pattern(path, (off_t{2} << 20) + 333);
    const FileSnapshot before = snapshot_file(path);
    // One flipped bit near the end of the last piece.
    read_back_hook = [](unsigned char *data, std::size_t n) {
        if (n < (std::size_t{1} << 20)) data[n - 7] ^= 0x10;
    };
    EXPECT_EQ(ERROR_CRC, DosCopy(path.c_str(), temp().c_str(), 0));
    EXPECT_EQ(found(Cause::differs), last_status());
    EXPECT_FALSE(exists(temp()));
    EXPECT_EQ("", difference_beyond_place(before, snapshot_file(path)));
}

// The copy by name on the disk under /tmp; on ext4 in an image, the
// original read back after the kernel moved its data; on btrfs and XFS in
// images, the donor that the kernel's dedupe compares with the original.
struct ReadBackCase {
    const char *name;
    const char *type;  ///< nullptr: /tmp
    int megabytes;
    std::vector<std::string> mkfs;
    /// The kernel compares the donor with the original before it shares a
    /// byte of it: the donor is read from the device then, and only then.
    bool compared;
};

void PrintTo(const ReadBackCase &c, std::ostream *os) { *os << c.name; }

const ReadBackCase READ_BACK_CASES[] = {
    {"by_name_in_tmp", nullptr, 0, {}, false},
    {"moved_on_ext4", "ext4", 64, {"mkfs.ext4", "-q", "-F"}, false},
    {"deduped_on_btrfs", "btrfs", 128, {"mkfs.btrfs", "-q", "-f"}, true},
    {"deduped_on_xfs", "xfs", 300, {"mkfs.xfs", "-q", "-f"}, true},
    // A file that nobody has open for writing swaps data forks there.
    {"swapped_on_xfs", "xfs", 300, {"mkfs.xfs", "-q", "-f"}, false},
};

class ReadBack : public ::testing::TestWithParam<ReadBackCase> {
  protected:
    void SetUp() override {
        const ReadBackCase &c = GetParam();
        if (c.type != nullptr) {
            if (geteuid() != 0)
                GTEST_SKIP() << "making file systems needs root";
            root_ = mounts_.on_loop(c.name, c.type, off_t{c.megabytes} << 20,
                                    c.mkfs);
            if (root_.empty()) GTEST_SKIP() << mounts_.why_not();
        } else {
            root_ = dir_.path();
        }
        ASSERT_EQ(NO_ERROR, open_named_directory((root_ + "/*.*").c_str()));
        DosSetVerify(1);
        reflink_forks_unswapped = c.compared;
    }
    void TearDown() override {
        donor_flushed_hook = nullptr;
        reflink_forks_unswapped = false;
        DosSetVerify(0);
    }
    ScopedMounts mounts_;
    ScopedTempDir dir_;
    std::string root_;
};

// However it is read, every byte of what was written comes from the
// device again, not from the cache that the writes went through.
TEST_P(ReadBack, ComesFromTheDevice) {
    if (bytes_read_from_devices() == 0 && access("/proc/self/io", R_OK) != 0)
        GTEST_SKIP() << "no /proc/self/io";
    const std::string file = root_ + "/file";
    const off_t size = (off_t{5} << 20) + 4321;
    write_pattern(file, size);
    const std::uint64_t before = bytes_read_from_devices();
    ASSERT_EQ(0, rewrite_file(file.c_str(), (root_ + "/" + TEMP_NAME).c_str()))
        << last_failure_line();
    const std::uint64_t read = bytes_read_from_devices() - before;
    EXPECT_LE(static_cast<std::uint64_t>(size), read);
    // The comparison is the read-back: the donor is not read twice, nor the
    // original, cached as it was copied, again.
    if (GetParam().compared) {
        EXPECT_GT(static_cast<std::uint64_t>(size) * 3 / 2, read);
    }
}

// What the comparison reads of the donor is what the device holds of it.
// Where that is not what was copied, the dedupe finds a difference, and
// the donor, read back again, is found to be the file that differs: the
// original, which did not change, is not said to have, and keeps its
// bytes.
TEST_P(ReadBack, ADonorTheDeviceHoldsOtherwiseIsNotTakenForAChange) {
    if (!GetParam().compared) GTEST_SKIP() << "only a donor is compared";
    // btrfs would write the changed block elsewhere (a copy in more pieces,
    // not swapped at all), and tells a block that reads back wrong by its
    // checksum, as EIO.
    if (std::string(GetParam().type) == "btrfs")
        GTEST_SKIP() << "btrfs checksums its data";
    const std::string file = root_ + "/file";
    const std::string temp = root_ + "/" + TEMP_NAME;
    write_pattern(file, (off_t{3} << 20) + 77);
    const FileSnapshot before = snapshot_file(file);
    donor_flushed_hook = [](int fd) {
        const off_t at = (off_t{2} << 20) + 5;
        unsigned char byte = 0;
        if (pread(fd, &byte, 1, at) != 1) return;
        byte ^= 0x10;
        if (pwrite(fd, &byte, 1, at) != 1) return;
        fdatasync(fd);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    };
    ASSERT_EQ(NO_ERROR, DosCopy(file.c_str(), temp.c_str(), 0));
    EXPECT_EQ(ERROR_CRC, DosDelete(file.c_str()));
    EXPECT_EQ(found(Cause::differs), last_status());
    EXPECT_EQ(NO_ERROR, DosDelete(temp.c_str()));
    EXPECT_EQ("", difference_beyond_place(before, snapshot_file(file)));
}

// Pages of the original that a program keeps mapped stay in the cache
// through any drop: the read-back then goes past the cache.
TEST_P(ReadBack, ComesFromTheDeviceWhilePagesStayMapped) {
    if (GetParam().type == nullptr || GetParam().compared)
        GTEST_SKIP() << "only a moved original is read back";
    const std::string file = root_ + "/file";
    const off_t size = (off_t{3} << 20) + 99;
    write_pattern(file, size);
    const int fd = open(file.c_str(), O_RDONLY);
    ASSERT_LE(0, fd);
    void *map = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ,
                     MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(MAP_FAILED, map);
    volatile unsigned char sum = 0;
    for (off_t at = 0; at < size; at += 4096)
        sum = sum + static_cast<const unsigned char *>(map)[at];
    const std::uint64_t before = bytes_read_from_devices();
    const int rewritten =
        rewrite_file(file.c_str(), (root_ + "/" + TEMP_NAME).c_str());
    const std::uint64_t read = bytes_read_from_devices() - before;
    munmap(map, static_cast<std::size_t>(size));
    ASSERT_EQ(0, rewritten) << last_failure_line();
    EXPECT_LE(static_cast<std::uint64_t>(size), read);
}

INSTANTIATE_TEST_SUITE_P(Ways, ReadBack, ::testing::ValuesIn(READ_BACK_CASES),
                         [](const ::testing::TestParamInfo<ReadBackCase> &row) {
                             return std::string(row.param.name);
                         });

}  // namespace
