// A rewrite through the real layer changes where a file's bytes lie and
// nothing else: each file of the table is rewritten by the tool's own
// rewrite_file and compared before and after on every point, on the
// machine's temporary directory and on XFS and btrfs made afresh, read both
// by the test's own calls and by each file system's own tools (xfs_io,
// lsattr, btrfs property, getfattr), which know what their file systems
// keep of a file better than any list of ours.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "file_snapshot.h"
#include "last_failure.h"
#include "packwalk.h"
#include "platform.h"
#include "run_program.h"
#include "scoped_mounts.h"
#include "scoped_temp_dir.h"
#include "space_map.h"
#include "test_hooks.h"

namespace {

// The length goes to the kernel explicitly, so a value may hold NUL bytes or be empty. A failed
// ASSERT leaves just this helper; the test body has to look for the fatal failure itself.
void set_xattr(const std::string &path, const char *name,
               const std::string &value) {
    ASSERT_EQ(0, lsetxattr(path.c_str(), name, value.data(), value.size(), 0))
        << name;
}

// Sets `add` and clears `remove` among the inode flags of `path`.
void set_flag(const std::string &path, int add, int remove = 0) {
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    ASSERT_EQ(0, ioctl(fd, FS_IOC_GETFLAGS, &flags));
    flags = (flags | add) & ~remove;
    ASSERT_EQ(0, ioctl(fd, FS_IOC_SETFLAGS, &flags));
    close(fd);
}

// Changes what FS_IOC_FSGETXATTR shows of `path` by `change`.
void change_fsx(const std::string &path,
                const std::function<void(struct fsxattr &)> &change) {
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct fsxattr x {};
    ASSERT_EQ(0, ioctl(fd, FS_IOC_FSGETXATTR, &x));
    change(x);
    EXPECT_EQ(0, ioctl(fd, FS_IOC_FSSETXATTR, &x)) << std::strerror(errno);
    close(fd);
}

// An empty file, given `change` of its FS_IOC_FSGETXATTR fields (which
// XFS takes only before data), then 3 MiB and a little of data.
void hinted(const std::string &path,
            const std::function<void(struct fsxattr &)> &change) {
    write_file(path, "");
    change_fsx(path, change);
    if (::testing::Test::HasFatalFailure()) return;
    write_pattern(path, (off_t{3} << 20) + 123);
}

// 1 MiB given by fallocate, of which the first 4 KiB are written, and
// then cut to `size`.
void preallocated(const std::string &path, off_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, fallocate(fd, 0, 0, off_t{1} << 20));
    const std::string data = pattern_bytes(4096);
    ASSERT_EQ(4096, pwrite(fd, data.data(), data.size(), 0));
    ASSERT_EQ(0, ftruncate(fd, size));
    close(fd);
}

std::string directory_of(const std::string &path) {
    return path.substr(0, path.rfind('/'));
}

