// With verification on, a copy is read back from the device and compared
// with what was read from the source before it is reported done.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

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

// What this process has had read from block devices so far.
std::uint64_t bytes_read_from_devices() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "read_bytes:") return value;
    return 0;
}

// The copy by name on the disk under /tmp, and, on ext4 in an image, the
// original read back after the kernel moved its data.
class ReadBack : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        if (GetParam()) {
            if (geteuid() != 0)
                GTEST_SKIP() << "making file systems needs root";
            root_ = mounts_.on_loop("moved", "ext4", 64 << 20,
                                    {"mkfs.ext4", "-q", "-F"});
            if (root_.empty()) GTEST_SKIP() << mounts_.why_not();
        } else {
            root_ = dir_.path();
        }
        ASSERT_EQ(NO_ERROR, open_named_directory((root_ + "/*.*").c_str()));
        DosSetVerify(1);
    }
    void TearDown() override { DosSetVerify(0); }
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
    EXPECT_LE(static_cast<std::uint64_t>(size),
              bytes_read_from_devices() - before);
}

// Pages of the original that a program keeps mapped stay in the cache
// through any drop: the read-back then goes past the cache.
TEST_P(ReadBack, ComesFromTheDeviceWhilePagesStayMapped) {
    if (!GetParam()) GTEST_SKIP() << "only a moved original is read back";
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

INSTANTIATE_TEST_SUITE_P(Ways, ReadBack, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &row) {
                             return std::string(row.param ? "moved_on_ext4"
                                                          : "by_name_in_tmp");
                         });

}  // namespace
