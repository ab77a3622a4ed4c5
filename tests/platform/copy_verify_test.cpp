// With verification on, a copy is read back from the device and compared
// with what was read from the source before it is reported done.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "file_snapshot.h"
#include "last_failure.h"
#include "platform.h"
#include "scoped_temp_dir.h"
#include "swap/copy_verify.h"
#include "texts.h"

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

}  // namespace