// A directory that passes every hint, flag and its project ID on to the
// files made in it.
void passing_hints_on(const std::string &dir) {
    change_fsx(dir, [](struct fsxattr &x) {
        x.fsx_xflags |= FS_XFLAG_EXTSZINHERIT | FS_XFLAG_COWEXTSIZE |
                        FS_XFLAG_PROJINHERIT | FS_XFLAG_FILESTREAM;
        x.fsx_extsize = 1 << 20;
        x.fsx_cowextsize = 2 << 20;
        x.fsx_projid = 7;
    });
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

/// The file systems a case is made on.
enum class Fs : unsigned char { tmp, xfs, btrfs, ext4 };
constexpr unsigned ON_TMP = 1, ON_XFS = 2, ON_BTRFS = 4, ON_EXT4 = 8;
constexpr unsigned EVERYWHERE = ON_TMP | ON_XFS | ON_BTRFS | ON_EXT4;

struct FileCase {
    const char *name;
    unsigned where;
    bool needs_root;
    std::function<void(const std::string &)> make;
};

const FileCase FILE_CASES[] = {
    {"several_mib", EVERYWHERE, false,
     [](const std::string &p) { write_pattern(p, (off_t{5} << 20) + 123); }},
    {"empty", EVERYWHERE, false,
     [](const std::string &p) { write_file(p, ""); }},
    {"setuid_setgid", EVERYWHERE, false,
     [](const std::string &p) {
         write_file(p, "#!/bin/sh\n");
         ASSERT_EQ(0, chmod(p.c_str(), 06751));
     }},
    {"sticky_odd_mode", EVERYWHERE, false,
     [](const std::string &p) {
         write_file(p, "x");
         ASSERT_EQ(0, chmod(p.c_str(), 01604));
     }},
    {"user_xattrs", EVERYWHERE, false,
     [](const std::string &p) {
         write_file(p, "with attributes");
         set_xattr(p, "user.comment", std::string("a\0b\xff", 4));
         set_xattr(p, "user.empty", "");
     }},
    {"acl", EVERYWHERE, false,
     [](const std::string &p) {
         write_file(p, "acl", 0640);
         set_xattr(p, "system.posix_acl_access", acl_with_named_user());
     }},
    {"in_directory_with_default_acl", EVERYWHERE, false,
     [](const std::string &p) {
         // New files there get an ACL of their own; this one has none, and
         // neither may its copy.
         set_xattr(directory_of(p), "system.posix_acl_default",
                   acl_with_named_user());
         write_file(p, "no acl of its own", 0644);
         ASSERT_EQ(0, removexattr(p.c_str(), "system.posix_acl_access"));
     }},
    {"nodump_noatime", EVERYWHERE, false,
     [](const std::string &p) {
         write_pattern(p, 70000);
         set_flag(p, FS_NODUMP_FL | FS_NOATIME_FL);
     }},
    {"sync", EVERYWHERE, false,
     [](const std::string &p) {
         write_pattern(p, 9000);
         set_flag(p, FS_SYNC_FL);
     }},
    {"sparse_1gib", EVERYWHERE, false, make_sparse},
    // Space given and partly written; on XFS the file is marked for it,
    // and so must its copy be, and a copy of a file without the mark must
    // not be.
    {"preallocated", EVERYWHERE, false,
     [](const std::string &p) { preallocated(p, off_t{1} << 20); }},
    {"preallocated_then_emptied", EVERYWHERE, false,
     [](const std::string &p) { preallocated(p, 0); }},
    {"other_owner", EVERYWHERE, true,
     [](const std::string &p) {
         write_file(p, "theirs", 0600);
         ASSERT_EQ(0, chown(p.c_str(), 65534, 65534));
     }},
    {"other_owner_setgid", EVERYWHERE, true,
     [](const std::string &p) {
         write_file(p, "theirs", 02755);
         ASSERT_EQ(0, chown(p.c_str(), 65534, 65534));
         ASSERT_EQ(0, chmod(p.c_str(), 02755));
     }},
    {"trusted_xattr", EVERYWHERE, true,
     [](const std::string &p) {
         write_file(p, "trusted");
         set_xattr(p, "trusted.packwalk", "t");
     }},
    // What XFS keeps about a file's allocation.
    {"extent_size_hint", ON_XFS, false,
     [](const std::string &p) {
         hinted(p, [](struct fsxattr &x) {
             x.fsx_xflags |= FS_XFLAG_EXTSIZE;
             x.fsx_extsize = 1 << 20;
         });
     }},
    {"cow_extent_size_hint", ON_XFS, false,
     [](const std::string &p) {
         hinted(p, [](struct fsxattr &x) {
             x.fsx_xflags |= FS_XFLAG_COWEXTSIZE;
             x.fsx_cowextsize = 2 << 20;
         });
     }},
    {"project_id", ON_XFS, false,
     [](const std::string &p) {
         hinted(p, [](struct fsxattr &x) { x.fsx_projid = 42; });
     }},
    {"filestream_dax", ON_XFS, false,
     [](const std::string &p) {
         hinted(p, [](struct fsxattr &x) {
             x.fsx_xflags |= FS_XFLAG_FILESTREAM | FS_XFLAG_DAX;
         });
     }},
    // What the copy inherits from its directory is what the file has...
    {"in_directory_passing_hints_on", ON_XFS, false,
     [](const std::string &p) {
         passing_hints_on(directory_of(p));
         write_pattern(p, (off_t{2} << 20) + 5);
     }},
    // ...or what it has not any more. (Its project it must keep: no file
    // of another could be renamed into the directory.)
    {"in_directory_passing_hints_on_not_taken", ON_XFS, false,
     [](const std::string &p) {
         passing_hints_on(directory_of(p));
         hinted(p, [](struct fsxattr &x) {
             x.fsx_xflags &= ~(FS_XFLAG_EXTSIZE | FS_XFLAG_COWEXTSIZE |
                               FS_XFLAG_FILESTREAM);
             x.fsx_extsize = 0;
             x.fsx_cowextsize = 0;
         });
     }},
    // What btrfs keeps of how a file is stored.
    {"nocow", ON_BTRFS, false,
     [](const std::string &p) {
         write_file(p, "");
         set_flag(p, FS_NOCOW_FL);
         write_pattern(p, (off_t{1} << 20) + 7);
     }},
    {"cow_in_nocow_directory", ON_BTRFS, false,
     [](const std::string &p) {
         set_flag(directory_of(p), FS_NOCOW_FL);
         write_file(p, "");
         set_flag(p, 0, FS_NOCOW_FL);
         write_pattern(p, (off_t{1} << 20) + 7);
     }},
    {"compression_property", ON_BTRFS, false,
     [](const std::string &p) {
         write_file(p, "");
         set_xattr(p, "btrfs.compression", "zstd");
         write_file(p, std::string(300000, 'z'));
     }},
    {"nocompress", ON_BTRFS, false,
     [](const std::string &p) {
         write_file(p, "");
         set_flag(p, FS_NOCOMP_FL);
         write_pattern(p, 200000);
     }},
};

const char *fs_name(Fs fs) {
    switch (fs) {
        case Fs::tmp:
            return "tmp";
        case Fs::xfs:
            return "xfs";
        case Fs::btrfs:
            return "btrfs";
        case Fs::ext4:
            return "ext4";
    }
    return "?";
}

struct Row {
    Fs fs;
    const FileCase *file;
};

void PrintTo(const Row &r, std::ostream *os) {
    *os << fs_name(r.fs) << "_" << r.file->name;
}

std::vector<Row> rows() {
    std::vector<Row> out;
    for (const Fs fs : {Fs::tmp, Fs::xfs, Fs::btrfs, Fs::ext4})
        for (const FileCase &c : FILE_CASES)
            if ((c.where & (1u << static_cast<unsigned>(fs))) != 0)
                out.push_back({fs, &c});
    return out;
}

// The lines of `text` that begin with `prefix`.
std::string lines_beginning(const std::string &text,
                            const std::string &prefix) {
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) out += line + "\n";
    return out;
}

