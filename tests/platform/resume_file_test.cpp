// The resume file on a real file system: what is read and what is refused,
// a write that is whole or leaves nothing, and a removal that takes only
// the file that was read.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <ostream>
#include <set>
#include <string>

#include "last_failure.h"
#include "other_user.h"
#include "platform.h"
#include "scoped_temp_dir.h"
#include "scoped_tmpfs.h"
#include "tree_builder.h"

namespace {

const Status NOT_PLAIN = found(Cause::not_plain);

// The names in `directory`, "." and ".." left out.
std::set<std::string> names_in(const std::string &directory) {
    std::set<std::string> names;
    DIR *d = opendir(directory.c_str());
    if (d == nullptr) return names;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    closedir(d);
    return names;
}

struct Read {
    APIRET rc;
    std::string data;
};

Read read_resume(const std::string &path, ULONG size = 64) {
    std::string buffer(size, '\0');
    ULONG length = 12345;
    const APIRET rc =
        resume_file_read(path.c_str(), buffer.data(), size, &length);
    return {rc, buffer.substr(0, rc == NO_ERROR ? length : 0)};
}

TEST(ResumeFile, ReadsAPlainFileAndTellsOneMissingOrTooLongWithoutAFailure) {
    ScopedTempDir dir;
    write_file(dir / "r", "exactly 16 bytes");
    Read r = read_resume(dir / "r", 16);
    EXPECT_EQ(r.rc, NO_ERROR);
    EXPECT_EQ(r.data, "exactly 16 bytes");
    // A failure kept before stays the last one: neither is a failure.
    EXPECT_NE(read_resume(dir / "missing/r").rc, NO_ERROR);
    const std::string before = last_failure_line();
    EXPECT_EQ(read_resume(dir / "none").rc, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(read_resume(dir / "r", 15).rc, ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(last_failure_line(), before);
}

// What cannot be a resume file of the running user, made in `dir`; returns
// the path to read, or "" when it cannot be made here.
struct RefusalCase {
    const char *name;
    std::function<std::string(const ScopedTempDir &)> make;
    Status cause;
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

const RefusalCase REFUSALS[] = {
    {"symlink",
     [](const ScopedTempDir &d) {
         write_file(d / "real", "packwalk resume 1\n/x\n");
         EXPECT_EQ(0, symlink("real", (d / "r").c_str()));
         return d / "r";
     },
     NOT_PLAIN},
    {"dangling_symlink",
     [](const ScopedTempDir &d) {
         EXPECT_EQ(0, symlink("nowhere", (d / "r").c_str()));
         return d / "r";
     },
     NOT_PLAIN},
    // No writer will ever come: a read of it would wait for good.
    {"fifo",
     [](const ScopedTempDir &d) {
         EXPECT_EQ(0, mkfifo((d / "r").c_str(), 0600));
         return d / "r";
     },
     NOT_PLAIN},
    {"directory",
     [](const ScopedTempDir &d) {
         EXPECT_EQ(0, mkdir((d / "r").c_str(), 0700));
         return d / "r";
     },
     found(Cause::directory)},
    {"path_ending_in_a_slash", [](const ScopedTempDir &d) { return d.dir(); },
     found(Cause::directory)},
    {"missing_directory", [](const ScopedTempDir &d) { return d / "none/r"; },
     found(Cause::no_directory)},
    {"another_users_file",
     [](const ScopedTempDir &d) -> std::string {
         if (geteuid() != 0) return "";
         write_file(d / "r", "packwalk resume 1\n/x\n", 0600);
         EXPECT_EQ(0, chown((d / "r").c_str(), OTHER_UID, OTHER_GID));
         return d / "r";
     },
     found(Cause::foreign)},
};

class ResumeFileRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ResumeFileRefusal, NamesWhatIsThereInsteadOfAFile) {
    ScopedTempDir dir;
    const std::string path = GetParam().make(dir);
    if (path.empty()) GTEST_SKIP() << "needs root";
    const Read r = read_resume(path);
    EXPECT_NE(r.rc, NO_ERROR);
    EXPECT_NE(r.rc, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(last_status(), GetParam().cause) << last_failure_line();
    EXPECT_EQ(last_failure_line().rfind("reading of " + path + ":", 0), 0u)
        << last_failure_line();
}

INSTANTIATE_TEST_SUITE_P(Kinds, ResumeFileRefusal,
                         ::testing::ValuesIn(REFUSALS),
                         [](const auto &param_info) {
                             return std::string(param_info.param.name);
                         });

// Written whole under a name of its own, then renamed over the file's
// name: nothing else is left, in the directory that was opened for the
// read even where it has been moved since.
TEST(ResumeFile, WriteReplacesTheFileWholeAndLeavesNothingElse) {
    ScopedTempDir dir;
    ASSERT_EQ(0, mkdir((dir / "state").c_str(), 0755));
    EXPECT_EQ(read_resume(dir / "state/r").rc, ERROR_FILE_NOT_FOUND);
    const std::string first = "packwalk resume 1\n/home/a\n";
    ASSERT_EQ(resume_file_write(first.data(), static_cast<ULONG>(first.size())),
              NO_ERROR);
    EXPECT_EQ(read_file(dir / "state/r"), first);
    struct stat st {};
    ASSERT_EQ(0, stat((dir / "state/r").c_str(), &st));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(names_in(dir / "state"), std::set<std::string>{"r"});

    ASSERT_EQ(read_resume(dir / "state/r").rc, NO_ERROR);
    ASSERT_EQ(0, rename((dir / "state").c_str(), (dir / "moved").c_str()));
    const std::string second = "packwalk resume 1\n/home/b/c/\n";
    ASSERT_EQ(
        resume_file_write(second.data(), static_cast<ULONG>(second.size())),
        NO_ERROR);
    EXPECT_EQ(read_file(dir / "moved/r"), second);
    EXPECT_EQ(names_in(dir / "moved"), std::set<std::string>{"r"});
}

// A write that cannot be finished leaves the name as it was and no file of
// its own behind.
TEST(ResumeFile, WriteThatFailsLeavesTheNameAsItWas) {
    const std::string text = "packwalk resume 1\n/home/a\n";
    {
        SCOPED_TRACE("the name now holds a directory");
        ScopedTempDir dir;
        write_file(dir / "r", "old");
        ASSERT_EQ(read_resume(dir / "r").rc, NO_ERROR);
        ASSERT_EQ(0, unlink((dir / "r").c_str()));
        ASSERT_EQ(0, mkdir((dir / "r").c_str(), 0700));
        EXPECT_NE(
            resume_file_write(text.data(), static_cast<ULONG>(text.size())),
            NO_ERROR);
        EXPECT_EQ(last_status(), system_failure("renameat", EISDIR));
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"r"});
    }
    {
        SCOPED_TRACE("a full file system");
        ScopedTempDir dir;
        ScopedTmpfs tmpfs(dir.path(), "size=64k");
        if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs";
        write_file(dir / "r", "old");
        ASSERT_EQ(read_resume(dir / "r").rc, NO_ERROR);
        // Every block taken.
        const int fill = open((dir / "fill").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fill, 0);
        const std::string block(4096, 'f');
        while (write(fill, block.data(), block.size()) > 0) {
        }
        close(fill);
        EXPECT_EQ(
            resume_file_write(text.data(), static_cast<ULONG>(text.size())),
            ERROR_DISK_FULL);
        EXPECT_EQ(last_status(), system_failure("write", ENOSPC));
        EXPECT_EQ(read_file(dir / "r"), "old");
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"fill", "r"}));
    }
}

