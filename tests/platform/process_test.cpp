// The stack reservation, tried in children with their own limits.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "platform.h"

namespace {

constexpr rlim_t MiB = 1024 * 1024;

// About four KiB of stack per level, kept by the use after the call.
__attribute__((noinline)) unsigned recurse(unsigned levels) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(levels);
    frame[sizeof frame - 1] = 1;
    if (levels == 0) return 0;
    return recurse(levels - 1) +
           static_cast<unsigned>(frame[0] + frame[sizeof frame - 1]);
}

struct stack_case {
    const char *what;
    rlim_t soft, hard;   ///< limits the child starts with (0: as it is)
    bool reserve;        ///< calls reserve_stack(64 MiB)
    bool expect_ok;      ///< what reserve_stack returns
    rlim_t soft_after;   ///< the soft limit afterwards
    bool survives_deep;  ///< recursing through 40 MiB works
};

// Exit codes: 0 all as expected, 1 result, 2 limit afterwards, 5 limits
// not set up; death by SIGSEGV when the recursion ran out of stack.
int run_case(const stack_case &c) {
    const pid_t pid = fork();
    if (pid == 0) {
        struct rlimit no_core {
            0, 0
        };
        setrlimit(RLIMIT_CORE, &no_core);
        struct rlimit limit {};
        getrlimit(RLIMIT_STACK, &limit);
        if (c.hard != 0) limit.rlim_max = c.hard;
        limit.rlim_cur = c.soft;
        if (setrlimit(RLIMIT_STACK, &limit) != 0) _exit(5);
        if (c.reserve) {
            if ((reserve_stack(64 * MiB) == NO_ERROR) != c.expect_ok) _exit(1);
            getrlimit(RLIMIT_STACK, &limit);
            if (limit.rlim_cur != c.soft_after) _exit(2);
        }
        if (c.survives_deep || !c.reserve) recurse(40 * 256);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(ReserveStack, RaisesTheSoftLimitSoThatTheStackGrows) {
    struct rlimit limit {};
    ASSERT_EQ(getrlimit(RLIMIT_STACK, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 64 * MiB)
        GTEST_SKIP() << "hard stack limit below 64 MiB";
    std::vector<stack_case> cases = {
        {"low limit, nothing reserved", 8 * MiB, 0, false, false, 0, false},
        {"low limit raised", 8 * MiB, 0, true, true, 64 * MiB, true},
        {"hard limit too low", 8 * MiB, 16 * MiB, true, false, 16 * MiB, false},
    };
    // A soft limit above the hard one cannot be set up.
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= 128 * MiB)
        cases.push_back(
            {"high enough already", 128 * MiB, 0, true, true, 128 * MiB, true});
    if (limit.rlim_max == RLIM_INFINITY)
        cases.push_back(
            {"no limit", RLIM_INFINITY, 0, true, true, RLIM_INFINITY, true});
    for (const stack_case &c : cases) {
        SCOPED_TRACE(c.what);
        const int status = run_case(c);
        if (!c.reserve) {
            // Shows that the recursion needs more than the low limit: the
            // child dies of it (or, under a sanitizer, reports it and
            // fails).
            EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        } else {
            EXPECT_TRUE(WIFEXITED(status)) << "died by " << WTERMSIG(status);
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
    }
}

}  // namespace