// What a tool prints of `path`, with what it said on standard error and
// how it ended, so that a tool that fails shows as a difference too.
std::string tool_says(const std::vector<std::string> &argv) {
    const RunResult r = run_program(argv);
    return r.out + r.err +
           (r.exit_code() == 0
                ? ""
                : "(exit " + std::to_string(r.exit_code()) + ")\n");
}

// The tools the oracle needs on `fs`; "" when all are here, else the
// first that is missing.
std::string missing_tool(Fs fs) {
    std::vector<std::string> tools = {"lsattr", "getfattr"};
    if (fs == Fs::xfs) tools.push_back("xfs_io");
    if (fs == Fs::btrfs) tools.push_back("btrfs");
    for (const std::string &t : tools)
        if (find_tool(t).empty()) return t;
    return "";
}

// What the file system's own tools show of `path`: the inode flags and
// project ID (lsattr), every extended attribute (getfattr), on XFS the
// fields of FS_IOC_FSGETXATTR (xfs_io, but for the extents, which are the
// layout), on btrfs its properties.
std::string oracle(const std::string &path, Fs fs) {
    std::string out = tool_says({find_tool("lsattr"), "-dp", path});
    out += tool_says({find_tool("getfattr"), "-d", "-m", "-", "-e", "hex",
                      "--absolute-names", path});
    if (fs == Fs::xfs) {
        const std::string stat =
            tool_says({find_tool("xfs_io"), "-r", "-c", "stat", path});
        for (const char *field : {"fsxattr.xflags", "fsxattr.projid",
                                  "fsxattr.extsize", "fsxattr.cowextsize"})
            out += lines_beginning(stat, field);
    }
    if (fs == Fs::btrfs)
        out += tool_says({find_tool("btrfs"), "property", "get", path});
    return out;
}