TEST(ResumeFile, RemovalTakesOnlyTheFileThatWasRead) {
    ScopedTempDir dir;
    write_file(dir / "r", "read");
    ASSERT_EQ(read_resume(dir / "r").rc, NO_ERROR);
    EXPECT_EQ(resume_file_remove(), NO_ERROR);
    EXPECT_FALSE(exists(dir / "r"));
    // Gone already: nothing to do.
    EXPECT_EQ(resume_file_remove(), NO_ERROR);
    // None when the run began: what is there at its end is another's.
    EXPECT_EQ(read_resume(dir / "r").rc, ERROR_FILE_NOT_FOUND);
    write_file(dir / "r", "made since");
    EXPECT_EQ(resume_file_remove(), NO_ERROR);
    EXPECT_EQ(read_file(dir / "r"), "made since");
    // Replaced since it was read by one that holds something else, or by
    // what is no plain file: it stays.
    ASSERT_EQ(read_resume(dir / "r").rc, NO_ERROR);
    write_file(dir / "other", "replaced");
    ASSERT_EQ(0, rename((dir / "other").c_str(), (dir / "r").c_str()));
    EXPECT_EQ(resume_file_remove(), NO_ERROR);
    EXPECT_EQ(read_file(dir / "r"), "replaced");
    ASSERT_EQ(read_resume(dir / "r").rc, NO_ERROR);
    ASSERT_EQ(0, unlink((dir / "r").c_str()));
    ASSERT_EQ(0, symlink("other", (dir / "r").c_str()));
    EXPECT_EQ(resume_file_remove(), NO_ERROR);
    EXPECT_TRUE(exists(dir / "r"));
    // Rewritten with the same bytes, as a run over a tree that holds it
    // rewrites it: a new inode, and still the file that was read.
    ASSERT_EQ(0, unlink((dir / "r").c_str()));
    write_file(dir / "r", "same");
    ASSERT_EQ(read_resume(dir / "r").rc, NO_ERROR);
    const ino_t before = inode_of(dir / "r");
    write_file(dir / "copy", "same");
    ASSERT_EQ(0, rename((dir / "copy").c_str(), (dir / "r").c_str()));
    ASSERT_NE(inode_of(dir / "r"), before);
    EXPECT_EQ(resume_file_remove(), NO_ERROR);
    EXPECT_FALSE(exists(dir / "r"));
}

}  // namespace
