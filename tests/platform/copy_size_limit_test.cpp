// A copy past the process's file size limit fails like a full disk; the
// limit's signal must not end the process with half a copy left behind.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform.h"
#include "scoped_temp_dir.h"

namespace {

TEST(CopySizeLimit, FailsCleanlyAndLeavesNoTarget) {
    ScopedTempDir dir;
    const std::string source = dir / "big";
    const std::string target = dir / "~~~~~~~~.$$$";
    write_file(source, std::string(256 * 1024, 'b'));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct rlimit limit {
            64 * 1024, 64 * 1024
        };
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
        _exit(DosCopy(source.c_str(), target.c_str(), 0) != NO_ERROR ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the copy did not fail";
    EXPECT_FALSE(exists(target));
    EXPECT_EQ(read_file(source), std::string(256 * 1024, 'b'));
}

}  // namespace
