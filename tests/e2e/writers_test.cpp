// Ordinary writers, not attackers: processes of another user that each
// open a file of a directory, append one numbered line and close it, a
// few hundred times a second, while the built binary runs over that
// directory again and again, as a nightly job would over a log directory.
// Afterwards every writer's lines must all be in every file, in order.
//
// A rewrite that replaces the file by name leaves a window: a writer whose
// open had looked the name up just before the exchange, and reaches the
// lease only after the last check, opens the old inode, which is then
// unlinked, and what it writes is gone. Where the file system lets the
// original keep its inode (ext4, btrfs, XFS with reflink) there is no such
// window, and no line may be lost; files that no writer touched keep their
// inode and change time as well. On tmpfs, which has no such call, the
// window remains: the row there only measures and reports the lines lost.
//
// PACKWALK_WRITERS_SECONDS sets how long the runs go on for each file
// system (default 30); PACKWALK_WRITERS_BINARY runs another build of the
// tool instead (to measure an older one).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "file_snapshot.h"
#include "other_user.h"
#include "packwalk_texts.h"
#include "run_program.h"
#include "scoped_mounts.h"
#include "scoped_temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int WRITERS = 4;
constexpr int WRITTEN_FILES = 8;
constexpr int QUIET_FILES = 4;
// Between two appends of one writer: a few hundred a second.
constexpr long PAUSE_NS = 2'000'000;

std::string tool_binary() {
    const char *v = std::getenv("PACKWALK_WRITERS_BINARY");
    return v != nullptr && *v != '\0' ? v : PACKWALK_BINARY;
}

double seconds_to_run() {
    const char *v = std::getenv("PACKWALK_WRITERS_SECONDS");
    return v != nullptr && *v != '\0' ? std::strtod(v, nullptr) : 30.0;
}

std::string written_name(int i) { return "log" + std::to_string(i); }
// Listed after the written ones: a run that stops at a file in use does
// not spend its time on them first.
std::string quiet_name(int i) { return "quiet" + std::to_string(i); }

std::string line_of(int writer, unsigned n) {
    return "writer " + std::to_string(writer) + " line " + std::to_string(n) +
           "\n";
}

// The other user's part: appends its next line to each file in turn until
// told to stop, then notes how many it wrote to each. Any failed call ends
// it with a note.
int append_lines(OtherUserLink &link, const std::string &dir, int writer) {
    std::vector<unsigned> written(WRITTEN_FILES, 0);
    link.ready();
    const struct timespec pause = {0, PAUSE_NS};
    while (!link.stop_requested()) {
        for (int i = 0; i < WRITTEN_FILES; ++i) {
            const std::string path = dir + "/" + written_name(i);
            const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd < 0) {
                link.note("cannot open " + path);
                return 1;
            }
            const std::string line = line_of(writer, written[i] + 1);
            const ssize_t n = write(fd, line.data(), line.size());
            if (close(fd) != 0 || n != static_cast<ssize_t>(line.size())) {
                link.note("cannot append to " + path);
                return 1;
            }
            ++written[i];
            nanosleep(&pause, nullptr);
        }
    }
    std::string counts = "wrote";
    for (unsigned n : written) counts += " " + std::to_string(n);
    link.note(counts);
    return 0;
}

// What became of one writer's lines in one file.
struct Lines {
    unsigned lost = 0;       ///< of those it wrote, not found
    unsigned misplaced = 0;  ///< found out of order or twice
};

// Reads the file's lines after its first `head` bytes, which were there
// before the writers began; `wrote` is what each writer says it wrote.
std::vector<Lines> lines_in(const std::string &contents, std::size_t head,
                            const std::vector<unsigned> &wrote,
                            unsigned &foreign) {
    std::vector<Lines> out(WRITERS);
    std::vector<unsigned> next(WRITERS, 1);
    std::istringstream in(contents.substr(head));
    for (std::string line; std::getline(in, line);) {
        int writer = -1;
        unsigned n = 0;
        char tail = 0;
        if (std::sscanf(line.c_str(), "writer %d line %u%c", &writer, &n,
                        &tail) != 2 ||
            writer < 0 || writer >= WRITERS ||
            line + "\n" != line_of(writer, n)) {
            ++foreign;
            continue;
        }
        Lines &l = out[static_cast<std::size_t>(writer)];
        if (n < next[static_cast<std::size_t>(writer)]) {
            ++l.misplaced;
            continue;
        }
        l.lost += n - next[static_cast<std::size_t>(writer)];
        next[static_cast<std::size_t>(writer)] = n + 1;
    }
    for (int w = 0; w < WRITERS; ++w) {
        const auto at = static_cast<std::size_t>(w);
        if (wrote[at] + 1 > next[at]) out[at].lost += wrote[at] + 1 - next[at];
    }
    return out;
}

