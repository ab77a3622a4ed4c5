// A copy past the process's file size limit fails like a full disk; the
// limit's signal must not end the process with half a copy left behind.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <string>

#include "child_on_terminal.h"
#include "last_failure.h"
#include "platform.h"
#include "scoped_temp_dir.h"
#include "texts.h"

namespace {

TEST(CopySizeLimit, FailsCleanlyAndLeavesNoTarget) {
    ScopedTempDir dir;
    const std::string source = dir / "big";
    const std::string target = dir / TEMP_NAME;
    const std::string data(std::size_t{256} << 10, 'b');
    write_file(source, data);
    const ChildOutcome o = run_without_terminal([&] {
        const struct rlimit limit { rlim_t{64} << 10, rlim_t{64} << 10 };
        CHILD_CHECK(setrlimit(RLIMIT_FSIZE, &limit) == 0);
        CHILD_CHECK(DosCopy(source.c_str(), target.c_str(), 0) ==
                    ERROR_DISK_FULL);
        CHILD_CHECK(last_status() == system_failure("fallocate", EFBIG));
    });
    EXPECT_EQ("", o.failures);
    EXPECT_EQ("exited 0", describe_status(o.status));
    EXPECT_FALSE(exists(target));
    EXPECT_EQ(read_file(source), data);
}

}  // namespace
