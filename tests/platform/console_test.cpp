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

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform.h"
#include "scoped_temp_dir.h"
#include "test_locales.h"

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

// A child whose standard output (or `stream`) goes toward a terminal or a
// pipe. It runs
// `prints` and then waits until it is let go, so that the parent sees
// what is out while the child still runs and has not flushed at exit.
class ConsoleChild {
  public:
    ConsoleChild(Toward toward, const std::function<void()> &prints,
                 int stream = STDOUT_FILENO) {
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
            dup2(out, stream);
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

struct PathCase {
    const char *path;
    const char *in_utf8;  ///< as a terminal under C.UTF-8 is shown it
    const char *in_c;     ///< under the C locale
};

const PathCase PATHS[] = {
    {"/d/plain.txt", "/d/plain.txt", "/d/plain.txt"},
    // C0 controls and DEL, in any locale.
    {"/d/a\x1b[2Jb", "/d/a\\x1b[2Jb", "/d/a\\x1b[2Jb"},
    {"tab\there\nline\r", "tab\\x09here\\x0aline\\x0d",
     "tab\\x09here\\x0aline\\x0d"},
    {"\x01\x1f\x7f", "\\x01\\x1f\\x7f", "\\x01\\x1f\\x7f"},
    // The backslash, so that the text "\x1b" does not pass for an ESC.
    {"text\\x1b", "text\\x5cx1b", "text\\x5cx1b"},
    // What UTF-8 prints shows as itself there.
    {"Stra\xc3\x9f"
     "e",
     "Stra\xc3\x9f"
     "e",
     "Stra\\xc3\\x9fe"},
    {"Preis in \xe2\x82\xac", "Preis in \xe2\x82\xac",
     "Preis in \\xe2\\x82\\xac"},
    {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac",
     "\\xe6\\x97\\xa5\\xe6\\x9c\\xac"},
    {"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
     "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
     "\\xd0\\x9f\\xd1\\x80\\xd0\\xb8\\xd0\\xb2\\xd0\\xb5\\xd1\\x82"},
    {"nbsp\xc2\xa0 \xf0\x9f\x98\x80", "nbsp\xc2\xa0 \xf0\x9f\x98\x80",
     "nbsp\\xc2\\xa0 \\xf0\\x9f\\x98\\x80"},
    // C1 controls, as UTF-8 characters (U+009B starts a control
    // sequence) and as bare bytes.
    {"csi\xc2\x9b"
     "0m",
     "csi\\xc2\\x9b0m", "csi\\xc2\\x9b0m"},
    {"\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f", "\\xc2\\x80\\xc2\\x9f"},
    {"raw\x9b"
     "2J",
     "raw\\x9b2J", "raw\\x9b2J"},
    // Sequences that are no characters: cut short, Latin-1 text,
    // overlong, a surrogate.
    {"cut\xc2", "cut\\xc2", "cut\\xc2"},
    {"caf\xe9\x9b", "caf\\xe9\\x9b", "caf\\xe9\\x9b"},
    {"caf\xe9 ok", "caf\\xe9 ok", "caf\\xe9 ok"},
    {"\xc0\xaf\xed\xa0\x80", "\\xc0\\xaf\\xed\\xa0\\x80",
     "\\xc0\\xaf\\xed\\xa0\\x80"},
};

// The locale a test's child shows names in, whatever the test process
// has: by the environment, for the console's own first look, and set.
void use_locale(const char *name) {
    setenv("LC_ALL", name, 1);
    std::setlocale(LC_CTYPE, name);
}

class TerminalLocale : public ::testing::TestWithParam<TestLocale> {};

// Read while the child still waits: what is there was written out by
// console_flush, not at the end of the process.
TEST_P(TerminalLocale, ShowsPathsAsTheLocalePrintsThem) {
    const bool utf8 = GetParam().utf8;
    for (const PathCase &c : PATHS) {
        // The end mark shows that nothing more came of the path.
        const std::string shown = std::string(utf8 ? c.in_utf8 : c.in_c) + "|";
        SCOPED_TRACE(shown);
        ConsoleChild child(Toward::terminal, [&] {
            use_locale(GetParam().locale);
            console_path(c.path);
            console_text("|");
            console_flush();
        });
        EXPECT_EQ(read_some(child.output(), shown.size()), shown);
    }
}

// The paths in a cause on standard error are shown as those on standard
// output are.
TEST_P(TerminalLocale, ShowsPathsInCausesAsTheLocalePrintsThem) {
    const bool utf8 = GetParam().utf8;
    ScopedTempDir dir;
    const PathCase c = {
        "Stra\xc3\x9f"
        "e\x1b",
        "Stra\xc3\x9f"
        "e\\x1b",
        "Stra\\xc3\\x9fe\\x1b"};
    const std::string missing = dir / c.path;
    const std::string shown = "p: opening of " +
                              dir / (utf8 ? c.in_utf8 : c.in_c) +
                              "/: no such directory\n";
    ConsoleChild child(
        Toward::terminal,
        [&] {
            use_locale(GetParam().locale);
            open_named_directory((missing + "/*.*").c_str());
            console_cause("p: ");
        },
        STDERR_FILENO);
    EXPECT_EQ(read_some(child.output(), shown.size()), shown);
}

INSTANTIATE_TEST_SUITE_P(Console, TerminalLocale,
                         ::testing::ValuesIn(TEST_LOCALES),
                         [](const auto &param_info) {
                             return std::string(param_info.param.name);
                         });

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
    for (const PathCase &c : PATHS) expected += std::string(c.path) + "\n";
    ConsoleChild child(Toward::pipe, [] {
        for (const PathCase &c : PATHS) {
            console_path(c.path);
            console_text("\n");
            console_flush();
        }
    });
    EXPECT_EQ(read_some(child.output(), expected.size()), expected);
}

struct LostCase {
    const char *what;
    int (*aim)();       ///< a descriptor for standard output, in the child
    const char *cause;  ///< nullptr: nothing is lost
};

const LostCase LOSSES[] = {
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
    for (const LostCase &c : LOSSES) {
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
