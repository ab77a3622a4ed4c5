// The tool's logic runs on a thread whose stack the layer sizes: tried in
// children with a low stack limit, and with signals sent while the thread
// holds them.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform.h"

namespace {

constexpr rlim_t MIB = rlim_t{1} << 20;

// About four KiB of stack per level, kept by the use after the call.
__attribute__((noinline)) unsigned recurse(unsigned levels) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(levels);
    frame[sizeof frame - 1] = 1;
    if (levels == 0) return 0;
    return recurse(levels - 1) +
           static_cast<unsigned>(frame[0] + frame[sizeof frame - 1]);
}

int through_40_mib(int, char **) {
    recurse(40 * 256);
    return 7;
}

// Runs `child` in a child process whose soft and hard stack limits are
// 8 MiB, and returns its wait status.
template <typename F>
int in_child_with_low_stack(F child) {
    const pid_t pid = fork();
    if (pid == 0) {
        const struct rlimit no_core { 0, 0 };
        setrlimit(RLIMIT_CORE, &no_core);
        const struct rlimit low { 8 * MIB, 8 * MIB };
        if (setrlimit(RLIMIT_STACK, &low) != 0) _exit(5);
        _exit(child());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(RunOnStack, TheStackDoesNotDependOnTheStackLimit) {
    // On the main thread the recursion needs more than the limit: the
    // child dies of it (or, under a sanitizer, reports it and fails).
    const int plain = in_child_with_low_stack([] {
        recurse(40 * 256);
        return 0;
    });
    EXPECT_FALSE(WIFEXITED(plain) && WEXITSTATUS(plain) == 0);

    const int own = in_child_with_low_stack(
        [] { return run_on_stack(64 * MIB, through_40_mib, 0, nullptr); });
    ASSERT_TRUE(WIFEXITED(own)) << "died by " << WTERMSIG(own);
    EXPECT_EQ(WEXITSTATUS(own), 7);
}

int pipe_to_parent = -1;

// Sends itself SIGTERM while it holds the fatal signals: the waiting
// thread must not take it, so the marker is written before the signal
// ends the process at the release.
int term_while_held(int, char **) {
    hold_fatal_signals();
    kill(getpid(), SIGTERM);
    const char marker = 'm';
    if (write(pipe_to_parent, &marker, 1) != 1) return 3;
    release_fatal_signals();
    return 4;  // not reached: SIGTERM ends the process
}

TEST(RunOnStack, SignalsHeldByTheThreadAreHeldForTheProcess) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        pipe_to_parent = p[1];
        signal(SIGTERM, SIG_DFL);
        _exit(run_on_stack(1 * MIB, term_while_held, 0, nullptr));
    }
    close(p[1]);
    char marker = 0;
    const ssize_t got = read(p[0], &marker, 1);
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(got, 1);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exited with " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
