// What DosCopy must refuse, and what a refusal leaves: the source as it
// was, and nothing new under the target's name.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>

#include "child_on_terminal.h"
#include "file_snapshot.h"
#include "last_failure.h"
#include "platform.h"
#include "scoped_temp_dir.h"
#include "texts.h"

namespace {

const char NOT_PLAIN[] = ": it is not a plain file";
const char TARGET_EXISTS[] = ": File exists (openat)";

// A source for the case, made in `dir`; returns its path, or "" when it
// cannot be made here.
using MakeSource = std::function<std::string(const ScopedTempDir &dir)>;

struct RefusalCase {
    const char *name;
    MakeSource make;
    APIRET code;
    const char *cause;
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

const RefusalCase REFUSALS[] = {
    {"symlink",
     [](const ScopedTempDir &d) {
         write_file(d / "real", "real data");
         EXPECT_EQ(0, symlink("real", (d / "link").c_str()));
         return d / "link";
     },
     ERROR_ACCESS_DENIED, NOT_PLAIN},
    {"fifo",
     [](const ScopedTempDir &d) {
         EXPECT_EQ(0, mkfifo((d / "fifo").c_str(), 0644));
         return d / "fifo";
     },
     ERROR_ACCESS_DENIED, NOT_PLAIN},
    {"directory",
     [](const ScopedTempDir &d) {
         EXPECT_EQ(0, mkdir((d / "sub").c_str(), 0755));
         return d / "sub";
     },
     ERROR_DIRECTORY, ": it is a directory"},
    {"hard_linked",
     [](const ScopedTempDir &d) {
         write_file(d / "one", "shared data");
         EXPECT_EQ(0, link((d / "one").c_str(), (d / "two").c_str()));
         return d / "one";
     },
     ERROR_ACCESS_DENIED, ": the file has more than one hard link"},
    {"missing", [](const ScopedTempDir &d) { return d / "nothing"; },
     ERROR_FILE_NOT_FOUND, ": No such file or directory (openat)"},
    {"append_only",
     [](const ScopedTempDir &d) {
         write_file(d / "log", "appended only");
         const int fd = open((d / "log").c_str(), O_RDONLY);
         int flags = FS_APPEND_FL;
         const bool set = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
         close(fd);
         return set ? d / "log" : std::string();  // needs root
     },
     ERROR_ACCESS_DENIED, ": the file is immutable or append-only"},
};

class CopyRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(CopyRefuses, AndLeavesNothing) {
    ScopedTempDir dir;
    const std::string source = GetParam().make(dir);
    if (source.empty()) GTEST_SKIP() << "cannot be made here";
    const FileSnapshot before = snapshot_file(source);
    const std::string target = dir / TEMP_NAME;
    EXPECT_EQ(GetParam().code, DosCopy(source.c_str(), target.c_str(), 0));
    EXPECT_EQ(GetParam().cause, last_cause());
    EXPECT_FALSE(exists(target));
    EXPECT_EQ("", difference_beyond_place(before, snapshot_file(source)));

