// The built binary at a terminal: the Escape key, Ctrl-C and Ctrl-Z, and
// the terminal's mode after each; its output to a file, to tee and to a
// pager that shares the terminal. Read-only files keep most runs free of
// copies: each is reported, then the keyboard is polled once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fatal_signals.h"
#include "file_snapshot.h"
#include "names_temp_dir.h"
#include "other_user.h"
#include "packwalk_texts.h"
#include "pty_session.h"
#include "scoped_temp_dir.h"
#include "test_locales.h"

namespace {

std::string numbered(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%05d", i);
    return name;
}

void make_read_only_files(const ScopedTempDir &dir, int count) {
    for (int i = 0; i < count; ++i) write_file(dir / numbered(i), "x", 0444);
}

bool keys_taken(const PtySession &s) {
    return (s.mode().c_lflag & ICANON) == 0;
}

// Waits for the program to switch the terminal over to single keys, which
// it does at its first poll, or back. Returns whether it came to `taken`.
bool wait_until_taken(const PtySession &s, bool taken) {
    for (int i = 0; i < 2000; ++i) {
        if (keys_taken(s) == taken) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// More output than the pty holds: with nobody reading the screen, the
// program blocks in the middle of the run and cannot finish on its own.
constexpr int FILES_BEYOND_THE_SCREEN_BUFFER = 4000;

TEST(Terminal, EscapeStopsAfterTheEntryAndAnArrowKeyDoesNot) {
    ScopedTempDir dir;
    make_read_only_files(dir, 5);
    // Polled after each entry: a plain key, an arrow key, the Escape key.
    PtySession s({PACKWALK_BINARY, dir.dir()}, "",
                 PtyStart{"x\x1b[A\x1b", false, "x^[[A^["});
    const int status = s.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);

    // The cooked terminal echoed the keys before the program started; the
    // rest is the program's own output.
    const std::string echo = "x^[[A^[";
    std::string out = s.output();
    ASSERT_EQ(out.compare(0, echo.size(), echo), 0) << out;
    out.erase(0, echo.size());
    std::string expected = BANNER;
    for (int i = 0; i < 3; ++i)
        expected += entry_line(dir / numbered(i), STATUS_READONLY);
    expected = as_on_terminal(expected + ESCAPE_REPORT);
    ASSERT_EQ(out.compare(0, expected.size(), expected), 0) << out;
    // Standard error is the terminal too: the summary follows unasked.
    EXPECT_TRUE(std::regex_match(
        out.substr(expected.size()),
        std::regex(std::string(TEXT_SUMMARY) +
                   "0 Rewritten \\(0 Bytes\\), 3 Read-Only, 0 Passed Over, "
                   "[0-9]+\\.[0-9] s\r\n")))
        << out;
    EXPECT_TRUE(same_mode(s.mode(), s.initial_mode()));
}

TEST(Terminal, CtrlCEndsTheRunBySigintWithTheModeRestored) {
    ScopedTempDir dir;
    make_read_only_files(dir, FILES_BEYOND_THE_SCREEN_BUFFER);
    PtySession s({PACKWALK_BINARY, dir.dir()});
    ASSERT_TRUE(wait_until_taken(s, true));
    s.type("\x03");
    const int status = s.wait_exit();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_TRUE(same_mode(s.mode(), s.initial_mode()));
}

// Ctrl-C while a file is copied: the copy goes, the file stays as it was,
// and a line after the open line of that file says so. The copy of a file
// this large on the disk, flushed and read back, lasts far longer than it
// takes to see its temporary file appear and type the key.
TEST(Terminal, CtrlCDuringACopyLeavesTheFileAsItWasAndSaysSo) {
    NamesTempDir dir;
    if (!dir.why_not().empty()) GTEST_SKIP() << dir.why_not();
    write_pattern(dir / "big", off_t{64} << 20);
    const FileSnapshot before = snapshot_file(dir / "big");
    Watcher created;
    created.add(dir.path(), IN_CREATE);
    PtySession s({PACKWALK_BINARY, dir.dir()});
    const std::string start =
        as_on_terminal(BANNER + dir / "big" + TEXT_ENTRY_SEPARATOR);
    // The terminal discards what it holds unread when the key comes (as
    // every terminal does on an interrupt), so the open line is read first.
    ASSERT_TRUE(s.wait_for(start)) << s.output();
    ASSERT_TRUE(created.wait_for(IN_CREATE, TEMP_NAME, 10000));
    s.type("\x03");
    const int status = s.wait_exit();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    const std::string end =
        as_on_terminal(std::string("\n") + STOPPED_DURING_COPY);
    const std::string &out = s.output();
    ASSERT_GE(out.size(), start.size() + end.size()) << out;
    EXPECT_EQ(out.substr(0, start.size()), start);
    EXPECT_EQ(out.substr(out.size() - end.size()), end);
    EXPECT_EQ(difference_beyond_place(before, snapshot_file(dir / "big")), "");
    EXPECT_EQ(snapshot_file(dir / "big").inode, before.inode);
    EXPECT_FALSE(exists(dir / TEMP_NAME));
}

TEST(Terminal, CtrlZStopsWithTheModeRestoredAndContinueTakesItBack) {
    ScopedTempDir dir;
    make_read_only_files(dir, FILES_BEYOND_THE_SCREEN_BUFFER);
    PtySession s({PACKWALK_BINARY, dir.dir()}, "", PtyStart{"", true, ""});
    ASSERT_TRUE(wait_until_taken(s, true));
    s.type("\x1a");
    int status = s.wait_change();
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    EXPECT_EQ(WSTOPSIG(status), SIGTSTP);
    EXPECT_TRUE(same_mode(s.mode(), s.initial_mode()));

    kill(s.pid(), SIGCONT);
    status = s.wait_change();
    EXPECT_TRUE(WIFCONTINUED(status)) << status;
    EXPECT_TRUE(wait_until_taken(s, true));

    status = s.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(s.output().find(as_on_terminal(COMPLETED_REPORT)),
              std::string::npos);
    EXPECT_TRUE(same_mode(s.mode(), s.initial_mode()));
}

// Names as the user's locale prints them; what it cannot print, and a
// byte that is no character of it, escaped. Sorted as the run lists them.
struct NameCase {
    const char *name;
    const char *in_utf8;
    const char *in_c;
};

const NameCase NAMES[] = {
    {"Preis in \xe2\x82\xac", "Preis in \xe2\x82\xac",
     "Preis in \\xe2\\x82\\xac"},
    {"Stra\xc3\x9f"
     "e",
     "Stra\xc3\x9f"
     "e",
     "Stra\\xc3\\x9fe"},
    {"a\x1b[2J\xc2\x9b", "a\\x1b[2J\\xc2\\x9b", "a\\x1b[2J\\xc2\\x9b"},
    {"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
     "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
     "\\xd0\\x9f\\xd1\\x80\\xd0\\xb8\\xd0\\xb2\\xd0\\xb5\\xd1\\x82"},
    {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac",
     "\\xe6\\x97\\xa5\\xe6\\x9c\\xac"},
};

class NamesInLocale : public ::testing::TestWithParam<TestLocale> {};

TEST_P(NamesInLocale, AreShownAsTheLocalePrintsThem) {
    const bool utf8 = GetParam().utf8;
    ScopedTempDir dir;
    std::string expected = BANNER;
    for (const NameCase &n : NAMES) {
        write_file(dir / n.name, "x", 0444);
        expected +=
            entry_line(dir / (utf8 ? n.in_utf8 : n.in_c), STATUS_READONLY);
    }
    PtySession s({"/usr/bin/env", std::string("LC_ALL=") + GetParam().locale,
                  PACKWALK_BINARY, dir.dir()});
    const int status = s.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The summary that a terminal gets unasked follows on standard error.
    const std::string shown = as_on_terminal(expected + COMPLETED_REPORT);
    EXPECT_EQ(s.output().substr(0, shown.size()), shown);
}

INSTANTIATE_TEST_SUITE_P(Terminal, NamesInLocale,
                         ::testing::ValuesIn(TEST_LOCALES),
                         [](const auto &param_info) {
                             return std::string(param_info.param.name);
                         });

// The run's output goes elsewhere while the user watches the terminal:
// into a file, the keys are the run's and Escape stops it; into a pipe, a
// reader of the terminal may be at the other end, so the keys and the
// terminal are left alone and the run goes to its end.
struct OutputCase {
    const char *name;
    const char *script;  ///< for sh -c, with $0 the binary, $1 the
                         ///< directory, $2 the log
    bool stops;
};

class OutputAway : public ::testing::TestWithParam<OutputCase> {};

TEST_P(OutputAway, EscapeStopsTheRunOnlyWhereNoPagerMayRead) {
    const OutputCase &c = GetParam();
    ScopedTempDir dir, logs;
    make_read_only_files(dir, 3);
    const std::string log = logs / "log";
    PtySession s({"/bin/sh", "-c", c.script, PACKWALK_BINARY, dir.dir(), log},
                 "", PtyStart{"\x1b", false, "^["});
    const int status = s.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    std::string expected = BANNER;
    for (int i = 0; i < (c.stops ? 1 : 3); ++i)
        expected += entry_line(dir / numbered(i), STATUS_READONLY);
    expected += c.stops ? ESCAPE_REPORT : COMPLETED_REPORT;
    EXPECT_EQ(read_file(log), expected);
    EXPECT_EQ(WEXITSTATUS(status), c.stops ? 1 : 0);
    EXPECT_TRUE(same_mode(s.mode(), s.initial_mode()));
}

INSTANTIATE_TEST_SUITE_P(
    Terminal, OutputAway,
    ::testing::Values(OutputCase{"file", "exec \"$0\" \"$1\" >\"$2\"", true},
                      OutputCase{"tee", "\"$0\" \"$1\" | tee \"$2\"", false}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// less reads the keys from the terminal that the run's output is shown on.
// Its pages turn, q ends it, and the run ends with it by SIGPIPE at its
// next line; nothing is left of the file in hand, and the terminal is as
// it was.
TEST(Terminal, LessPagesTheRunAndQEndsBoth) {
    if (access("/usr/bin/less", X_OK) != 0)
        GTEST_SKIP() << "less is not installed (apt-get install less)";
    ScopedTempDir dir;
    // Far more than the pipe holds, so that the run still works, held
    // back by less, when q comes.
    std::vector<std::string> names;
    for (int i = 0; i < 1000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "n%04d-", i);
        names.push_back(name + std::string(200, 'x'));
        write_file(dir / names.back(), "data\n");
    }
    // Lines cut at the screen's edge (-S), so each one takes one row.
    PtySession s({"/usr/bin/env", "TERM=xterm", "LESS=-S", "LESSHISTFILE=-",
                  "/bin/bash", "-c",
                  "\"$0\" \"$1\" | less; echo \"pipestatus ${PIPESTATUS[*]}\"",
                  PACKWALK_BINARY, dir.dir()});
    // The first page: 23 rows, of which 4 the banner's.
    ASSERT_TRUE(s.wait_for("n0018-")) << s.output();
    s.type(" ");
    ASSERT_TRUE(s.wait_for("n0041-")) << s.output();
    s.type("q");
    EXPECT_TRUE(s.wait_for("pipestatus 141 0")) << s.output();
    const int status = s.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(exists(dir / TEMP_NAME));
    EXPECT_TRUE(same_mode(s.mode(), s.initial_mode()));
}

}  // namespace
