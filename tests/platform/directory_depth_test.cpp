// Open searches hold their directories by descriptor: a descent deeper
// than the process may hold descriptors still works every level, parking
// the directories it is not in and finding them again on the way up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "packwalk.h"
#include "platform.h"
#include "scoped_temp_dir.h"
#include "tree_builder.h"
#include "way_of_names.h"

namespace {

// `levels` directories "d" one in another, each holding a file "f" and,
// every tenth, a second subdirectory "e" with a file, so that a parent's
// search goes on after a deep descent has come back up.
std::vector<std::string> deep_tree(int levels) {
    std::vector<std::string> entries;
    std::string dir;
    for (int i = 0; i < levels; ++i) {
        dir += "d/";
        entries.push_back(dir + "f");
        if (i % 10 == 0) entries.push_back(dir + "e/f");
    }
    return entries;
}

// Runs the tool's own directory procedure in a child whose soft and hard
// limits of open files are both `limit`. Returns its exit code: 0 when the
// whole run finished.
int run_with_descriptor_limit(const std::string &top, rlim_t limit) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, STDOUT_FILENO) < 0) _exit(4);
        const struct rlimit low { limit, limit };
        if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(5);
        const std::string pattern = top + "*.*";
        if (open_named_directory(pattern.c_str()) != NO_ERROR) _exit(3);
        DosSetVerify(1);
        _exit(process_directory(top.c_str(), 1) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(DirectoryDepth, DeeperThanTheDescriptorLimitEveryLevelIsRewritten) {
    const WayOfNames names;  // a new inode shows each file was rewritten
    ScopedTempDir tmp;
    const int levels = 300;
    make_tree(tmp.path(), deep_tree(levels));
    const auto before = inodes_below(tmp.path());
    ASSERT_EQ(run_with_descriptor_limit(tmp.dir(), 40), 0);
    const auto after = inodes_below(tmp.path());
    ASSERT_EQ(before.size(), after.size());
    int rewritten = 0;
    for (const auto &[path, inode] : before) {
        const bool directory = path.back() == '/';
        ASSERT_EQ(after.count(path), 1u) << path;
        if (directory) {
            EXPECT_EQ(after.at(path), inode) << path;
        } else {
            EXPECT_NE(after.at(path), inode) << path;
            ++rewritten;
        }
    }
    EXPECT_EQ(rewritten, levels + levels / 10);
}

}  // namespace