    // An append-only file must be made ordinary again to be removed.
    const int fd = open((dir / "log").c_str(), O_RDONLY);
    int none = 0;
    if (fd >= 0) ioctl(fd, FS_IOC_SETFLAGS, &none);
    if (fd >= 0) close(fd);
}

INSTANTIATE_TEST_SUITE_P(Sources, CopyRefuses, ::testing::ValuesIn(REFUSALS),
                         [](const auto &param_info) {
                             return std::string(param_info.param.name);
                         });

TEST(CopyTarget, AnExistingTargetIsLeftAlone) {
    ScopedTempDir dir;
    write_file(dir / "file", "new contents");
    const std::string target = dir / TEMP_NAME;
    write_file(target, "was here before", 0640);
    const FileSnapshot before = snapshot_file(target);
    EXPECT_EQ(ERROR_FILE_EXISTS,
              DosCopy((dir / "file").c_str(), target.c_str(), 0));
    EXPECT_EQ(TARGET_EXISTS, last_cause());
    const FileSnapshot after = snapshot_file(target);
    EXPECT_EQ("", difference_beyond_place(before, after));
    EXPECT_EQ(before.inode, after.inode);

    // A symlink at the target is not followed, not even a dangling one.
    remove_tree(target);
    ASSERT_EQ(0, symlink("elsewhere", target.c_str()));
    EXPECT_EQ(ERROR_FILE_EXISTS,
              DosCopy((dir / "file").c_str(), target.c_str(), 0));
    EXPECT_EQ(TARGET_EXISTS, last_cause());
    EXPECT_FALSE(exists(dir / "elsewhere"));
}

// Whatever the target's file system will not keep fails the copy: ext4
// keeps no extended attribute value larger than a block, tmpfs no sync
// flag.
TEST(CopyTarget, AnAttributeThatCannotBeCarriedFailsTheCopy) {
    if (access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no /dev/shm";
    ScopedTempDir ext4;
    ScopedTempDir shm("/dev/shm");

    const std::string big = shm / "big_xattr";
    write_file(big, "data");
    const std::string value(8000, 'v');
    ASSERT_EQ(0,
              setxattr(big.c_str(), "user.big", value.data(), value.size(), 0));
    const std::string synced = ext4 / "synced";
    write_file(synced, "data");
    const int fd = open(synced.c_str(), O_RDONLY);
    int flags = 0;
    ASSERT_EQ(0, ioctl(fd, FS_IOC_GETFLAGS, &flags));
    flags |= FS_SYNC_FL;
    ASSERT_EQ(0, ioctl(fd, FS_IOC_SETFLAGS, &flags));
    close(fd);

    const struct {
        std::string source, target;
        APIRET code;
        const char *cause;
    } cases[] = {
        {big, ext4 / "copy", ERROR_DISK_FULL,
         ": No space left on device (fsetxattr)"},
        {synced, shm / "copy", ERROR_NOT_SUPPORTED,
         ": Operation not supported (FS_IOC_SETFLAGS)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source);
        const FileSnapshot before = snapshot_file(c.source);
        EXPECT_EQ(c.code, DosCopy(c.source.c_str(), c.target.c_str(), 0));
        EXPECT_EQ(c.cause, last_cause());
        EXPECT_FALSE(exists(c.target));
        EXPECT_EQ("", difference_beyond_place(before, snapshot_file(c.source)));
    }
}

// An owner that the running user may not give: a user other than root
// copying its own file whose group it is not in.
TEST(CopyTarget, AnOwnerThatCannotBeGivenFailsTheCopy) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to set the scene";
    ScopedTempDir dir;
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0777));
    // The same user copies a file of its own group (which must work) and
    // one of a group it is not in (which must fail).
    const std::string own = dir / "own";
    write_file(own, "owned by nobody", 0644);
    ASSERT_EQ(0, chown(own.c_str(), 65534, 65534));
    const std::string source = dir / "file";
    write_file(source, "owned by nobody, group root", 0644);
    ASSERT_EQ(0, chown(source.c_str(), 65534, 0));
    const std::string target = dir / TEMP_NAME;
    const std::string own_copy = dir / "own_copy";

    const ChildOutcome o = run_without_terminal([&] {
        CHILD_CHECK(setgroups(0, nullptr) == 0 && setgid(65534) == 0 &&
                    setuid(65534) == 0);
        CHILD_CHECK(DosCopy(own.c_str(), own_copy.c_str(), 0) == NO_ERROR);
        CHILD_CHECK(DosCopy(source.c_str(), target.c_str(), 0) ==
                    ERROR_ACCESS_DENIED);
        CHILD_CHECK(last_cause() == ": Operation not permitted (fchown)");
    });
    EXPECT_EQ("", o.failures);
    EXPECT_EQ("exited 0", describe_status(o.status));
    EXPECT_EQ("owned by nobody", read_file(own_copy));
    EXPECT_FALSE(exists(target));
    EXPECT_EQ("owned by nobody, group root", read_file(source));
}

// A size-limited tmpfs: a file larger than the free space is found out
// before data is written and leaves no partial copy.
TEST(CopyTarget, ADiskTooFullFailsTheCopy) {
    ScopedTempDir dir;
    const std::string mnt = dir / "small";
    ASSERT_EQ(0, mkdir(mnt.c_str(), 0755));
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{mnt};
    const std::string source = mnt + "/file";
    write_pattern(source, off_t{3} << 20);
    const FileSnapshot before = snapshot_file(source);
    const std::string target = mnt + "/" + TEMP_NAME;
    for (ULONG verify : {0u, 1u}) {
        DosSetVerify(verify);
        EXPECT_EQ(ERROR_DISK_FULL, DosCopy(source.c_str(), target.c_str(), 0));
        // Found by the check of the space before the copy, not by a write.
        EXPECT_EQ(CAUSE_NO_ROOM, last_cause());
        DosSetVerify(0);
        EXPECT_FALSE(exists(target));
        EXPECT_EQ("", difference_beyond_place(before, snapshot_file(source)));
    }
}

}  // namespace
