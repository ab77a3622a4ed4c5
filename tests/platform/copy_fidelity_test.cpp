// A rewrite through the real layer changes where a file's bytes lie and
// nothing else: each file of the table is rewritten by the tool's own
// rewrite_file and compared before and after on every point.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "file_snapshot.h"
#include "last_failure.h"
#include "packwalk.h"
#include "platform.h"
#include "scoped_temp_dir.h"

namespace {

// The length goes to the kernel explicitly, so a value may hold NUL bytes or be empty. A failed
// ASSERT leaves just this helper; the test body has to look for the fatal failure itself.
void set_xattr(const std::string &path, const char *name,
               const std::string &value) {
    ASSERT_EQ(0, lsetxattr(path.c_str(), name, value.data(), value.size(), 0))
        << name;
}

// Low byte first whatever the host's byte order, as the ACL attribute needs: 65534 (0xfffe)
// becomes fe ff.
void append_u16(std::string &s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8));
}
void append_u32(std::string &s, std::uint32_t v) {
    append_u16(s, static_cast<std::uint16_t>(v & 0xffff));
    append_u16(s, static_cast<std::uint16_t>(v >> 16));
}

// An access ACL in the kernel's xattr form: user::rw- user:65534:r--
// group::r-- mask::r-- other::---.
std::string acl_with_named_user() {
    std::string acl;
    append_u32(acl, 2);  // version
    // The kernel accepts the entries in this tag order, and a named user makes the mask entry
    // compulsory. 0xffffffff is the id of entries that name nobody. With the 4-byte version, five
    // entries of 8 bytes give 44 bytes.
    const struct {
        std::uint16_t tag, perm;
        std::uint32_t id;
    } entries[] = {{0x01, 6, 0xffffffff},
                   {0x02, 4, 65534},
                   {0x04, 4, 0xffffffff},
                   {0x10, 4, 0xffffffff},
                   {0x20, 0, 0xffffffff}};
    for (const auto &e : entries) {
        append_u16(acl, e.tag);
        append_u16(acl, e.perm);
        append_u32(acl, e.id);
    }
    return acl;
}

void set_flag(const std::string &path, int flag) {
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    // FS_IOC_SETFLAGS replaces the whole set, so the flags already on the file are read first and
    // kept.
    ASSERT_EQ(0, ioctl(fd, FS_IOC_GETFLAGS, &flags));
    flags |= flag;
    ASSERT_EQ(0, ioctl(fd, FS_IOC_SETFLAGS, &flags));
    close(fd);
}

void make_sparse(const std::string &path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string data(100000, 'd');
    // The last piece starts 5000 bytes before 1 GiB and ends 95000 bytes past it, so the truncate
    // to 1 GiB + 1 MiB below leaves a final hole of 953576 bytes.
    for (off_t at : {off_t{0}, off_t{300} << 20, (off_t{1} << 30) - 5000})
        ASSERT_EQ(static_cast<ssize_t>(data.size()),
                  pwrite(fd, data.data(), data.size(), at));
    // Apparent size 1 GiB and a hole at the end too.
    ASSERT_EQ(0, ftruncate(fd, (off_t{1} << 30) + (off_t{1} << 20)));
    close(fd);
}

// `make` gets the full path and must create the file there. `name` becomes part of the test's
// name, so it must be unique and consist of letters, digits and underscores.
struct FileCase {
    const char *name;
    bool needs_root;
    std::function<void(const std::string &)> make;
};

