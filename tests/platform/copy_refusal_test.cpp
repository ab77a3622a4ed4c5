// What DosCopy must refuse, and what a refusal leaves: the source as it
// was, and nothing new under the target's name; and what a copy cannot be
// given, judged on what the layer learns of a source.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <linux/fscrypt.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "child_on_terminal.h"
#include "file_snapshot.h"
#include "last_failure.h"
#include "packwalk.h"
#include "platform.h"
#include "scoped_mounts.h"
#include "scoped_temp_dir.h"
#include "swap/source_facts.h"
#include "texts.h"
#include "way_of_names.h"

namespace {

const Status NOT_PLAIN = found(Cause::not_plain);

// A source for the case, made in `dir`; returns its path, or "" when it
// cannot be made here.
using MakeSource = std::function<std::string(const ScopedTempDir &dir)>;

struct RefusalCase {
    const char *name;
    MakeSource make;
    APIRET code;
    Status cause;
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
     ERROR_DIRECTORY, found(Cause::directory)},
    {"hard_linked",
     [](const ScopedTempDir &d) {
         write_file(d / "one", "shared data");
         EXPECT_EQ(0, link((d / "one").c_str(), (d / "two").c_str()));
         return d / "one";
     },
     ERROR_ACCESS_DENIED, found(Cause::linked)},
    {"missing", [](const ScopedTempDir &d) { return d / "nothing"; },
     ERROR_FILE_NOT_FOUND, system_failure("openat", ENOENT)},
    {"append_only",
     [](const ScopedTempDir &d) {
         write_file(d / "log", "appended only");
         const int fd = open((d / "log").c_str(), O_RDONLY);
         int flags = FS_APPEND_FL;
         const bool set = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
         close(fd);
         return set ? d / "log" : std::string();  // needs root
     },
     ERROR_ACCESS_DENIED, found(Cause::unchangeable)},
};

class CopyRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(CopyRefuses, AndLeavesNothing) {
    ScopedTempDir dir;
    const std::string source = GetParam().make(dir);
    if (source.empty()) GTEST_SKIP() << "cannot be made here";
    const FileSnapshot before = snapshot_file(source);
    const std::string target = dir / TEMP_NAME;
    EXPECT_EQ(GetParam().code, DosCopy(source.c_str(), target.c_str(), 0));
    EXPECT_EQ(GetParam().cause, last_status());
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

// Whatever is under the temporary name is named to the user, whatever the
// directory's name holds.
TEST(CopyTarget, AnExistingTargetIsLeftAlone) {
    ScopedTempDir dir;
    write_file(dir / "file", "new contents");
    const std::string target = dir / TEMP_NAME;
    write_file(target, "was here before", 0640);
    const FileSnapshot before = snapshot_file(target);
    EXPECT_EQ(ERROR_FILE_EXISTS,
              DosCopy((dir / "file").c_str(), target.c_str(), 0));
    EXPECT_EQ(found(Cause::leftover), last_status());
    EXPECT_EQ(target, last_temp());
    const FileSnapshot after = snapshot_file(target);
    EXPECT_EQ("", difference_beyond_place(before, after));
    EXPECT_EQ(before.inode, after.inode);

    // A symlink at the target is not followed, not even a dangling one.
    remove_tree(target);
    ASSERT_EQ(0, symlink("elsewhere", target.c_str()));
    EXPECT_EQ(ERROR_FILE_EXISTS,
              DosCopy((dir / "file").c_str(), target.c_str(), 0));
    EXPECT_EQ(found(Cause::leftover), last_status());
    EXPECT_EQ(target, last_temp());
    EXPECT_FALSE(exists(dir / "elsewhere"));

    const std::string quoted = dir / "it's 'x'";
    ASSERT_EQ(0, mkdir(quoted.c_str(), 0755));
    write_file(quoted + "/file", "new contents");
    write_file(quoted + "/" + TEMP_NAME, "was here before");
    EXPECT_EQ(ERROR_FILE_EXISTS,
              DosCopy((quoted + "/file").c_str(),
                      (quoted + "/" + TEMP_NAME).c_str(), 0));
    EXPECT_EQ(found(Cause::leftover), last_status());
    EXPECT_EQ(quoted + "/" + TEMP_NAME, last_temp());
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
        Status cause;
    } cases[] = {
        {big, ext4 / "copy", ERROR_DISK_FULL,
         system_failure("fsetxattr", ENOSPC)},
        {synced, shm / "copy", ERROR_NOT_SUPPORTED,
         system_failure("FS_IOC_SETFLAGS", EOPNOTSUPP)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source);
        const FileSnapshot before = snapshot_file(c.source);
        EXPECT_EQ(c.code, DosCopy(c.source.c_str(), c.target.c_str(), 0));
        EXPECT_EQ(c.cause, last_status());
        EXPECT_FALSE(exists(c.target));
        EXPECT_EQ("", difference_beyond_place(before, snapshot_file(c.source)));
    }
}

