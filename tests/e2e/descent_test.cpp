// Descent with "-s" on the built binary: the order of work, what is never
// entered, stops from deep down, and trees at the limits of depth and path
// length.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "names_temp_dir.h"
#include "packwalk_texts.h"
#include "pty_session.h"
#include "run_program.h"
#include "scoped_temp_dir.h"
#include "scoped_tmpfs.h"
#include "tree_builder.h"

namespace {

const char PRLIMIT[] = "/usr/bin/prlimit";

RunResult run_recursive(const ScopedTempDir &dir) {
    return run_program({PACKWALK_BINARY, dir.dir(), "-s"});
}

// The entries whose inode changed, and those that appeared or vanished.
std::vector<std::string> changed(const std::map<std::string, ino_t> &before,
                                 const std::map<std::string, ino_t> &after) {
    std::vector<std::string> out;
    for (const auto &[path, inode] : before) {
        auto it = after.find(path);
        if (it == after.end() || it->second != inode) out.push_back(path);
    }
    for (const auto &[path, inode] : after)
        if (before.count(path) == 0) out.push_back("new " + path);
    return out;
}

TEST(Descent, OwnFilesFirstThenEachSubdirectoryWholeInByteOrder) {
    ScopedTempDir dir;
    make_tree(dir.path(),
              {"z/h", "m/n/g", "m/f", "m/a/e", "b", "a", "B/x", "empty/"});

    RunResult r = run_recursive(dir);

    EXPECT_EQ(r.out, BANNER +
                         done_lines(dir.dir(), {"a", "b", "B/x", "m/f", "m/a/e",
                                                "m/n/g", "z/h"}) +
                         COMPLETED_REPORT);
    EXPECT_EQ(r.exit_code(), 0);
}

TEST(Descent, PassesOverDotReadOnlyAndSymlinkedDirectories) {
    NamesTempDir top;
    if (!top.why_not().empty()) GTEST_SKIP() << top.why_not();
    make_tree(top.path(), {"tree/plain/f", "tree/.dot/f", "tree/ro/f",
                           "tree/ro/sub/g", "outside/f"});
    ASSERT_EQ(chmod((top / "tree/ro").c_str(), 0555), 0);
    ASSERT_EQ(symlink("../outside", (top / "tree/link").c_str()), 0);
    auto before = inodes_below(top.path());

    RunResult r = run_program({PACKWALK_BINARY, top / "tree/", "-s"});

    EXPECT_EQ(r.out, BANNER + done_lines(top.dir(), {"tree/plain/f"}) +
                         COMPLETED_REPORT);
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(changed(before, inodes_below(top.path())),
              std::vector<std::string>{"tree/plain/f"});
}

TEST(Descent, DoesNotEnterAnotherFileSystem) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    ScopedTempDir dir;
    make_tree(dir.path(), {"mnt/", "here"});
    ScopedTmpfs tmpfs(dir / "mnt");
    if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    write_file(dir / "mnt/f", "on the other file system\n");
    const ino_t f = inode_of(dir / "mnt/f");

    RunResult r = run_recursive(dir);

    EXPECT_EQ(r.out,
              BANNER + done_lines(dir.dir(), {"here"}) + COMPLETED_REPORT);
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(inode_of(dir / "mnt/f"), f);
}

TEST(Descent, FailureThreeLevelsDownNamesThatFileAndStopsEverything) {
    NamesTempDir dir;
    if (!dir.why_not().empty()) GTEST_SKIP() << dir.why_not();
    make_tree(dir.path(), {"top", "a/b/c/f", std::string("a/b/c/") + TEMP_NAME,
                           "a/b/later", "z/untouched"});
    const ino_t later = inode_of(dir / "a/b/later");
    const ino_t untouched = inode_of(dir / "z/untouched");

    RunResult r = run_recursive(dir);

    // a/b's own file comes before its subdirectory c.
    EXPECT_EQ(r.out, BANNER + done_lines(dir.dir(), {"top", "a/b/later"}) +
                         entry_line(dir / "a/b/c/f", STATUS_COPY_FAILED) +
                         failure_report(dir / "a/b/c/f"));
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_NE(inode_of(dir / "a/b/later"), later);
    EXPECT_EQ(inode_of(dir / "z/untouched"), untouched);
    EXPECT_EQ(read_file(dir / "a/b/c/f"), "a/b/c/f\n");
}

