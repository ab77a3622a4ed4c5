// Standard output as the record of a run: each line is written out as it
// is printed, also toward a file, and output that does not get out fails
// the run (exit 1, the cause on standard error) and stops it after the
// file in hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "names_temp_dir.h"
#include "other_user.h"
#include "packwalk_texts.h"
#include "run_program.h"
#include "scoped_temp_dir.h"
#include "scoped_tmpfs.h"
#include "tree_builder.h"

namespace {

const std::vector<std::string> FILES = {"a", "b", "c"};

// Whole pieces of the run's output (see pieces), then `part` bytes of the
// next one.
struct Room {
    std::size_t whole;
    std::size_t part;
};

enum class Sink { full_device, pipe_without_reader, small_disk };

struct LostCase {
    const char *name;
    Sink sink;
    Room room;  ///< for small_disk: what the disk takes
    std::size_t rewritten;
    const char *cause;
};

// The run's output over FILES in `dir`, piece by piece: the banner, each
// file's path and separator, its status word, the report.
std::vector<std::string> pieces(const std::string &dir) {
    std::vector<std::string> out = {BANNER};
    for (const std::string &f : FILES) {
        out.push_back(dir + f + TEXT_ENTRY_SEPARATOR);
        out.push_back(std::string(STATUS_DONE) + "\n");
    }
    out.push_back(COMPLETED_REPORT);
    return out;
}

std::string fitting(const std::string &dir, Room room) {
    const std::vector<std::string> p = pieces(dir);
    std::string text;
    for (std::size_t i = 0; i < room.whole; ++i) text += p[i];
    return text + p[room.whole].substr(0, room.part);
}

class LostOutput : public ::testing::TestWithParam<LostCase> {};

TEST_P(LostOutput, FailsTheRunAfterTheFileInHand) {
    const LostCase &c = GetParam();
    NamesTempDir dir;
    if (!dir.why_not().empty()) GTEST_SKIP() << dir.why_not();
    make_tree(dir.path(), FILES);
    const auto before = inodes_below(dir.path());

    RunOutput output;
    std::string log, expected_log;
    ScopedTempDir disk_dir;
    std::optional<ScopedTmpfs> disk;
    int fds[2] = {-1, -1};
    if (c.sink == Sink::full_device) {
        output.fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    } else if (c.sink == Sink::pipe_without_reader) {
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        close(fds[0]);
        output.fd = fds[1];
        output.sigpipe_ignored = true;
    } else {
        // A disk of one page: a log holds 4096 bytes, whatever is
        // written beyond fails, so padding it first leaves the room wanted.
        disk.emplace(disk_dir.path(), "size=4k");
        if (!disk->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
        log = disk_dir / "log";
        expected_log = fitting(dir.dir(), c.room);
        const std::string padding(4096 - expected_log.size(), '#');
        write_file(log, padding);
        expected_log = padding + expected_log;
        output.fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    ASSERT_GE(output.fd, 0);
    const RunResult r = run_program({PACKWALK_BINARY, dir.dir()}, "", output);
    close(output.fd);

    EXPECT_EQ(r.exit_code(), 1) << r.status;
    EXPECT_EQ(r.err, std::string(TEXT_CAUSE_PREFIX) +
                         "write error: " + c.cause + "\n");
    if (!log.empty()) {
        EXPECT_EQ(read_file(log), expected_log);
    }
    const auto after = inodes_below(dir.path());
    std::size_t rewritten = 0;
    for (const std::string &f : FILES)
        if (after.at(f) != before.at(f)) ++rewritten;
    EXPECT_EQ(rewritten, c.rewritten);
    EXPECT_EQ(after.size(), before.size()) << "a temporary file was left";
}

INSTANTIATE_TEST_SUITE_P(
    Output, LostOutput,
    ::testing::Values(
        LostCase{
            "full_device", Sink::full_device, {}, 0, "No space left on device"},
        LostCase{"pipe_without_reader",
                 Sink::pipe_without_reader,
                 {},
                 0,
                 "Broken pipe"},
        // The banner cannot be written: nothing is begun.
        LostCase{
            "banner", Sink::small_disk, {0, 5}, 0, "No space left on device"},
        // The path of the second file: it is in hand and finished.
        LostCase{
            "path", Sink::small_disk, {3, 3}, 2, "No space left on device"},
        LostCase{"status_word",
                 Sink::small_disk,
                 {4, 2},
                 2,
                 "No space left on device"},
        // Every file was done, but the run's record is not whole.
        LostCase{
            "report", Sink::small_disk, {7, 10}, 3, "No space left on device"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// A run that is ended by a signal (cron's SIGTERM) has its log up to the
// file in hand: every file it did is in it.
TEST(Output, LogOfARunEndedBySigtermHasTheFilesDone) {
    NamesTempDir dir;
    if (!dir.why_not().empty()) GTEST_SKIP() << dir.why_not();
    // Far more than can be done before the signal comes.
    std::vector<std::string> names;
    for (int i = 0; i < 2000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%04d", i);
        names.emplace_back(name);
    }
    make_tree(dir.path(), names);
    const auto before = inodes_below(dir.path());
    ScopedTempDir log_dir;
    const std::string log = log_dir / "log";
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    Watcher watch;
    watch.add(log, IN_MODIFY);

    const pid_t pid = start_program_quietly({PACKWALK_BINARY, dir.dir()}, fd);
    close(fd);
    // The first file's line is in the log: the run is under way.
    const std::string first = entry_line(dir / names[0], STATUS_DONE);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (read_file(log).find(first) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        watch.next(100);
    kill(pid, SIGTERM);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;

    // The log is the start of the whole run's output, up to the file in
    // hand: it ends with a whole line or with that file's path. Each file
    // it reports done was rewritten, and none that it does not name.
    const std::string text = read_file(log);
    const std::string whole =
        BANNER + done_lines(dir.dir(), names) + COMPLETED_REPORT;
    ASSERT_EQ(whole.compare(0, text.size(), text), 0) << text;
    const std::string sep = TEXT_ENTRY_SEPARATOR;
    EXPECT_TRUE(text.back() == '\n' ||
                text.compare(text.size() - sep.size(), sep.size(), sep) == 0)
        << text.substr(text.size() - 100);
    const auto after = inodes_below(dir.path());
    std::size_t done = 0;
    for (const std::string &n : names) {
        const bool rewritten = after.at(n) != before.at(n);
        if (text.find(entry_line(dir / n, STATUS_DONE)) != std::string::npos) {
            ++done;
            EXPECT_TRUE(rewritten) << n;
        } else if (text.find(dir / n + sep) == std::string::npos) {
            EXPECT_FALSE(rewritten) << n;
        }
    }
    EXPECT_GE(done, 1u);
    EXPECT_EQ(after.size(), before.size()) << "a temporary file was left";
}

}  // namespace