std::int64_t ctime_ns(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return -1;
    return std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
}

struct WritersCase {
    const char *name;  ///< the file system's type
    /// The original keeps its inode: no line may be lost.
    bool keeps_inode;
};

void PrintTo(const WritersCase &c, std::ostream *os) { *os << c.name; }

const WritersCase CASES[] = {
    {"ext4", true},
    {"xfs", true},
    {"btrfs", true},
    {"tmpfs", false},
};

class Writers : public ::testing::TestWithParam<WritersCase> {
  protected:
    std::string prepare(const std::string &type) {
        if (type != "tmpfs") return mounts_.on_new(type, 300 << 20);
        std::string dir = mounts_.new_dir("tmpfs");
        return mounts_.mount_at("tmpfs", dir, "tmpfs", 0, "size=64m") ? dir
                                                                      : "";
    }

    ScopedMounts mounts_;
};

// What the runs of the tool did.
struct Runs {
    unsigned count = 0, ended_well = 0;
    std::map<std::string, unsigned> rewrites;  ///< "Done" lines, by name
    std::string odd_end;  ///< how the first run ended that should not have
    double seconds = 0;
};

// Runs `binary` over `dir` again and again for `seconds`.
Runs run_repeatedly(const std::string &binary, const std::string &dir,
                    double seconds) {
    const std::string done = std::string(TEXT_ENTRY_SEPARATOR) + STATUS_DONE;
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(seconds));
    Runs runs;
    while (Clock::now() < until) {
        const RunResult r = run_program({binary, dir + "/"});
        ++runs.count;
        // A file in use may fail its copy or delete, which stops the run.
        if (r.exit_code() == 0) {
            ++runs.ended_well;
        } else if (r.exit_code() != 1 && runs.odd_end.empty()) {
            runs.odd_end = "exit " + std::to_string(r.exit_code()) +
                           ", signal " + std::to_string(r.signal()) + "\n" +
                           r.out + r.err;
        }
        std::istringstream out(r.out);
        for (std::string line; std::getline(out, line);) {
            if (line.size() > done.size() + dir.size() &&
                line.compare(line.size() - done.size(), done.size(), done) == 0)
                ++runs.rewrites[line.substr(
                    dir.size() + 1,
                    line.size() - done.size() - dir.size() - 1)];
        }
    }
    runs.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return runs;
}

