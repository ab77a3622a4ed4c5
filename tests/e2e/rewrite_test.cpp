// One directory rewritten by the built binary: what a rewritten file keeps,
// what is left alone, and the lines and reports, byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <cstdint>
#include <string>
#include <vector>

#include "file_snapshot.h"
#include "names_temp_dir.h"
#include "packwalk_texts.h"
#include "run_program.h"
#include "scoped_temp_dir.h"
#include "tree_builder.h"

namespace {

struct MetadataCase {
    const char *name;
    std::string contents;
    unsigned mode;
    std::int64_t atime_ns;
    std::int64_t mtime_ns;
};

TEST(Rewrite, RewrittenFileKeepsEverythingButItsInode) {
    const std::vector<MetadataCase> cases = {
        {"empty", "", 0644, 1'000'000'000'000'000'001,
         1'700'000'000'999'999'999},
        {"exec.sh", "#!/bin/sh\necho hi\n", 0755, 86'400'000'000'123,
         1'234'567'890'123'456'789},
        {"private", std::string("with\0nul\0bytes", 14), 0600,
         1'600'000'000'500'000'000, 1'600'000'000'000'000'001},
        {"group-shared", "g", 0660, 1'500'000'000'000'000'000,
         1'500'000'000'000'000'000},
        {"setuid-tool", "elf?", 04755, 1'650'000'000'000'000'007,
         1'650'000'000'000'000'008},
        {"large.bin", pattern_bytes(3 << 20, 7), 0640,
         1'699'999'999'999'999'999, 1'000'000'000'000'000'000},
    };
    NamesTempDir dir;
    if (!dir.why_not().empty()) GTEST_SKIP() << dir.why_not();
    std::vector<FileSnapshot> before;
    for (const auto &c : cases) {
        write_file(dir / c.name, c.contents, c.mode);
        ASSERT_EQ(chmod((dir / c.name).c_str(), c.mode), 0);
        if (std::string(c.name) == "private") {
            ASSERT_TRUE(set_user_xattr(dir / c.name, "origin", "test"));
        }
        set_times(dir / c.name, c.atime_ns, c.mtime_ns);
        before.push_back(snapshot_file(dir / c.name));
    }

    RunResult r = run_program({PACKWALK_BINARY, dir.dir()});

    // In byte order of the names.
    EXPECT_EQ(r.out, BANNER +
                         done_lines(dir.dir(),
                                    {"empty", "exec.sh", "group-shared",
                                     "large.bin", "private", "setuid-tool"}) +
                         COMPLETED_REPORT);
    EXPECT_EQ(r.exit_code(), 0);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        FileSnapshot after = snapshot_file(dir / cases[i].name);
        EXPECT_EQ(difference_beyond_place(before[i], after), "");
        EXPECT_NE(after.inode, before[i].inode);
    }
    EXPECT_FALSE(exists(dir / TEMP_NAME));
}

// Read-only files get their line and stay as they are; hidden files,
// files with a second name and symlinks are not even listed.
TEST(Rewrite, WhatIsNotRewritten) {
    NamesTempDir dir;
    if (!dir.why_not().empty()) GTEST_SKIP() << dir.why_not();
    write_file(dir / "owner-read-only", "r\n", 0444);
    write_file(dir / "nobody-writes", "n\n", 0400);
    write_file(dir / "plain", "p\n", 0644);
    write_file(dir / ".hidden", "h\n", 0644);
    write_file(dir / "linked", "l\n", 0644);
    ASSERT_EQ(link((dir / "linked").c_str(), (dir / "second-name").c_str()), 0);
    ASSERT_EQ(symlink("plain", (dir / "symlink").c_str()), 0);
    auto before = inodes_below(dir.path());
    std::vector<std::pair<std::string, FileSnapshot>> kept;
    for (const char *name : {"owner-read-only", "nobody-writes", ".hidden",
                             "linked", "second-name"})
        kept.emplace_back(name, snapshot_file(dir / name));

    RunResult r = run_program({PACKWALK_BINARY, dir.dir()});

    EXPECT_EQ(r.out,
              BANNER + entry_line(dir / "nobody-writes", STATUS_READONLY) +
                  entry_line(dir / "owner-read-only", STATUS_READONLY) +
                  entry_line(dir / "plain", STATUS_DONE) + COMPLETED_REPORT);
    EXPECT_EQ(r.exit_code(), 0);
    auto after = inodes_below(dir.path());
    EXPECT_NE(after["plain"], before["plain"]);
    after.erase("plain");
    before.erase("plain");
    EXPECT_EQ(after, before);  // every other entry kept its inode
    for (const auto &[name, snapshot] : kept)
        EXPECT_EQ(difference_beyond_place(snapshot, snapshot_file(dir / name)),
                  "")
            << name;
    char target[16] = {};
    EXPECT_EQ(readlink((dir / "symlink").c_str(), target, sizeof target - 1),
              5);
    EXPECT_STREQ(target, "plain");
}

