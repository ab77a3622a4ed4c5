// A directory that its user cannot list stops the run: a subtree left out
// must not end in a report of completion.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "packwalk_texts.h"
#include "run_program.h"
#include "scoped_temp_dir.h"
#include "tree_builder.h"

namespace {

const char SETPRIV[] = "/usr/bin/setpriv";
constexpr uid_t OTHER = 65534;

// Root reads every directory: as root the run is made as another user who
// owns the tree, as an ordinary user it is the user's own.
RunResult run_as_owner(const std::string &top) {
    std::vector<std::string> argv = {PACKWALK_BINARY, top, "-s"};
    if (geteuid() == 0) {
        argv.insert(argv.begin(), {SETPRIV, "--reuid=65534", "--regid=65534",
                                   "--clear-groups", "--"});
    }
    return run_program(argv);
}

void own_tree(const std::string &root) {
    if (geteuid() != 0) return;
    ASSERT_EQ(chown(root.c_str(), OTHER, OTHER), 0);
    for (const auto &[path, inode] : inodes_below(root))
        ASSERT_EQ(lchown((root + "/" + path).c_str(), OTHER, OTHER), 0);
}

TEST(UnreadableDirectory, StopsTheRunAndNamesTheDirectory) {
    if (geteuid() == 0 && access(SETPRIV, X_OK) != 0)
        GTEST_SKIP() << "as root this needs setpriv to run as another user";
    ScopedTempDir tmp;
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    make_tree(tmp.path(), {"a/f", "locked/f", "z/f"});
    own_tree(tmp.path());
    // Taken while it can be listed: a user who is not root cannot list it
    // once it is locked either.
    const auto before = inodes_below(tmp.path());
    // Search and write, but no read: the directory can be entered, not
    // listed.
    ASSERT_EQ(chmod((tmp / "locked").c_str(), 0311), 0);

    const RunResult r = run_as_owner(tmp.dir());
    chmod((tmp / "locked").c_str(), 0755);

    EXPECT_EQ(r.out, BANNER + done_lines(tmp.dir(), {"a/f"}) +
                         entry_line(tmp.dir() + "locked/", STATUS_CANNOT_READ) +
                         directory_report(tmp.dir() + "locked/"));
    EXPECT_EQ(r.exit_code(), 1);
    const auto after = inodes_below(tmp.path());
    EXPECT_EQ(after.at("locked/f"), before.at("locked/f"));
    EXPECT_EQ(after.at("z/f"), before.at("z/f"));
}

}  // namespace