class RewriteKeeps : public ::testing::TestWithParam<std::tuple<Row, bool>> {
  protected:
    // Where the row's files are made: "" for the temporary directory,
    // else a file system made afresh, or "" with why_not() set when it
    // cannot be had here.
    std::string root(Fs fs) {
        if (fs == Fs::xfs)
            return mounts_.on_loop("xfs", "xfs", 300 << 20,
                                   {"mkfs.xfs", "-q", "-f"});
        if (fs == Fs::btrfs)
            return mounts_.on_loop("btrfs", "btrfs", 110 << 20,
                                   {"mkfs.btrfs", "-q", "-f"});
        // Where the kernel moves a file's data into the copy's blocks.
        if (fs == Fs::ext4)
            return mounts_.on_loop("ext4", "ext4", 64 << 20,
                                   {"mkfs.ext4", "-q", "-F", "-b", "4096"});
        return "";
    }

    ScopedMounts mounts_;
};

TEST_P(RewriteKeeps, EverythingButTheLayout) {
    const auto &[row, verify] = GetParam();
    const FileCase &c = *row.file;
    if (c.needs_root && geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string tool = missing_tool(row.fs);
    if (!tool.empty()) GTEST_SKIP() << tool << " is missing";
    const std::string base = root(row.fs);
    if (row.fs != Fs::tmp && base.empty()) GTEST_SKIP() << mounts_.why_not();
    ScopedTempDir dir(base);
    // A copy that takes the name must carry everything; where the file
    // system gives a file new blocks in place, the file keeps it all by
    // staying itself, and the copy then only lends its blocks.
    for (const bool in_place : {false, true}) {
        if (in_place && row.fs == Fs::tmp) continue;
        SCOPED_TRACE(in_place ? "in place" : "by name");
        const std::string path = dir / (in_place ? "in-place" : "by-name");
        c.make(path);
        if (::testing::Test::HasFatalFailure()) return;
        // Distinct times with nanoseconds.
        set_times(path, 1'000'000'007'123'456'789, 1'500'000'011'987'654'321);
        const std::string told = oracle(path, row.fs);
        const FileSnapshot before = snapshot_file(path);
        const SpaceMap space_before = space_map(path);

        inode_swap_off = !in_place;
        DosSetVerify(verify ? 1 : 0);
        const int failed =
            rewrite_file(path.c_str(), (dir / TEMP_NAME).c_str());
        DosSetVerify(0);
        inode_swap_off = false;
        if (failed == KEPT) {
            // A copy that would leave the file lying worse goes, and the
            // file stays as it was, in its own blocks (on XFS with reflink,
            // whose dedupe leaves space given ahead and never written where
            // it lies, a file that has such space lies worse, with its data
            // moved away from it).
            EXPECT_EQ(before.inode, snapshot_file(path).inode);
            EXPECT_EQ("", difference_beyond_place(before, snapshot_file(path)));
            EXPECT_EQ(space_before.first_physical,
                      space_map(path).first_physical);
            EXPECT_FALSE(exists(dir / TEMP_NAME));
            continue;
        }
        ASSERT_EQ(0, failed) << last_failure_line();

        EXPECT_EQ(told, oracle(path, row.fs));
        const FileSnapshot after = snapshot_file(path);
        EXPECT_EQ("", difference_beyond_place(before, after));
        if (in_place) {
            EXPECT_EQ(before.inode, after.inode) << "replaced";
            if (space_before.first_physical != 0) {
                EXPECT_NE(space_before.first_physical,
                          space_map(path).first_physical)
                    << "not given new blocks";
            }
        } else {
            EXPECT_NE(before.inode, after.inode) << "not rewritten";
        }
        EXPECT_LE(after.blocks, before.blocks) << "grew on disk";
        EXPECT_FALSE(exists(dir / TEMP_NAME));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, RewriteKeeps,
    ::testing::Combine(::testing::ValuesIn(rows()), ::testing::Bool()),
    [](const auto &param_info) {
        const Row &r = std::get<0>(param_info.param);
        return std::string(fs_name(r.fs)) + "_" + r.file->name +
               (std::get<1>(param_info.param) ? "_verified" : "");
    });

}  // namespace