// Keys typed ahead wait in the terminal; each poll takes one. In a chain
// where every level holds a file "f" and a directory "d", each level gives
// three polls before the next: after "f", after "." and after "..". So an
// Escape behind 3k other keys stops the run right after level k's file.
TEST(Descent, EscapeDeepDownEndsEveryLevelWithTheEscapeReport) {
    const int levels = 40, stop_level = 25;
    ScopedTempDir dir;
    std::vector<std::string> files;
    std::string path;
    for (int i = 0; i <= levels; ++i) {
        files.push_back(path + "f");
        path += "d/";
    }
    make_tree(dir.path(), files);
    const std::string out_file = dir.path() + ".out";
    // Output to a file, the keyboard still the terminal, the keys there
    // before the program starts.
    PtySession pty(
        {"/bin/sh", "-c", "exec \"$0\" \"$1\" -s >\"$2\"", PACKWALK_BINARY,
         dir.dir(), out_file},
        "",
        PtyStart{std::string(std::size_t{3} * stop_level, 'x') + "\x1b", false,
                 ""});
    const int status = pty.wait_exit();

    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::vector<std::string> done(files.begin(),
                                  files.begin() + stop_level + 1);
    EXPECT_EQ(read_file(out_file),
              BANNER + done_lines(dir.dir(), done) + ESCAPE_REPORT);
    unlink(out_file.c_str());
}

// One directory "d" per level and a file at the bottom: 1,500 levels, the
// deepest chain whose temporary path at the bottom still fits, and 2,000
// levels with the run allowed half as many open descriptors (a search may
// hold one for each level it is in).
TEST(Descent, DeepTreesAreWorkedToTheBottom) {
    NamesTempDir dir;
    if (!dir.why_not().empty()) GTEST_SKIP() << dir.why_not();
    const size_t deepest_that_fits =
        (PATH_MAX - 1 - std::strlen(TEMP_NAME) - dir.dir().size()) / 2;
    const char *const prlimit = "/usr/bin/prlimit";
    struct Depth {
        size_t levels;
        const char *descriptor_limit;  ///< for prlimit, or none
    };
    const Depth depths[] = {
        {1500, nullptr},
        {deepest_that_fits, nullptr},
        {std::min(size_t{2000}, deepest_that_fits), "--nofile=1024:1024"}};
    for (const Depth &depth : depths) {
        SCOPED_TRACE(depth.levels);
        if (depth.descriptor_limit != nullptr && access(prlimit, X_OK) != 0)
            GTEST_SKIP() << "no " << prlimit << " (util-linux)";
        remove_tree(dir / "d");
        int fd = open_chain(dir.path(),
                            std::vector<std::string>(depth.levels, "d"), true);
        write_file_at(fd, "f", "at the bottom\n");
        close(fd);
        std::string bottom;
        for (size_t i = 0; i < depth.levels; ++i) bottom += "d/";
        bottom += "f";
        const ino_t f = inode_of(dir / bottom);
        std::vector<std::string> argv = {PACKWALK_BINARY, dir.dir(), "-s"};
        if (depth.descriptor_limit != nullptr)
            argv.insert(argv.begin(), {prlimit, depth.descriptor_limit, "--"});

        RunResult r = run_program(argv);

        EXPECT_EQ(r.out,
                  BANNER + done_lines(dir.dir(), {bottom}) + COMPLETED_REPORT)
            << r.err;
        EXPECT_EQ(r.exit_code(), 0) << "signal " << r.signal();
        EXPECT_NE(inode_of(dir / bottom), f);
        EXPECT_EQ(read_file(dir / bottom), "at the bottom\n");

        // A hard stack limit well below what the descent takes, as a
        // service or container may have.
        if (access(PRLIMIT, X_OK) != 0) continue;
        const ino_t g = inode_of(dir / bottom);
        r = run_program({PRLIMIT, "--stack=8388608:8388608", PACKWALK_BINARY,
                         dir.dir(), "-s"});
        EXPECT_EQ(r.out,
                  BANNER + done_lines(dir.dir(), {bottom}) + COMPLETED_REPORT);
        EXPECT_EQ(r.exit_code(), 0) << "signal " << r.signal();
        EXPECT_NE(inode_of(dir / bottom), g);
    }
}

