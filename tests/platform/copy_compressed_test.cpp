// A file that btrfs keeps compressed is kept compressed by its copy, by
// every way of swapping it in: the copy takes no more of the disk than the
// file did.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "disk_layout.h"
#include "last_failure.h"
#include "packwalk.h"
#include "platform.h"
#include "scoped_mounts.h"
#include "scoped_temp_dir.h"
#include "test_hooks.h"

namespace {

constexpr off_t MIB = 1 << 20;

// Extents stored compressed, and in all.
std::pair<unsigned, unsigned> encoded_extents(const std::string &path) {
    unsigned encoded = 0, all = 0;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {0, 0};
    for_each_disk_extent(fd, [&](const fiemap_extent &e) {
        ++all;
        if ((e.fe_flags & FIEMAP_EXTENT_ENCODED) != 0) ++encoded;
    });
    close(fd);
    return {encoded, all};
}

std::uint64_t used_bytes(const std::string &dir) {
    sync();
    struct statvfs fs {};
    EXPECT_EQ(statvfs(dir.c_str(), &fs), 0);
    return static_cast<std::uint64_t>(fs.f_blocks - fs.f_bfree) * fs.f_frsize;
}

class Compressed : public ::testing::TestWithParam<bool> {
  protected:
    void TearDown() override {
        inode_swap_off = false;
        DosSetVerify(0);
    }
};

TEST_P(Compressed, FileStaysCompressed) {
    ScopedMounts mounts;
    const std::string root = mounts.on_loop(
        {"btrfs", "btrfs", 128 * MIB, {"mkfs.btrfs", "-q", "-f"}});
    if (root.empty()) GTEST_SKIP() << mounts.why_not();
    // A directory marked so has its new files compressed.
    const std::string dir = root + "/packed";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = FS_COMPR_FL;
    ASSERT_EQ(ioctl(dfd, FS_IOC_SETFLAGS, &flags), 0) << std::strerror(errno);
    close(dfd);
    const std::string path = dir + "/text";
    std::string text;
    // In whole pieces of compression: no tail that btrfs may keep as it is.
    while (text.size() < 4 * MIB) text += "every line the same, and again\n";
    text.resize(4 * MIB);
    write_file(path, text);
    sync();
    const auto before = encoded_extents(path);
    ASSERT_EQ(before.first, before.second);
    ASSERT_GT(before.first, 0u);
    const std::uint64_t used = used_bytes(root);

    inode_swap_off = GetParam();
    DosSetVerify(1);
    // Laid out as many pieces again, the copy may lie no better: then it
    // goes, and the file is left as it was.
    const int done =
        rewrite_file(path.c_str(), (dir + "/" + TEMP_NAME).c_str());
    EXPECT_TRUE(done == REWRITTEN || done == KEPT) << last_failure_line();
    const auto after = encoded_extents(path);
    EXPECT_EQ(after.first, after.second) << "some extents not compressed";
    EXPECT_LT(used_bytes(root), used + 1 * MIB);
    EXPECT_EQ(read_file(path), text);
}

INSTANTIATE_TEST_SUITE_P(Ways, Compressed, ::testing::Bool(),
                         [](const auto &param_info) {
                             return std::string(param_info.param ? "by_names"
                                                                 : "in_place");
                         });

}  // namespace