// An owner that the running user may not give: a user other than root
// copying its own file whose group it is not in.
TEST(CopyTarget, AnOwnerThatCannotBeGivenFailsTheCopy) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to set the scene";
    // Only a copy that takes the name is given an owner (the child forks
    // with this set).
    const WayOfNames names;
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
        CHILD_CHECK(last_status() == system_failure("fchown", EPERM));
    });
    EXPECT_EQ("", o.failures);
    EXPECT_EQ("exited 0", describe_status(o.status));
    EXPECT_EQ("owned by nobody", read_file(own_copy));
    EXPECT_FALSE(exists(target));
    EXPECT_EQ("owned by nobody, group root", read_file(source));
}

// Only the owner of a file, or root, may take its lease: anyone else is
// told that, and what to do about it.
TEST(CopyTarget, AUserWhoGetsNoLeaseIsToldWhoWould) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to set the scene";
    ScopedTempDir dir;
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0777));
    const std::string source = dir / "roots";
    write_file(source, "root's, readable by all", 0644);
    const std::string target = dir / TEMP_NAME;
    const ChildOutcome o = run_without_terminal([&] {
        CHILD_CHECK(setgroups(0, nullptr) == 0 && setgid(65534) == 0 &&
                    setuid(65534) == 0);
        CHILD_CHECK(DosCopy(source.c_str(), target.c_str(), 0) ==
                    ERROR_ACCESS_DENIED);
        CHILD_CHECK(last_status() == (Status{Cause::no_lease, EACCES}));
    });
    EXPECT_EQ("", o.failures);
    EXPECT_EQ("exited 0", describe_status(o.status));
    EXPECT_FALSE(exists(target));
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
        // Found by the check of the space before the copy, not by a write;
        // tmpfs keeps no blocks for root.
        EXPECT_EQ(found(Cause::full), last_status());
        DosSetVerify(0);
        EXPECT_FALSE(exists(target));
        EXPECT_EQ("", difference_beyond_place(before, snapshot_file(source)));
    }
}

// ------------------------------------------------ what a copy cannot be

// The judgement on what was learnt of a source, for every refusal whether
// or not this kernel has the feature: fs-verity, for one, is not in every
// kernel.
struct JudgementCase {
    const char *name;
    SourceFacts source;
    DirectoryFlags dir;
    Status cause;  ///< none for a copy allowed
};

void PrintTo(const JudgementCase &c, std::ostream *os) { *os << c.name; }

SourceFacts with_flags(unsigned flags) {
    SourceFacts s;
    s.flags_known = true;
    s.flags = flags;
    return s;
}

SourceFacts with_fsx(unsigned xflags, unsigned projid = 0) {
    SourceFacts s = with_flags(0);
    s.fsx_known = true;
    s.fsx.fsx_xflags = xflags;
    s.fsx.fsx_projid = projid;
    return s;
}

SourceFacts encrypted(Encryption how) {
    SourceFacts s = with_flags(FS_ENCRYPT_FL);
    s.encryption = how;
    return s;
}

SourceFacts verity() {
    SourceFacts s = with_flags(FS_VERITY_FL);
    s.verity = true;
    return s;
}

DirectoryFlags xfs_directory(unsigned xflags = 0, unsigned projid = 0) {
    DirectoryFlags d;
    d.known = true;
    d.xflags = xflags;
    d.projid = projid;
    d.nodefrag_kept = true;
    d.prealloc_marked = true;
    return d;
}

DirectoryFlags plain_directory() {
    DirectoryFlags d;
    d.known = true;
    return d;
}

const Status ALLOWED{};
const Status UNCHANGEABLE = found(Cause::unchangeable);
const Status NODEFRAG = found(Cause::nodefrag);
const Status NODEFRAG_BY_DIRECTORY =
    found(Cause::nodefrag, " by its directory");
const Status OTHER_PROJECT = found(Cause::project);

