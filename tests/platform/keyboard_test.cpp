// Keys as the controlling terminal delivers them, read in a child that
// has a new pseudo-terminal of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "child_on_terminal.h"
#include "platform.h"
#include "pty_session.h"
#include "terminal/key_sequence.h"

namespace {

struct Key {
    UCHAR character;
    UCHAR scan;
};

bool no_key_waiting() {
    KBDKEYINFO key{};
    key.fbStatus = 0xff;
    return KbdCharIn(&key, IO_NOWAIT, 0) == NO_ERROR &&
           (key.fbStatus & KBDTRF_FINAL_CHAR_IN) == 0;
}

struct TypedAhead {
    const char *what;
    std::string typed;
    std::vector<Key> keys;
};

TEST(Keyboard, TypedAheadKeysComeOnePerCall) {
    const std::vector<TypedAhead> cases = {
        {"lone Escape", "\x1b", {{27, 0}}},
        {"Escape twice", "\x1b\x1b", {{27, 0}, {27, 0}}},
        {"plain keys", "ab", {{'a', 0}, {'b', 0}}},
        {"arrow up", "\x1b[A", {{0, '['}}},
        {"F5", "\x1b[15~", {{0, '['}}},
        {"Ctrl+Right", "\x1b[1;5C", {{0, '['}}},
        {"F1 as ESC O P", "\x1bOP", {{0, 'O'}}},
        {"F1 of the Linux console", "\x1b[[A", {{0, '['}}},
        {"Alt+x", "\x1bx", {{0, 'x'}}},
        {"a mix ending in Escape",
         "q\x1b[B\x1bOQ\x1b",
         {{'q', 0}, {0, '['}, {0, 'O'}, {27, 0}}},
    };
    for (const TypedAhead &c : cases) {
        ChildOutcome o = run_on_terminal(c.typed, [&] {
            for (const Key &want : c.keys) {
                KBDKEYINFO key{};
                CHILD_CHECK(KbdCharIn(&key, IO_NOWAIT, 0) == NO_ERROR);
                CHILD_CHECK(key.fbStatus & KBDTRF_FINAL_CHAR_IN);
                CHILD_CHECK(key.chChar == want.character);
                CHILD_CHECK(key.chScan == want.scan);
            }
            CHILD_CHECK(no_key_waiting());
        });
        EXPECT_EQ(o.failures, "") << c.what;
        EXPECT_EQ(describe_status(o.status), "exited 0") << c.what;
    }
}

TEST(Keyboard, TakesTheTerminalForKeysAndGivesItBackAtExit) {
    ChildOutcome o = run_on_terminal("", [] {
        struct termios before {};
        tcgetattr(STDIN_FILENO, &before);
        CHILD_CHECK(no_key_waiting());
        struct termios now {};
        tcgetattr(STDIN_FILENO, &now);
        CHILD_CHECK((now.c_lflag & ICANON) == 0);
        CHILD_CHECK((now.c_lflag & ECHO) == 0);
        CHILD_CHECK((now.c_lflag & ISIG) != 0);  // Ctrl-C still a signal
        // What another reader of the terminal relies on stays: VMIN and
        // VTIME above all, whose change makes a blocking read return 0.
        CHILD_CHECK(std::memcmp(now.c_cc, before.c_cc, sizeof now.c_cc) == 0);
        CHILD_CHECK(now.c_iflag == before.c_iflag);
        CHILD_CHECK(now.c_oflag == before.c_oflag);
    });
    EXPECT_EQ(o.failures, "");
    EXPECT_EQ(describe_status(o.status), "exited 0");
    EXPECT_TRUE(same_mode(o.mode_after, o.mode_before));
}

// A background job neither reads the keys nor changes the terminal: it
// would be stopped for either, and the keys are the foreground job's.
TEST(Keyboard, BackgroundJobGetsNoKeyAndLeavesTheTerminalAlone) {
    ChildOutcome o = run_on_terminal("k", [] {
        struct termios before {};
        tcgetattr(STDIN_FILENO, &before);
        const pid_t job = fork();
        if (job == 0) {
            setpgid(0, 0);
            // Two polls: the first one is where the terminal would be taken.
            const bool first = no_key_waiting();
            _exit(first && no_key_waiting() ? 0 : 1);
        }
        setpgid(job, job);
        int status = 0;
        waitpid(job, &status, WUNTRACED);
        CHILD_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        if (WIFSTOPPED(status)) {
            kill(job, SIGKILL);
            waitpid(job, nullptr, 0);
        }
        struct termios after {};
        tcgetattr(STDIN_FILENO, &after);
        CHILD_CHECK(same_mode(after, before));
        // The key typed ahead is still there for the foreground.
        KBDKEYINFO key{};
        KbdCharIn(&key, IO_NOWAIT, 0);
        CHILD_CHECK(key.chChar == 'k');
    });
    EXPECT_EQ(o.failures, "");
    EXPECT_EQ(describe_status(o.status), "exited 0");
}

// Output into a pipe may feed a pager that reads the same terminal: its
// keys and the terminal's mode are left to it.
TEST(Keyboard, OutputIntoAPipeLeavesTheKeysAndTheTerminalToThePager) {
    ChildOutcome o = run_on_terminal("k\n", [] {
        int p[2];
        CHILD_CHECK(pipe(p) == 0);
        CHILD_CHECK(dup2(p[1], STDOUT_FILENO) == STDOUT_FILENO);
        struct termios before {};
        tcgetattr(STDIN_FILENO, &before);
        CHILD_CHECK(no_key_waiting());
        CHILD_CHECK(no_key_waiting());
        struct termios after {};
        tcgetattr(STDIN_FILENO, &after);
        CHILD_CHECK(same_mode(after, before));
        // The line typed ahead is still there for the pager to read.
        char line[8] = {};
        CHILD_CHECK(read(STDIN_FILENO, line, sizeof line) == 2);
        CHILD_CHECK(std::string(line) == "k\n");
    });
    EXPECT_EQ(o.failures, "");
    EXPECT_EQ(describe_status(o.status), "exited 0");
    EXPECT_TRUE(same_mode(o.mode_after, o.mode_before));
}

TEST(Keyboard, NoControllingTerminalMeansNoKey) {
    ChildOutcome o = run_without_terminal([] {
        CHILD_CHECK(no_key_waiting());
        CHILD_CHECK(no_key_waiting());
    });
    EXPECT_EQ(o.failures, "");
    EXPECT_EQ(describe_status(o.status), "exited 0");
}

// Where a keystroke ends when the bytes arrive in pieces.
TEST(KeystrokeLength, IncompleteSequencesWaitUnlessFinal) {
    struct Case {
        std::string bytes;
        size_t waiting;  // with more bytes possibly on their way
        size_t final;    // deciding on what is there
    } cases[] = {
        {"\x1b", 0, 1},          // Escape, or the start of a sequence
        {"\x1b[", 0, 2},         // Alt+[ unless more comes
        {"\x1b[1;5", 0, 5},      // cut short: one extended key
        {"\x1bO", 0, 2},         // Alt+O unless more comes
        {"\x1b[[", 0, 3},        // console F-key prefix
        {"\x1b[A\x1b", 3, 3},    // a complete arrow is never held back
        {"\x1b[1\x1b[A", 3, 3},  // a broken sequence ends before the ESC
        {"\x1b\x7f", 2, 2},      // Alt+Backspace
        {"x\x1b", 1, 1},
        {std::string(40, '\x1b').replace(1, 39, "[" + std::string(38, '1')), 32,
         32},  // endless parameters are cut
    };
    for (const Case &c : cases) {
        const auto *b = reinterpret_cast<const unsigned char *>(c.bytes.data());
        EXPECT_EQ(keystroke_length(b, c.bytes.size(), false), c.waiting)
            << testing::PrintToString(c.bytes);
        EXPECT_EQ(keystroke_length(b, c.bytes.size(), true), c.final)
            << testing::PrintToString(c.bytes);
    }
}

}  // namespace