// A temporary file left by an earlier run is never replaced: the copy of
// the directory's first writable file fails and the run stops there.
TEST(Rewrite, LeftoverTemporaryFileStopsTheRunWithTheFailureReport) {
    ScopedTempDir dir;
    write_file(dir / "a-read-only", "a\n", 0444);
    write_file(dir / "b", "b\n");
    write_file(dir / "c", "c\n");
    write_file(dir / TEMP_NAME, "left by an earlier run\n");
    auto before = inodes_below(dir.path());

    RunResult r = run_program({PACKWALK_BINARY, dir.dir()});

    EXPECT_EQ(r.out, BANNER + entry_line(dir / "a-read-only", STATUS_READONLY) +
                         entry_line(dir / "b", STATUS_COPY_FAILED) +
                         failure_report(dir / "b"));
    // The reason, on standard error only, with the way to remove it.
    EXPECT_EQ(r.err, TEXT_CAUSE_PREFIX + ("copy of " + dir / "b") + ": " +
                         TEMP_NAME + " is already in " + dir.dir() +
                         " (an interrupted run leaves one); delete it with "
                         "rm -- '" +
                         dir / TEMP_NAME + "' unless a file of " + dir.dir() +
                         " is missing, whose data it then holds\n");
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(inodes_below(dir.path()), before);
    EXPECT_EQ(read_file(dir / TEMP_NAME), "left by an earlier run\n");
    EXPECT_EQ(read_file(dir / "b"), "b\n");
}

// On a live tree something is always open for writing: with --keep-going
// that file keeps its line and its cause, stays as it was, and the run
// goes on to the end, which tells how many files it passed over.
TEST(Rewrite, KeepGoingPassesOverAFileInUseAndTheSummaryCountsIt) {
    NamesTempDir dir;
    if (!dir.why_not().empty()) GTEST_SKIP() << dir.why_not();
    make_tree(dir.path(), {"a", "held", "z", "sub/b"});
    write_file(dir / "r", "r\n", 0444);
    const int writer = open((dir / "held").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const auto before = inodes_below(dir.path());

    RunResult r = run_program(
        {PACKWALK_BINARY, "--keep-going", dir.dir(), "-s", "--summary"});
    close(writer);

    EXPECT_EQ(r.out, BANNER + done_lines(dir.dir(), {"a"}) +
                         entry_line(dir / "held", STATUS_COPY_FAILED) +
                         entry_line(dir / "r", STATUS_READONLY) +
                         done_lines(dir.dir(), {"z", "sub/b"}) + "\n" +
                         REPORT_PASSED_OVER + "1\n\n");
    const std::string cause = TEXT_CAUSE_PREFIX + ("copy of " + dir / "held") +
                              ": another process has the file open for "
                              "writing\n";
    ASSERT_EQ(r.err.rfind(cause, 0), 0u) << r.err;
    // The sizes of a, z and sub/b, each holding its name and a line feed;
    // each lies in one extent before and after, where a map is kept.
    EXPECT_TRUE(std::regex_match(
        r.err.substr(cause.size()),
        std::regex(std::string(TEXT_SUMMARY) +
                   "3 Rewritten \\(10 Bytes\\), 1 Read-Only, 1 Passed Over, "
                   "(Extents 3 Before, 3 After, )?[0-9]+\\.[0-9] s\n")))
        << r.err;
    EXPECT_EQ(r.exit_code(), 1);
    const auto after = inodes_below(dir.path());
    EXPECT_EQ(after.at("held"), before.at("held"));
    EXPECT_EQ(after.at("r"), before.at("r"));
    for (const char *done : {"a", "z", "sub/b"})
        EXPECT_NE(after.at(done), before.at(done)) << done;
    EXPECT_EQ(after.size(), before.size());
}

// Only exactly two arguments make the second one the switch.
TEST(Rewrite, ThreeArgumentsNeverDescend) {
    NamesTempDir dir;
    if (!dir.why_not().empty()) GTEST_SKIP() << dir.why_not();
    make_tree(dir.path(), {"top", "sub/below"});
    const ino_t below = inode_of(dir / "sub/below");
    for (const std::vector<std::string> &rest :
         {std::vector<std::string>{"-s", "-s"}, {"-s", "x"}, {"x", "-s"}}) {
        const ino_t top = inode_of(dir / "top");
        std::vector<std::string> argv = {PACKWALK_BINARY, dir.dir()};
        argv.insert(argv.end(), rest.begin(), rest.end());

        RunResult r = run_program(argv);

        EXPECT_EQ(r.out,
                  BANNER + done_lines(dir.dir(), {"top"}) + COMPLETED_REPORT)
            << rest[0] << " " << rest[1];
        EXPECT_EQ(r.exit_code(), 0);
        EXPECT_NE(inode_of(dir / "top"), top);
        EXPECT_EQ(inode_of(dir / "sub/below"), below);
    }
}

}  // namespace
