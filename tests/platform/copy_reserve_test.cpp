// The blocks that a file system keeps for root are there so that root's
// own daemons can go on when the disk is full for everyone else. Root
// rewriting a file must not take them: on an ext4 full for other users, a
// copy that only those blocks could hold is not begun.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "file_snapshot.h"
#include "last_failure.h"
#include "other_user.h"
#include "platform.h"
#include "scoped_mounts.h"
#include "scoped_temp_dir.h"
#include "scoped_tmpfs.h"
#include "texts.h"

namespace {

using Clock = std::chrono::steady_clock;

// Writes `name` in `dir`, as the other user, until the file system takes
// not one byte more, bounded by the image's size and by time. Returns 0 when
// it is full. A write larger than what is left may fail whole, so each
// ENOSPC halves the size of the next.
int fill(OtherUserLink &link, int dir, const char *name, off_t at_most) {
    const int fd =
        openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        link.note(std::string("cannot create ") + name + ": " +
                  std::strerror(errno));
        return 2;
    }
    const std::vector<char> bytes(1 << 20, 'f');
    const auto until = Clock::now() + std::chrono::seconds(10);
    size_t chunk = bytes.size();
    off_t written = 0;
    int err = 0;
    while (chunk > 0 && written <= at_most && Clock::now() < until) {
        const ssize_t n = write(fd, bytes.data(), chunk);
        if (n >= 0) {
            written += n;
        } else if (errno == ENOSPC) {
            chunk /= 2;
        } else {
            err = errno;
            break;
        }
    }
    // What was written takes its blocks now, not at some later writeback.
    if (fsync(fd) != 0 && err == 0) err = errno;
    close(fd);
    if (err == 0 && chunk == 0) return 0;
    link.note("after " + std::to_string(written) + " bytes: " +
              (err != 0 ? std::strerror(err) : "no ENOSPC in time"));
    return 3;
}

struct Space {
    unsigned long long for_users;  ///< f_bavail, in bytes
    unsigned long long for_root;   ///< f_bfree, in bytes
};

Space space_of(const std::string &path) {
    struct statvfs fs {};
    EXPECT_EQ(0, statvfs(path.c_str(), &fs)) << std::strerror(errno);
    return {static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize,
            static_cast<unsigned long long>(fs.f_bfree) * fs.f_frsize};
}

TEST(CopyReserve, ACopyThatOnlyTheBlocksKeptForRootCouldHoldIsNotBegun) {
    SKIP_WITHOUT_OTHER_USER();
    ScopedMounts mounts;
    // 10% of 32 MiB, some 3 MiB, kept for root; no journal, so that freed
    // blocks count as free at once.
    const off_t image = off_t{32} << 20;
    const std::string root = mounts.on_loop(
        "ext4", "ext4", image,
        {"mkfs.ext4", "-q", "-F", "-m", "10", "-O", "^has_journal"});
    if (root.empty()) GTEST_SKIP() << mounts.why_not();
    const std::string dir = root + "/";
    const std::string file = dir + "file", temp = dir + TEMP_NAME;
    write_pattern(file, off_t{512} << 10);
    // The other user's own directory, reached by a descriptor: the
    // mounts lie below a directory that only root may enter.
    const std::string theirs = dir + "other";
    ASSERT_EQ(0, mkdir(theirs.c_str(), 0755));
    ASSERT_EQ(0, chown(theirs.c_str(), OTHER_UID, OTHER_GID));
    const int theirs_fd =
        open(theirs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(theirs_fd, 0) << std::strerror(errno);
    OtherUser user([&](OtherUserLink &link) {
        return fill(link, theirs_fd, "filler", image);
    });
    const int filled = user.finish(15000);
    close(theirs_fd);
    ASSERT_EQ(0, filled) << user.notes_text();
    struct stat st {};
    ASSERT_EQ(0, stat(file.c_str(), &st));
    const auto needed = static_cast<unsigned long long>(st.st_blocks) * 512;
    const Space full = space_of(root);
    ASSERT_LT(full.for_users, needed) << "the fill left room for the copy";
    ASSERT_GE(full.for_root, needed) << "root has no room left either";

    ASSERT_EQ(NO_ERROR, open_named_directory((dir + "*.*").c_str()));
    Watcher created;
    created.add(root, IN_CREATE);
    const FileSnapshot before = snapshot_file(file);
    EXPECT_EQ(ERROR_DISK_FULL, DosCopy(file.c_str(), temp.c_str(), 0));
    EXPECT_EQ(found(Cause::no_room), last_status());
    EXPECT_FALSE(exists(temp));
    for (const WatchEvent &e : created.drain())
        ADD_FAILURE() << "created " << e.name << " on the way";
    EXPECT_EQ("", difference_beyond_place(before, snapshot_file(file)));

    // With the filler gone the same copy fits in the users' space.
    ASSERT_EQ(0, unlink((theirs + "/filler").c_str()));
    ASSERT_GE(space_of(root).for_users, needed);
    // (On ext4 the copy is a donor of blocks, made without a name.)
    ASSERT_EQ(NO_ERROR, DosCopy(file.c_str(), temp.c_str(), 0));
    EXPECT_EQ(NO_ERROR, DosDelete(temp.c_str()));
    EXPECT_FALSE(exists(temp));
    EXPECT_EQ("", difference_beyond_place(before, snapshot_file(file)));
}

// Room for one copy and no more: each copy fits only in the space that the
// original before it left when it went, which is freed after its swap.
TEST(CopyReserve, EachCopyHasTheRoomThatTheOriginalBeforeItLeft) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    ScopedTempDir dir;
    ScopedTmpfs tmpfs(dir.path(), "size=9m");
    if (!tmpfs.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
    const off_t size = off_t{2} << 20;
    std::vector<std::string> files;
    for (const char *name : {"a", "b", "c"}) {
        files.push_back(dir / name);
        write_pattern(files.back(), size, static_cast<unsigned>(name[0]));
    }
    ASSERT_LT(space_of(dir.path()).for_users,
              2 * static_cast<unsigned long long>(size));
    ASSERT_EQ(NO_ERROR, open_named_directory((dir / "*.*").c_str()));
    DosSetVerify(1);
    for (const std::string &file : files) {
        const FileSnapshot before = snapshot_file(file);
        const std::string temp = dir / TEMP_NAME;
        ASSERT_EQ(NO_ERROR, DosCopy(file.c_str(), temp.c_str(), 0))
            << file << last_failure_line();
        ASSERT_EQ(NO_ERROR, DosDelete(file.c_str()));
        ASSERT_EQ(NO_ERROR, DosMove(temp.c_str(), file.c_str()));
        const FileSnapshot after = snapshot_file(file);
        EXPECT_EQ("", difference_beyond_place(before, after));
        EXPECT_NE(before.inode, after.inode);
    }
    DosSetVerify(0);
    EXPECT_FALSE(exists(dir / TEMP_NAME));
}

}  // namespace