const JudgementCase JUDGEMENTS[] = {
    {"plain", with_flags(0), plain_directory(), ALLOWED},
    {"no_flags_at_all", SourceFacts{}, DirectoryFlags{}, ALLOWED},
    {"immutable", with_flags(FS_IMMUTABLE_FL), plain_directory(), UNCHANGEABLE},
    {"append_only_by_its_extended_flags", with_fsx(FS_XFLAG_APPEND),
     xfs_directory(), UNCHANGEABLE},
    {"verity", verity(), plain_directory(), found(Cause::verity)},
    {"encrypted_as_its_directory", encrypted(Encryption::as_directory),
     plain_directory(), ALLOWED},
    {"encrypted_otherwise", encrypted(Encryption::otherwise), plain_directory(),
     found(Cause::encrypted)},
    {"nodefrag", with_fsx(FS_XFLAG_NODEFRAG), xfs_directory(), NODEFRAG},
    {"in_a_nodefrag_directory", with_fsx(0), xfs_directory(FS_XFLAG_NODEFRAG),
     NODEFRAG_BY_DIRECTORY},
    // Where the file system keeps no such mark, nothing passes it on.
    {"nodefrag_directory_elsewhere", with_fsx(0),
     [] {
         DirectoryFlags d = plain_directory();
         d.xflags = FS_XFLAG_NODEFRAG;
         return d;
     }(),
     ALLOWED},
    {"of_the_project_its_directory_passes_on", with_fsx(0, 7),
     xfs_directory(FS_XFLAG_PROJINHERIT, 7), ALLOWED},
    {"of_another_project_than_its_directory_passes_on", with_fsx(0, 9),
     xfs_directory(FS_XFLAG_PROJINHERIT, 7), OTHER_PROJECT},
    {"of_a_project_where_none_is_passed_on", with_fsx(0, 9),
     xfs_directory(0, 7), ALLOWED},
    // An immutable file is read-only to the search already.
    {"immutable_before_all_else",
     [] {
         SourceFacts s = verity();
         s.flags |= FS_IMMUTABLE_FL;
         s.fsx_known = true;
         s.fsx.fsx_xflags = FS_XFLAG_NODEFRAG;
         return s;
     }(),
     xfs_directory(), UNCHANGEABLE},
};

class SourceJudged : public ::testing::TestWithParam<JudgementCase> {};

TEST_P(SourceJudged, AsItsFactsSay) {
    const JudgementCase &c = GetParam();
    const Status s = judge_source(c.source, c.dir);
    EXPECT_EQ(c.cause, s);
    if (c.cause.ok()) return;
    EXPECT_EQ(ERROR_ACCESS_DENIED, finish(s, "copy", "/d/file"));
    EXPECT_EQ(c.cause, last_status());
}

INSTANTIATE_TEST_SUITE_P(Facts, SourceJudged, ::testing::ValuesIn(JUDGEMENTS),
                         [](const auto &param_info) {
                             return std::string(param_info.param.name);
                         });

// Space given ahead would mark an XFS file for good; only a file that has
// the mark gets it.
TEST(SourceJudged, PreallocatedWhereThatLeavesNoMarkTheFileLacks) {
    EXPECT_TRUE(may_preallocate(with_fsx(0), plain_directory()));
    EXPECT_TRUE(may_preallocate(SourceFacts{}, DirectoryFlags{}));
    EXPECT_FALSE(may_preallocate(with_fsx(0), xfs_directory()));
    EXPECT_TRUE(may_preallocate(with_fsx(FS_XFLAG_PREALLOC), xfs_directory()));
}

void change_xflags(const std::string &path, unsigned add, unsigned projid) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    struct fsxattr x {};
    ASSERT_EQ(0, ioctl(fd, FS_IOC_FSGETXATTR, &x));
    x.fsx_xflags |= add;
    x.fsx_projid = projid;
    EXPECT_EQ(0, ioctl(fd, FS_IOC_FSSETXATTR, &x)) << std::strerror(errno);
    close(fd);
}

