// What the console writes toward a terminal and toward a pipe. Each case
// runs in a child whose standard output is the terminal or pipe, so that
// the one look the console takes at standard output sees it.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "platform.h"

namespace {

enum class Toward { terminal, pipe };

// Reads until `wanted` bytes came or the writer closed; the long timeout
// is only ever waited out by a failing case.
std::string read_some(int fd, std::size_t wanted) {
    std::string out;
    char buf[4096];
    while (out.size() < wanted) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) break;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

void close_fd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// A child whose standard output goes toward a terminal or a pipe. It runs
// `prints` and then waits until it is let go, so that the parent sees
// what is out while the child still runs and has not flushed at exit.
class ConsoleChild {
  public:
    ConsoleChild(Toward toward, const std::function<void()> &prints) {
        int out = -1;
        if (toward == Toward::terminal) {
            EXPECT_EQ(openpty(&read_end_, &out, nullptr, nullptr, nullptr), 0);
            termios mode{};
            tcgetattr(out, &mode);
            mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // "\n" stays
            tcsetattr(out, TCSANOW, &mode);
        } else {
            int p[2];
            EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
            read_end_ = p[0];
            out = p[1];
        }
        int ready[2], go[2];
        EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(go, O_CLOEXEC), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out, STDOUT_FILENO);
            prints();
            char byte = 'r';
            if (write(ready[1], &byte, 1) != 1) _exit(3);
            if (read(go[0], &byte, 1) != 1) _exit(4);
            std::fflush(stdout);  // as the end of the process would
            _exit(0);
        }
        close(out);
        close(ready[1]);
        close(go[0]);
        go_ = go[1];
        char byte;
        EXPECT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
    }
    ~ConsoleChild() {
        finish();
        close_fd(read_end_);
    }
    ConsoleChild(const ConsoleChild &) = delete;
    ConsoleChild &operator=(const ConsoleChild &) = delete;

    int output() const { return read_end_; }

    /// Lets the child end and waits for it.
    void finish() {
        if (pid_ <= 0) return;
        char byte = 'g';
        EXPECT_EQ(write(go_, &byte, 1), 1);
        close_fd(go_);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

  private:
    pid_t pid_ = -1;
    int read_end_ = -1;
    int go_ = -1;
};

struct path_case {
    const char *path;
    const char *on_terminal;
};

const path_case paths[] = {
    {"/d/plain.txt", "/d/plain.txt"},
    {"/d/a\x1b[2Jb", "/d/a\\x1b[2Jb"},
    {"tab\there\nline\r", "tab\\x09here\\x0aline\\x0d"},
    {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
    {"csi\xc2\x9b"
     "0m",
     "csi\\xc2\\x9b0m"},
    {"\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
    {"nbsp\xc2\xa0 caf\xc3\xa9 \xe2\x80\x8b",
     "nbsp\xc2\xa0 caf\xc3\xa9 \\xe2\\x80\\x8b"},
    {"cut\xc2", "cut\xc2"},
    // C1 bytes whatever stands around them: raw, in Latin-1 text, and in
    // a UTF-8 character, which is then escaped whole; others stay.
    {"raw\x9b"
     "2J",
     "raw\\x9b2J"},
    {"caf\xe9\x9b", "caf\xe9\\x9b"},
    {"gro\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80 \xc3\xa9",
     "gro\\xc3\\x9f \\xe2\\x82\\xac \\xf0\\x9f\\x98\\x80 \xc3\xa9"},
    {"text\\x1b", "text\\x5cx1b"},
};

// Read while the child still waits: what is there was written out by
// console_flush, not at the end of the process.
TEST(Console, TerminalShowsControlCharactersOfPathsEscaped) {
    for (const path_case &c : paths) {
        SCOPED_TRACE(c.on_terminal);
        ConsoleChild child(Toward::terminal, [&] {
            console_path(c.path);
            console_flush();
        });
        const std::string shown = c.on_terminal;
        EXPECT_EQ(read_some(child.output(), shown.size()), shown);
    }
}

TEST(Console, TerminalGetsTextUnchangedBeforeFlushReturns) {
    ConsoleChild child(Toward::terminal, [] {
        console_path("/d/a");
        console_text(" ...\t");
        console_flush();
    });
    EXPECT_EQ(read_some(child.output(), 9), "/d/a ...\t");
}

// Toward a pipe or a file as well: a run cut short keeps its record.
TEST(Console, PipeGetsTheBytesUnchangedBeforeFlushReturns) {
    std::string expected;
    for (const path_case &c : paths) expected += std::string(c.path) + "\n";
    ConsoleChild child(Toward::pipe, [] {
        for (const path_case &c : paths) {
            console_path(c.path);
            console_text("\n");
            console_flush();
        }
    });
    EXPECT_EQ(read_some(child.output(), expected.size()), expected);
}

struct lost_case {
    const char *what;
    int (*aim)();       ///< a descriptor for standard output, in the child
    const char *cause;  ///< nullptr: nothing is lost
};

const lost_case losses[] = {
    {"a pipe that takes it all",
     [] {
         int p[2];
         return pipe(p) == 0 ? p[1] : -1;  // the reader stays open
     },
     nullptr},
    {"a full disk", [] { return open("/dev/full", O_WRONLY); },
     "No space left on device"},
    {"a pipe without a reader, SIGPIPE ignored",
     [] {
         int p[2];
         if (pipe(p) != 0) return -1;
         close(p[0]);
         signal(SIGPIPE, SIG_IGN);
         return p[1];
     },
     "Broken pipe"},
};

// Once a write has failed, every flush says so, whatever comes after, and
// the close names the first failure's cause in one line; output that got
// out gets no word.
TEST(Console, OutputThatIsLostFailsEveryFlushAndTheClose) {
    for (const lost_case &c : losses) {
        SCOPED_TRACE(c.what);
        int err[2];
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        std::fflush(nullptr);  // what this process has is not the child's
        const pid_t pid = fork();
        if (pid == 0) {
            const int out = c.aim();
            if (out < 0 || dup2(out, STDOUT_FILENO) < 0 ||
                dup2(err[1], STDERR_FILENO) < 0)
                _exit(100);
            int failed = 0;
            console_text("line\n");
            if (console_flush() != NO_ERROR) failed |= 1;
            if (console_flush() != NO_ERROR) failed |= 2;
            if (console_close("prefix: ") != NO_ERROR) failed |= 4;
            _exit(failed);
        }
        close(err[1]);
        const std::string errors = read_some(err[0], 1000);
        close(err[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        const int failures = c.cause == nullptr ? 0 : 7;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == failures)
            << status;
        EXPECT_EQ(errors, c.cause == nullptr ? std::string()
                                             : std::string("prefix: write "
                                                           "error: ") +
                                                   c.cause + "\n");
    }
}

}  // namespace
