// Time-boxed runs of the built binary, each taken up where the one before
// stopped, on a tree that changes between them; and the resume files that
// a run refuses before it begins.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "packwalk_texts.h"
#include "run_program.h"
#include "scoped_temp_dir.h"
#include "tree_builder.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string HEADER = "packwalk resume 1\n";

std::string time_limit_report(const std::string &path) {
    return std::string("\n") + REPORT_TIME_LIMIT + "\n\n" + path + "\n\n\n";
}

struct HeldRun {
    std::string out;
    int code = -1;
};

// Runs packwalk with `args` and its output into a pipe of one page that
// already holds so much that the run blocks at its first write after
// `printed` (what it prints up to there), and holds it there until
// `limit_ms` have passed since then: the run then finishes the entry in
// hand and meets its time limit at the very entry the test chose, however
// fast or slow the machine.
HeldRun run_held(const std::vector<std::string> &args,
                 const std::string &printed, int limit_ms) {
    HeldRun r;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << errno;
        return r;
    }
    const int page = fcntl(fds[1], F_SETPIPE_SZ, 4096);
    const std::size_t room = page > 0 ? static_cast<std::size_t>(page) : 0;
    if (room <= printed.size() + 1) {
        ADD_FAILURE() << "a pipe of " << page << " bytes is too small";
        close(fds[0]);
        close(fds[1]);
        return r;
    }
    // One byte is left after what the run prints: too few for its next
    // write, which the pipe takes whole or not at all.
    const std::string filler(room - printed.size() - 1, '#');
    if (write(fds[1], filler.data(), filler.size()) !=
        static_cast<ssize_t>(filler.size()))
        ADD_FAILURE() << "the filler did not go in whole";
    std::vector<std::string> argv{PACKWALK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = start_program_quietly(argv, fds[1]);
    close(fds[1]);
    // Until the run has printed that much; bounded, in case it never does.
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    int queued = 0;
    while (ioctl(fds[0], FIONREAD, &queued) == 0 &&
           static_cast<std::size_t>(queued) < room - 1 &&
           Clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(static_cast<std::size_t>(queued), room - 1)
        << "the run did not get as far as the entry chosen";
    // Its time limit began before it printed its banner.
    std::this_thread::sleep_for(std::chrono::milliseconds(limit_ms + 100));
    std::string all;
    char buffer[4096];
    struct pollfd p = {fds[0], POLLIN, 0};
    while (poll(&p, 1, 30000) > 0) {
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        all.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    const auto killed_at = Clock::now() + std::chrono::seconds(30);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > killed_at) {
            ADD_FAILURE() << "the run did not end";
            kill(-pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    EXPECT_EQ(all.compare(0, filler.size(), filler), 0);
    r.out = all.substr(filler.size());
    return r;
}

// What each line "PATH ... Done" of `out` names, below `top`.
std::vector<std::string> done_below(const std::string &out,
                                    const std::string &top) {
    std::vector<std::string> done;
    const std::string tail = std::string(TEXT_ENTRY_SEPARATOR) + STATUS_DONE;
    std::size_t at = 0;
    for (std::size_t end; (end = out.find('\n', at)) != std::string::npos;
         at = end + 1) {
        const std::string line = out.substr(at, end - at);
        if (line.size() > tail.size() &&
            line.compare(line.size() - tail.size(), tail.size(), tail) == 0 &&
            line.rfind(top, 0) == 0)
            done.push_back(line.substr(top.size(),
                                       line.size() - top.size() - tail.size()));
    }
    return done;
}

// Three runs of a second each at most, the tree changed between them
// as its users would change it: files added before and after where the
// run stopped, removed and renamed, a directory renamed. Together they do
// what one whole run does, each file that lived through them rewritten
// exactly once and in the order of a whole run; what was added after the
// stop is done, what was removed or added before it is not.
TEST(Resume, ThreeTimeBoxedRunsDoWhatOneWholeRunDoes) {
    ScopedTempDir dir;
    const std::string top = dir / "tree/";
    const std::string file = dir / "state/tree.resume";
    ASSERT_EQ(0, mkdir((dir / "state").c_str(), 0700));
    ASSERT_EQ(0, mkdir((dir / "tree").c_str(), 0755));
    make_tree(dir / "tree",
              {"a", "b", "c", "s/d", "s/e", "s/t/f", "u/g", "u/h", "v/i"});
    const std::vector<std::string> whole = {"a",     "b",   "c",   "s/d", "s/e",
                                            "s/t/f", "u/g", "u/h", "v/i"};
    const int limit_ms = 1000;
    const std::vector<std::string> timed{"--time-limit", "1", "--resume",
                                         file,           top, "-s"};

    // The first run is held at c, and stops after it.
    HeldRun first = run_held(
        timed,
        BANNER + done_lines(top, {"a", "b"}) + top + "c" + TEXT_ENTRY_SEPARATOR,
        limit_ms);
    EXPECT_EQ(first.code, 0);
    EXPECT_EQ(first.out, BANNER + done_lines(top, {"a", "b", "c"}) +
                             time_limit_report(top + "c"));
    EXPECT_EQ(read_file(file), HEADER + top + "c\n");

    // Before the stop: bb added, a renamed. After it: s/e removed, s/da
    // added, the directory u renamed to u2.
    write_file(top + "bb", "bb\n");
    ASSERT_EQ(0, rename((top + "a").c_str(), (top + "a0").c_str()));
    ASSERT_EQ(0, unlink((top + "s/e").c_str()));
    write_file(top + "s/da", "s/da\n");
    ASSERT_EQ(0, rename((top + "u").c_str(), (top + "u2").c_str()));

    HeldRun second = run_held(
        timed,
        BANNER + done_lines(top, {"s/d"}) + top + "s/da" + TEXT_ENTRY_SEPARATOR,
        limit_ms);
    EXPECT_EQ(second.code, 0);
    EXPECT_EQ(second.out, BANNER + done_lines(top, {"s/d", "s/da"}) +
                              time_limit_report(top + "s/da"));
    EXPECT_EQ(read_file(file), HEADER + top + "s/da\n");

    // Before the stop: s/a added. After it: s/t/f renamed, v/i removed,
    // v/j added.
    write_file(top + "s/a", "s/a\n");
    ASSERT_EQ(0, rename((top + "s/t/f").c_str(), (top + "s/t/f2").c_str()));
    ASSERT_EQ(0, unlink((top + "v/i").c_str()));
    write_file(top + "v/j", "v/j\n");

    std::vector<std::string> last_args = timed;
    last_args[1] = "1h";
    std::vector<std::string> argv{PACKWALK_BINARY};
    argv.insert(argv.end(), last_args.begin(), last_args.end());
    const RunResult third = run_program(argv);
    EXPECT_EQ(third.exit_code(), 0);
    EXPECT_EQ(third.out,
              BANNER + done_lines(top, {"s/t/f2", "u2/g", "u2/h", "v/j"}) +
                  COMPLETED_REPORT);
    EXPECT_EQ(third.err, "");
    EXPECT_FALSE(exists(file));

    // Each file by what it held from the start, over the three runs.
    std::map<std::string, std::string> was = {
        {"s/t/f2", "s/t/f"}, {"u2/g", "u/g"}, {"u2/h", "u/h"}};
    std::vector<std::string> rewritten;
    for (const std::string &out : {first.out, second.out, third.out})
        for (const std::string &name : done_below(out, top))
            rewritten.push_back(was.count(name) != 0 ? was[name] : name);
    std::vector<std::string> lived_through;
    for (const std::string &name : rewritten)
        if (name != "s/da" && name != "v/j") lived_through.push_back(name);
    std::vector<std::string> whole_without_removed;
    for (const std::string &name : whole)
        if (name != "s/e" && name != "v/i")
            whole_without_removed.push_back(name);
    EXPECT_EQ(lived_through, whole_without_removed);
    // Every file holds what it held, under whichever name it has now.
    for (const auto &[now, from] :
         std::map<std::string, std::string>{{"a0", "a"},
                                            {"bb", "bb"},
                                            {"c", "c"},
                                            {"s/a", "s/a"},
                                            {"s/d", "s/d"},
                                            {"s/da", "s/da"},
                                            {"s/t/f2", "s/t/f"},
                                            {"u2/g", "u/g"},
                                            {"u2/h", "u/h"},
                                            {"v/j", "v/j"}})
        EXPECT_EQ(read_file(top + now), from + "\n") << now;
    for (const auto &[path, inode] : inodes_below(dir / "tree"))
        EXPECT_EQ(path.find(TEMP_NAME), std::string::npos) << path;
}

// A resume file that cannot be used stops the run before its banner, with
// the cause on standard error; the file is left as it was.
TEST(Resume, UnusableResumeFileIsRefusedBeforeAnythingIsDone) {
    ScopedTempDir dir;
    const std::string top = dir / "tree/";
    ASSERT_EQ(0, mkdir((dir / "tree").c_str(), 0755));
    make_tree(dir / "tree", {"a"});
    const std::string file = dir / "tree.resume";
    const std::string refusal = std::string(TEXT_CANNOT_RESUME) + file;
    struct Case {
        const char *what;
        void (*make)(const std::string &file, const std::string &top);
        std::string err;
    };
    const Case cases[] = {
        {"a path outside the directory",
         [](const std::string &f, const std::string &) {
             write_file(f, HEADER + "/etc/passwd\n");
         },
         refusal + TEXT_RESUME_NAMES + "/etc/passwd" + TEXT_RESUME_NOT_BELOW +
             top + "\n"},
        {"not written by packwalk",
         [](const std::string &f, const std::string &t) {
             write_file(f, t + "a\n");
         },
         refusal + TEXT_RESUME_NOT_OURS + "\n"},
        {"a symlink to one",
         [](const std::string &f, const std::string &t) {
             write_file(f + ".real", HEADER + t + "a\n");
             EXPECT_EQ(0, symlink((f + ".real").c_str(), f.c_str()));
         },
         refusal + "\n" + TEXT_CAUSE_PREFIX + "reading of " + file +
             ": it is not a plain file\n"},
        {"in a directory that is not there",
         [](const std::string &, const std::string &) {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        remove_tree(file);
        remove_tree(file + ".real");
        c.make(file, top);
        std::string used = file;
        std::string err = c.err;
        if (err.empty()) {
            used = dir / "none/tree.resume";
            err = std::string(TEXT_CANNOT_RESUME) + used + "\n" +
                  TEXT_CAUSE_PREFIX + "reading of " + used +
                  ": no such directory\n";
        }
        const std::string before = exists(file) ? read_file(file) : "";
        const RunResult r =
            run_program({PACKWALK_BINARY, "--resume", used, top, "-s"});
        EXPECT_EQ(r.exit_code(), 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(read_file(top + "a"), "a\n");
        if (exists(file)) {
            EXPECT_EQ(read_file(file), before);
        }
    }
}

}  // namespace