const FileCase FILE_CASES[] = {
    {"several_mib", false,
     [](const std::string &p) { write_pattern(p, (off_t{5} << 20) + 123); }},
    {"empty", false, [](const std::string &p) { write_file(p, ""); }},
    {"setuid_setgid", false,
     [](const std::string &p) {
         write_file(p, "#!/bin/sh\n");
         // Comes after the write, because a write by an unprivileged process clears the setuid and
         // setgid bits; chmod also ignores the umask.
         ASSERT_EQ(0, chmod(p.c_str(), 06751));
     }},
    {"sticky_odd_mode", false,
     [](const std::string &p) {
         write_file(p, "x");
         ASSERT_EQ(0, chmod(p.c_str(), 01604));
     }},
    {"user_xattrs", false,
     [](const std::string &p) {
         write_file(p, "with attributes");
         // The length 4 is spelled out because the string would otherwise end at the embedded NUL.
         set_xattr(p, "user.comment", std::string("a\0b\xff", 4));
         set_xattr(p, "user.empty", "");
     }},
    {"acl", false,
     [](const std::string &p) {
         write_file(p, "acl", 0640);
         set_xattr(p, "system.posix_acl_access", acl_with_named_user());
     }},
    {"in_directory_with_default_acl", false,
     [](const std::string &p) {
         // New files there get an ACL of their own; this one has none, and
         // neither may its copy.
         const std::string dir = p.substr(0, p.rfind('/'));
         set_xattr(dir, "system.posix_acl_default", acl_with_named_user());
         write_file(p, "no acl of its own", 0644);
         ASSERT_EQ(0, removexattr(p.c_str(), "system.posix_acl_access"));
     }},
    {"nodump_noatime", false,
     [](const std::string &p) {
         write_pattern(p, 70000);
         set_flag(p, FS_NODUMP_FL | FS_NOATIME_FL);
     }},
    {"sparse_1gib", false, make_sparse},
    {"other_owner", true,
     [](const std::string &p) {
         write_file(p, "theirs", 0600);
         ASSERT_EQ(0, chown(p.c_str(), 65534, 65534));
     }},
    {"other_owner_setgid", true,
     [](const std::string &p) {
         write_file(p, "theirs", 02755);
         ASSERT_EQ(0, chown(p.c_str(), 65534, 65534));
         // chown clears the setgid bit of a group-executable file, so the mode is set again.
         ASSERT_EQ(0, chmod(p.c_str(), 02755));
     }},
    {"trusted_xattr", true,
     [](const std::string &p) {
         write_file(p, "trusted");
         set_xattr(p, "trusted.packwalk", "t");
     }},
};

void PrintTo(const FileCase &c, std::ostream *os) { *os << c.name; }

class RewriteKeeps
    : public ::testing::TestWithParam<std::tuple<FileCase, bool>> {};

TEST_P(RewriteKeeps, EverythingButTheLayout) {
    const auto &[c, verify] = GetParam();
    if (c.needs_root && geteuid() != 0) GTEST_SKIP() << "needs root";
    ScopedTempDir dir;
    const std::string path = dir / "file";
    c.make(path);
    // An ASSERT that failed inside `make` returned from there alone; without this check the test
    // would go on with a half-made file.
    if (::testing::Test::HasFatalFailure()) return;
    // Distinct times with nanoseconds.
    set_times(path, 1'000'000'007'123'456'789, 1'500'000'011'987'654'321);
    const FileSnapshot before = snapshot_file(path);

    // The verify switch outlives the call, so it is reset before the ASSERT below can leave the
    // test and pass it on to the next one.
    DosSetVerify(verify ? 1 : 0);
    const int failed = rewrite_file(path.c_str(), (dir / TEMP_NAME).c_str());
    DosSetVerify(0);
    ASSERT_EQ(0, failed) << last_failure_line();

    const FileSnapshot after = snapshot_file(path);
    EXPECT_EQ("", difference_beyond_place(before, after));
    // A new inode shows that the file was really replaced; a rewrite that did nothing would pass
    // the comparison above.
    EXPECT_NE(before.inode, after.inode) << "not rewritten";
    // Catches holes filled with zeros, which read back the same; fewer blocks than before are
    // fine.
    EXPECT_LE(after.blocks, before.blocks) << "grew on disk";
    EXPECT_FALSE(exists(dir / TEMP_NAME));
}

INSTANTIATE_TEST_SUITE_P(
    Files, RewriteKeeps,
    ::testing::Combine(::testing::ValuesIn(FILE_CASES), ::testing::Bool()),
    [](const auto &param_info) {
        // Both runs of a case need distinct names: "empty" without verify, "empty_verified" with
        // it.
        return std::string(std::get<0>(param_info.param).name) +
               (std::get<1>(param_info.param) ? "_verified" : "");
    });

}  // namespace
