// What a fatal signal undoes before it ends the process, seen from the
// parent of a child that registered a partial file and took its terminal.
#include "fatal_signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "child_on_terminal.h"
#include "platform.h"
#include "pty_session.h"
#include "scoped_temp_dir.h"

namespace {

const int FATAL[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// The keyboard's first read takes the terminal and registers it.
void take_terminal() {
    KBDKEYINFO key{};
    KbdCharIn(&key, IO_NOWAIT, 0);
    struct termios now {};
    tcgetattr(STDIN_FILENO, &now);
    CHILD_CHECK((now.c_lflag & ICANON) == 0);
}

// As DosCopy does: the directory and the copy stay open while registered
// (here until the child ends).
void register_partial(const ScopedTempDir &dir, const char *name) {
    const int dirfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    CHILD_CHECK(dirfd >= 0);
    const int fd = openat(dirfd, name, O_RDONLY);
    CHILD_CHECK(fd >= 0);
    fatal_signals_set_partial(dirfd, name, fd);
}

// Standard error of the child from here on goes to `path`.
void errors_to(const std::string &path) {
    const int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    CHILD_CHECK(fd >= 0 && dup2(fd, STDERR_FILENO) == STDERR_FILENO);
}

bool killed_by(const ChildOutcome &o, int sig) {
    return WIFSIGNALED(o.status) && WTERMSIG(o.status) == sig;
}

TEST(FatalSignals, RemoveThePartialFileRestoreTheTerminalAndEndTheProcess) {
    for (int sig : FATAL) {
        ScopedTempDir dir;
        write_file(dir / "partial", "half a copy");
        ChildOutcome o = run_on_terminal("", [&] {
            errors_to(dir / "errors");
            take_terminal();
            register_partial(dir, "partial");
            kill(getpid(), sig);
            CHILD_CHECK(!"survived the signal");
        });
        EXPECT_EQ(o.failures, "") << strsignal(sig);
        EXPECT_TRUE(killed_by(o, sig))
            << strsignal(sig) << ": " << describe_status(o.status);
        EXPECT_FALSE(exists(dir / "partial")) << strsignal(sig);
        // One line says that the file in hand was left as it was.
        EXPECT_EQ(read_file(dir / "errors"), STOPPED_DURING_COPY)
            << strsignal(sig);
        EXPECT_TRUE(same_mode(o.mode_after, o.mode_before)) << strsignal(sig);
    }
}

// What was registered once and then cleared or replaced is no longer
// disposable: from the delete of the original on, it holds the data. With
// nothing registered, the signal has nothing to say of a file in hand.
TEST(FatalSignals, OnlyTheFileRegisteredLastAndNotClearedIsRemoved) {
    struct Case {
        const char *what;
        bool clear_first;
        bool register_second;
        bool first_remains;
        bool second_remains;
    } cases[] = {
        {"cleared", true, false, true, true},
        {"replaced", false, true, true, false},
        {"cleared, then another", true, true, true, false},
    };
    for (const Case &c : cases) {
        ScopedTempDir dir;
        write_file(dir / "first", "data");
        write_file(dir / "second", "data");
        ChildOutcome o = run_on_terminal("", [&] {
            errors_to(dir / "errors");
            register_partial(dir, "first");
            if (c.clear_first) fatal_signals_clear_partial();
            if (c.register_second) register_partial(dir, "second");
            kill(getpid(), SIGINT);
        });
        EXPECT_EQ(o.failures, "") << c.what;
        EXPECT_TRUE(killed_by(o, SIGINT)) << c.what;
        EXPECT_EQ(exists(dir / "first"), c.first_remains) << c.what;
        EXPECT_EQ(exists(dir / "second"), c.second_remains) << c.what;
        EXPECT_EQ(read_file(dir / "errors"),
                  c.register_second ? STOPPED_DURING_COPY : "")
            << c.what;
    }
}

// Someone renamed the partial file away and put another file under its
// name: that one is not ours to remove.
TEST(FatalSignals, FileThatTookThePartialFilesNameIsLeftAlone) {
    ScopedTempDir dir;
    write_file(dir / "partial", "half a copy");
    ChildOutcome o = run_on_terminal("", [&] {
        register_partial(dir, "partial");
        CHILD_CHECK(
            rename((dir / "partial").c_str(), (dir / "moved").c_str()) == 0);
        write_file(dir / "partial", "someone else's");
        kill(getpid(), SIGINT);
    });
    EXPECT_EQ(o.failures, "");
    EXPECT_TRUE(killed_by(o, SIGINT));
    EXPECT_EQ(read_file(dir / "partial"), "someone else's");
    EXPECT_TRUE(exists(dir / "moved"));
}

TEST(FatalSignals, HeldSignalTakesEffectAtTheOutermostRelease) {
    ScopedTempDir dir;
    write_file(dir / "partial", "half a copy");
    ChildOutcome o = run_on_terminal("", [&] {
        take_terminal();
        register_partial(dir, "partial");
        hold_fatal_signals();
        hold_fatal_signals();  // nests
        kill(getpid(), SIGTERM);
        CHILD_CHECK(access((dir / "partial").c_str(), F_OK) == 0);
        release_fatal_signals();
        CHILD_CHECK(access((dir / "partial").c_str(), F_OK) == 0);
        release_fatal_signals();
        CHILD_CHECK(!"survived the release");
    });
    EXPECT_EQ(o.failures, "");
    EXPECT_TRUE(killed_by(o, SIGTERM)) << describe_status(o.status);
    EXPECT_FALSE(exists(dir / "partial"));
    EXPECT_TRUE(same_mode(o.mode_after, o.mode_before));
}

// The signals held before the first hold stay held after the last release.
TEST(FatalSignals, ReleaseKeepsWhatWasBlockedBefore) {
    ChildOutcome o = run_on_terminal("", [] {
        sigset_t hup;
        sigemptyset(&hup);
        sigaddset(&hup, SIGHUP);
        sigprocmask(SIG_BLOCK, &hup, nullptr);
        hold_fatal_signals();
        release_fatal_signals();
        sigset_t now;
        sigprocmask(SIG_BLOCK, nullptr, &now);
        CHILD_CHECK(sigismember(&now, SIGHUP));
        CHILD_CHECK(!sigismember(&now, SIGINT));
    });
    EXPECT_EQ(o.failures, "");
    EXPECT_EQ(describe_status(o.status), "exited 0");
}

// nohup and background jobs of a shell without job control start with
// these signals ignored; the tool must not turn them back on.
TEST(FatalSignals, SignalIgnoredAtStartStaysIgnored) {
    ScopedTempDir dir;
    write_file(dir / "partial", "half a copy");
    ChildOutcome o = run_on_terminal("", [&] {
        signal(SIGHUP, SIG_IGN);
        register_partial(dir, "partial");
        kill(getpid(), SIGHUP);
        fatal_signals_clear_partial();
    });
    EXPECT_EQ(o.failures, "");
    EXPECT_EQ(describe_status(o.status), "exited 0");
    EXPECT_TRUE(exists(dir / "partial"));
}

}  // namespace