// On XFS, the marks that the listing may have missed since (a file marked
// after its directory was listed) and a project that no copy could take a
// name with: refused before a copy is made.
TEST(CopyOnXfs, MarkedAndForeignFilesAreRefusedBeforeACopyIsMade) {
    ScopedMounts mounts;
    const std::string root =
        mounts.on_loop("xfs", "xfs", 300 << 20, {"mkfs.xfs", "-q", "-f"});
    if (root.empty()) GTEST_SKIP() << mounts.why_not();
    const struct {
        const char *name;
        unsigned file_xflags, file_projid, dir_xflags, dir_projid;
        Status cause;
    } cases[] = {
        {"marked", FS_XFLAG_NODEFRAG, 0, 0, 0, NODEFRAG},
        {"in_marked", 0, 0, FS_XFLAG_NODEFRAG, 0, NODEFRAG_BY_DIRECTORY},
        {"foreign", 0, 9, FS_XFLAG_PROJINHERIT, 7, OTHER_PROJECT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = root + "/" + c.name;
        ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
        const std::string file = dir + "/file";
        write_file(file, "");
        change_xflags(file, c.file_xflags, c.file_projid);
        write_file(file, "kept where it is");
        change_xflags(dir, c.dir_xflags, c.dir_projid);
        const FileSnapshot before = snapshot_file(file);
        const std::string target = dir + "/" + TEMP_NAME;
        EXPECT_EQ(ERROR_ACCESS_DENIED,
                  DosCopy(file.c_str(), target.c_str(), 0));
        EXPECT_EQ(c.cause, last_status());
        EXPECT_FALSE(exists(target));
        EXPECT_EQ("", difference_beyond_place(before, snapshot_file(file)));
    }
}

// ext4 with encryption, a key added for the test and a directory under a
// policy of it: a file encrypted as its directory is rewritten and stays
// so; one moved out to a directory without a policy cannot be copied as
// it is. The key goes with the file system.
class EncryptedExt4 : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = mounts_.on_loop("ext4", "ext4", 16 << 20,
                                {"mkfs.ext4", "-q", "-F", "-O", "encrypt"});
        if (root_.empty()) GTEST_SKIP() << mounts_.why_not();
        const int rootfd = open(root_.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(rootfd, 0);
        // The raw key follows the argument.
        alignas(struct fscrypt_add_key_arg) unsigned char
            buffer[sizeof(struct fscrypt_add_key_arg) + FSCRYPT_MAX_KEY_SIZE] =
                {};
        auto *key = reinterpret_cast<struct fscrypt_add_key_arg *>(buffer);
        key->key_spec.type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER;
        key->raw_size = FSCRYPT_MAX_KEY_SIZE;
        for (unsigned i = 0; i < FSCRYPT_MAX_KEY_SIZE; ++i)
            key->raw[i] = static_cast<unsigned char>(i * 7);
        const int added = ioctl(rootfd, FS_IOC_ADD_ENCRYPTION_KEY, key);
        const int err = errno;
        close(rootfd);
        if (added != 0)
            GTEST_SKIP() << "no key can be added here: " << std::strerror(err);
        struct fscrypt_policy_v2 policy {};
        policy.version = FSCRYPT_POLICY_V2;
        policy.contents_encryption_mode = FSCRYPT_MODE_AES_256_XTS;
        policy.filenames_encryption_mode = FSCRYPT_MODE_AES_256_CTS;
        policy.flags = FSCRYPT_POLICY_FLAGS_PAD_32;
        std::memcpy(policy.master_key_identifier, key->key_spec.u.identifier,
                    FSCRYPT_KEY_IDENTIFIER_SIZE);
        secret_ = root_ + "/secret";
        ASSERT_EQ(0, mkdir(secret_.c_str(), 0755));
        const int dirfd = open(secret_.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(dirfd, 0);
        EXPECT_EQ(0, ioctl(dirfd, FS_IOC_SET_ENCRYPTION_POLICY, &policy))
            << std::strerror(errno);
        close(dirfd);
    }

    ScopedMounts mounts_;
    std::string root_, secret_;
};

std::string policy_of(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "cannot open";
    struct fscrypt_get_policy_ex_arg p {};
    p.policy_size = sizeof p.policy;
    const int rc = ioctl(fd, FS_IOC_GET_ENCRYPTION_POLICY_EX, &p);
    close(fd);
    if (rc != 0) return std::strerror(errno);
    return std::string(reinterpret_cast<const char *>(&p.policy),
                       p.policy_size);
}

TEST_F(EncryptedExt4, AFileEncryptedAsItsDirectoryIsRewrittenAndStaysSo) {
    const std::string file = secret_ + "/file";
    write_pattern(file, 300000);
    const std::string policy = policy_of(file);
    ASSERT_EQ(policy_of(secret_), policy);
    for (const ULONG verify : {0u, 1u}) {
        SCOPED_TRACE(verify);
        const FileSnapshot before = snapshot_file(file);
        DosSetVerify(verify);
        const int failed =
            rewrite_file(file.c_str(), (secret_ + "/" + TEMP_NAME).c_str());
        DosSetVerify(0);
        ASSERT_EQ(0, failed) << last_failure_line();
        const FileSnapshot after = snapshot_file(file);
        EXPECT_EQ("", difference_beyond_place(before, after));
        EXPECT_NE(before.inode, after.inode) << "not rewritten";
    }
    EXPECT_EQ(policy, policy_of(file));
}

TEST_F(EncryptedExt4, AFileEncryptedOtherwiseThanItsDirectoryIsRefused) {
    const std::string inside = secret_ + "/file";
    write_file(inside, "encrypted, then moved out");
    const std::string moved = root_ + "/moved";
    ASSERT_EQ(0, rename(inside.c_str(), moved.c_str()));
    const FileSnapshot before = snapshot_file(moved);
    const std::string target = root_ + "/" + TEMP_NAME;
    EXPECT_EQ(ERROR_ACCESS_DENIED, DosCopy(moved.c_str(), target.c_str(), 0));
    EXPECT_EQ(found(Cause::encrypted), last_status());
    EXPECT_FALSE(exists(target));
    EXPECT_EQ("", difference_beyond_place(before, snapshot_file(moved)));
}

}  // namespace