TEST_P(Writers, NoAppendedLineIsLost) {
    SKIP_WITHOUT_OTHER_USER();
    const WritersCase &fs = GetParam();
    const std::string root = prepare(fs.name);
    if (root.empty()) GTEST_SKIP() << mounts_.why_not();
    // The other user must reach the directory through the mounts' own.
    const std::string mounts = root.substr(0, root.rfind('/'));
    ASSERT_EQ(chmod(mounts.c_str(), 0755), 0);
    const std::string dir = root + "/logs";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);

    std::vector<std::string> heads;
    std::vector<ino_t> written_inodes;
    for (int i = 0; i < WRITTEN_FILES; ++i) {
        heads.push_back(pattern_bytes(4096 + 512 * i, 100 + i));
        const std::string path = dir + "/" + written_name(i);
        write_file(path, heads.back(), 0644);
        ASSERT_EQ(chown(path.c_str(), OTHER_UID, OTHER_GID), 0);
        written_inodes.push_back(snapshot_file(path).inode);
    }
    std::vector<FileSnapshot> quiet;
    std::vector<std::int64_t> quiet_ctimes;
    for (int i = 0; i < QUIET_FILES; ++i) {
        const std::string path = dir + "/" + quiet_name(i);
        write_pattern(path, 20000 + 3000 * i, 200 + i);
        ASSERT_EQ(chown(path.c_str(), OTHER_UID, OTHER_GID), 0);
        quiet.push_back(snapshot_file(path));
        quiet_ctimes.push_back(ctime_ns(path));
    }

    std::vector<std::unique_ptr<OtherUser>> writers;
    for (int w = 0; w < WRITERS; ++w) {
        writers.push_back(
            std::make_unique<OtherUser>([&dir, w](OtherUserLink &link) {
                return append_lines(link, dir, w);
            }));
        ASSERT_TRUE(writers.back()->wait_ready())
            << writers.back()->notes_text();
    }
    const std::string binary = tool_binary();
    Runs runs = run_repeatedly(binary, dir, seconds_to_run());

    // What each writer wrote, by file and writer. Each writer holds the
    // ends of the pipes of those forked before it, so that one sees its
    // stop only once the later ones have ended.
    std::vector<std::vector<unsigned>> wrote(WRITTEN_FILES,
                                             std::vector<unsigned>(WRITERS));
    for (int w = WRITERS - 1; w >= 0; --w) {
        OtherUser &writer = *writers[static_cast<std::size_t>(w)];
        ASSERT_EQ(writer.finish(60000), 0) << writer.notes_text();
        std::istringstream counts(
            writer.notes().empty() ? "" : writer.notes().back());
        std::string word;
        counts >> word;
        ASSERT_EQ(word, "wrote") << writer.notes_text();
        for (int i = 0; i < WRITTEN_FILES; ++i)
            counts >>
                wrote[static_cast<std::size_t>(i)][static_cast<std::size_t>(w)];
    }
    EXPECT_EQ(runs.odd_end, "");

    unsigned appended = 0, lost = 0, misplaced = 0, foreign = 0,
             busy_rewrites = 0, quiet_rewrites = 0;
    std::string losses, faults;
    for (int i = 0; i < WRITTEN_FILES; ++i) {
        const auto at = static_cast<std::size_t>(i);
        const std::string name = written_name(i);
        const std::string contents = read_file(dir + "/" + name);
        busy_rewrites += runs.rewrites[name];
        if (contents.compare(0, heads[at].size(), heads[at]) != 0) {
            faults += name + ": what it held before the writers changed\n";
            continue;
        }
        const auto lines =
            lines_in(contents, heads[at].size(), wrote[at], foreign);
        for (int w = 0; w < WRITERS; ++w) {
            const Lines &l = lines[static_cast<std::size_t>(w)];
            const unsigned n = wrote[at][static_cast<std::size_t>(w)];
            appended += n;
            lost += l.lost;
            misplaced += l.misplaced;
            const std::string whose = name + ", writer " + std::to_string(w);
            if (l.lost != 0)
                losses += whose + ": " + std::to_string(l.lost) + " of " +
                          std::to_string(n) + " lines lost\n";
            if (l.misplaced != 0)
                faults += whose + ": " + std::to_string(l.misplaced) +
                          " lines out of order\n";
        }
        if (fs.keeps_inode &&
            snapshot_file(dir + "/" + name).inode != written_inodes[at])
            faults += name + ": a new inode\n";
    }
    if (foreign != 0)
        faults += std::to_string(foreign) + " lines that no writer wrote\n";
    for (int i = 0; i < QUIET_FILES; ++i) {
        const auto at = static_cast<std::size_t>(i);
        const std::string name = quiet_name(i);
        const std::string path = dir + "/" + name;
        quiet_rewrites += runs.rewrites[name];
        const FileSnapshot now = snapshot_file(path);
        const std::string d = difference_beyond_place(quiet[at], now);
        if (!d.empty()) faults += name + ":\n" + d;
        if (fs.keeps_inode && now.inode != quiet[at].inode)
            faults += name + ": a new inode\n";
        if (fs.keeps_inode && ctime_ns(path) != quiet_ctimes[at])
            faults += name + ": a new change time\n";
    }
    if (exists(dir + "/" + TEMP_NAME)) faults += "a temporary file is left\n";

    std::printf(
        "[ %s ] %s: %u runs in %.1f s (%u ended with no failure), %u "
        "rewrites of files being appended to, %u of files nobody touched; "
        "%u lines appended, %u lost, %u out of order\n",
        fs.name, binary == PACKWALK_BINARY ? "this build" : binary.c_str(),
        runs.count, runs.seconds, runs.ended_well, busy_rewrites,
        quiet_rewrites, appended, lost, misplaced);
    RecordProperty("runs", static_cast<int>(runs.count));
    RecordProperty("busy_rewrites", static_cast<int>(busy_rewrites));
    RecordProperty("lines_lost", static_cast<int>(lost));
    EXPECT_EQ(faults, "");
    // By name the window remains (no call replaces only a given inode, or
    // waits for a lease being broken): there the lines lost are only
    // measured.
    if (fs.keeps_inode) {
        EXPECT_EQ(losses, "");
    }
    // Enough rewrites of files in use, and of the others, to show it.
    EXPECT_GE(busy_rewrites, 100u);
    EXPECT_GE(quiet_rewrites, 10u);
}

INSTANTIATE_TEST_SUITE_P(Each, Writers, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<WritersCase> &row) {
                             return std::string(row.param.name);
                         });

}  // namespace