// PATH_MAX counts the terminator: a path of 4095 bytes is the longest the
// kernel takes. Below a directory D whose path is 3900 bytes long, each
// entry's name is chosen so that one composed path just fits and the next
// one byte longer does not. What does not fit is named, whole, and passed
// over; what fits is rewritten.
TEST(Descent, PathsThatDoNotFitAreNamedAndPassedOver) {
    const size_t longest = PATH_MAX - 1, d_length = 3900;
    NamesTempDir dir;
    if (!dir.why_not().empty()) GTEST_SKIP() << dir.why_not();
    std::vector<std::string> chain;
    for (size_t left = d_length - dir.dir().size(); left > 0;) {
        const size_t n = left > 256 ? 200 : left - 1;
        chain.push_back(std::string(n, 'p'));
        left -= n + 1;
    }
    std::string relative_d;
    for (const auto &c : chain) relative_d += c + "/";
    const std::string d = dir.dir() + relative_d;
    ASSERT_EQ(d.size(), d_length);

    const std::string fits(longest - d_length, 'a');        // D + name
    const std::string file_too_long(fits.size() + 1, 'b');  // one byte over
    // Its own path fits, its pattern "*.*" does not.
    const std::string dir_no_pattern(longest - d_length - 1, 'c');
    const std::string dir_too_long(longest - d_length, 'd');
    // Its temporary path just fits, and so does a name as long as that.
    const std::string dir_temp_fits(longest - d_length - 1 - 12, 'e');
    const std::string name_fits(12, 'f'), name_too_long(13, 'g');
    const std::string dir_no_temp(dir_temp_fits.size() + 1, 'h');

    int d_fd = open_chain(dir.path(), chain, true);
    write_file_at(d_fd, fits, "fits\n");
    write_file_at(d_fd, file_too_long, "too long\n");
    for (const auto &sub : {dir_no_pattern, dir_too_long, dir_no_temp}) {
        int fd = open_chain_at(d_fd, {sub}, true);
        write_file_at(fd, "x", "below\n");
        close(fd);
    }
    int e_fd = open_chain_at(d_fd, {dir_temp_fits}, true);
    write_file_at(e_fd, name_fits, "fits\n");
    write_file_at(e_fd, name_too_long, "too long\n");
    close(e_fd);
    close(d_fd);
    auto before = inodes_below(dir.path());

    RunResult r = run_recursive(dir);

    auto passed_over = [&d](const std::string &name) {
        return entry_line(d + name, STATUS_TOO_LONG);
    };
    EXPECT_EQ(r.out, BANNER + done_lines(d, {fits}) +
                         passed_over(file_too_long) +
                         passed_over(dir_no_pattern + "/") +
                         passed_over(dir_too_long + "/") +
                         done_lines(d, {dir_temp_fits + "/" + name_fits}) +
                         passed_over(dir_temp_fits + "/" + name_too_long) +
                         passed_over(dir_no_temp + "/") + COMPLETED_REPORT);
    EXPECT_EQ(r.exit_code(), 0) << "signal " << r.signal();
    EXPECT_EQ(
        changed(before, inodes_below(dir.path())),
        (std::vector<std::string>{
            relative_d + fits, relative_d + dir_temp_fits + "/" + name_fits}));
}

}  // namespace
