// The built binary killed at random moments over a tree of files. A fatal
// signal that the tool can catch must leave every file as it was, under its
// own name, and no temporary file. SIGKILL cannot be caught: then each
// file's data must still be under its own name, with at most a spare copy
// under the temporary name of its directory; only where the file system
// cannot exchange two names in one step may a file's data be under the
// temporary name alone. Where the file system lets a file keep its inode
// (ext4, XFS with reflink, btrfs) the copy has no name at all, so not even
// a spare one may be left, and every file stays the inode it was.
//
// PACKWALK_KILL_RUNS sets the number of runs with the catchable signals,
// and again with SIGKILL (default 100);
// PACKWALK_KILL_SEED picks other moments.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../platform/space_map.h"
#include "file_snapshot.h"
#include "packwalk_texts.h"
#include "run_program.h"
#include "scoped_mounts.h"
#include "scoped_temp_dir.h"
#include "tree_builder.h"

namespace {

using Clock = std::chrono::steady_clock;

unsigned long from_environment(const char *name, unsigned long fallback) {
    const char *v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    return std::strtoul(v, nullptr, 10);
}

// tmpfs keeps the runs short (elsewhere every copy waits for the disk),
// if it keeps user xattrs (older kernels do not).
std::string fast_base() {
    if (access("/dev/shm", W_OK) != 0) return "";
    ScopedTempDir probe("/dev/shm");
    write_file(probe / "f", "");
    return set_user_xattr(probe / "f", "probe", "1") ? "/dev/shm" : "";
}

const std::vector<std::string> DIRECTORIES = {"", "a/", "a/b/", "c/"};
const unsigned MODES[] = {0644, 0600, 0640, 0755, 0700, 0664, 0444, 04755};

// Relative path -> what it must be after any run.
using TreeImage = std::map<std::string, FileSnapshot>;

TreeImage build_tree(const std::string &root, std::mt19937 &gen,
                     int files_per_directory) {
    TreeImage image;
    for (const auto &d : DIRECTORIES) {
        if (!d.empty()) make_tree(root, {d});
        for (int i = 0; i < files_per_directory; ++i) {
            const std::string rel = d + "file" + std::to_string(i);
            const std::string path = root + "/" + rel;
            std::string contents(gen() % 4096, '\0');
            for (auto &c : contents) c = static_cast<char>(gen());
            const unsigned mode = MODES[gen() % std::size(MODES)];
            write_file(path, contents, 0600);
            // user xattrs need a writable file; setuid goes with a chown.
            if (i % 7 == 0) {
                EXPECT_TRUE(set_user_xattr(path, "origin", rel));
            }
            if (i % 11 == 0) {
                EXPECT_TRUE(
                    set_user_xattr(path, "blob", contents.substr(0, 99)));
            }
            if (geteuid() == 0 && i % 5 == 0) {
                EXPECT_EQ(chown(path.c_str(), 1000 + i, 2000 + i), 0);
            }
            EXPECT_EQ(chmod(path.c_str(), mode), 0);
            const std::int64_t base = 1'500'000'000'000'000'000;
            set_times(path, base + static_cast<std::int64_t>(gen()) * 997,
                      base + static_cast<std::int64_t>(gen()) * 1009);
            image[rel] = snapshot_file(path);
        }
    }
    return image;
}

std::string directory_of(const std::string &rel) {
    const size_t slash = rel.rfind('/');
    return slash == std::string::npos ? "" : rel.substr(0, slash + 1);
}

// After a signal the tool could handle: exactly the original files, each
// as it was.
std::string check_intact(const std::string &root, const TreeImage &image) {
    std::string faults;
    std::set<std::string> seen;
    for (const auto &[rel, inode] : inodes_below(root)) {
        if (rel.back() == '/') continue;
        if (image.count(rel) == 0) {
            faults += "left behind: " + rel + "\n";
            continue;
        }
        seen.insert(rel);
        std::string d = difference_beyond_place(
            image.at(rel), snapshot_file(root + "/" + rel));
        if (!d.empty()) faults += rel + ":\n" + d;
    }
    for (const auto &[rel, snapshot] : image)
        if (seen.count(rel) == 0) faults += "missing: " + rel + "\n";
    return faults;
}

struct KillFindings {
    int put_back = 0;        ///< a file found only under the temporary name
    int copies_removed = 0;  ///< a temporary copy beside its original
};

// After SIGKILL: every file under its name or, one at most and only where
// names cannot be exchanged, under its directory's temporary name. Mends
// the tree for the next run: a file found under the temporary name gets
// its name back, a spare copy goes (where the copy has a name at all).
std::string check_and_mend_after_kill(const std::string &root,
                                      const TreeImage &image,
                                      bool names_exchange, bool keeps_inode,
                                      KillFindings &found) {
    std::string faults;
    std::map<std::string, std::string> temp_in;  // directory -> temp path
    std::set<std::string> seen;
    for (const auto &[rel, inode] : inodes_below(root)) {
        if (rel.back() == '/') continue;
        if (directory_of(rel) + TEMP_NAME == rel) {
            temp_in[directory_of(rel)] = rel;
        } else if (image.count(rel) == 0) {
            faults += "unknown entry: " + rel + "\n";
        } else {
            seen.insert(rel);
        }
    }
    if (temp_in.size() > 1)
        faults += "temporary files in several directories\n";
    for (const auto &[rel, snapshot] : image) {
        if (seen.count(rel) != 0) continue;
        auto t = temp_in.find(directory_of(rel));
        if (t == temp_in.end()) {
            faults += "lost: " + rel + "\n";
            continue;
        }
        if (names_exchange)
            faults += "only under the temporary name: " + rel + "\n";
        const std::string temp = root + "/" + t->second;
        std::string d = difference_beyond_place(snapshot, snapshot_file(temp));
        if (!d.empty()) {
            faults += "under the temporary name, " + rel + " differs:\n" + d;
            continue;
        }
        if (rename(temp.c_str(), (root + "/" + rel).c_str()) != 0)
            faults += "cannot put back " + rel + "\n";
        temp_in.erase(t);
        ++found.put_back;
        seen.insert(rel);
    }
    for (const auto &[dir, rel] : temp_in) {
        if (keeps_inode) faults += "a copy with a name: " + rel + "\n";
        unlink((root + "/" + rel).c_str());
        ++found.copies_removed;
    }
    if (faults.empty()) faults = check_intact(root, image);
    return faults;
}

// Whether two names trade places in one step here (renameat2 with
// RENAME_EXCHANGE): then a rewrite can give the copy the file's name
// without the name ever being missing.
bool names_exchange_in(const std::string &dir) {
    const std::string a = dir + "/exchange-probe-a";
    const std::string b = dir + "/exchange-probe-b";
    write_file(a, "a");
    write_file(b, "b");
    const bool exchanged = renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(),
                                     RENAME_EXCHANGE) == 0;
    unlink(a.c_str());
    unlink(b.c_str());
    return exchanged;
}

const char *signal_name(int sig) {
    switch (sig) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        case SIGKILL:
            return "SIGKILL";
    }
    return "?";
}

// Where each file lies: its inode, and the first block of its data (0
// for none, or on a file system that cannot tell).
using Places = std::map<std::string, std::pair<ino_t, std::uint64_t>>;

Places places_below(const std::string &root) {
    Places out;
    for (const auto &[rel, inode] : inodes_below(root))
        if (rel.back() != '/')
            out[rel] = {inode, space_map(root + "/" + rel).first_physical};
    return out;
}

// How many of the files got a new inode, or new blocks, since `before`.
size_t files_rewritten(const Places &before, const Places &now) {
    size_t n = 0;
    for (const auto &[rel, place] : now) {
        auto it = before.find(rel);
        if (it != before.end() && it->second != place) ++n;
    }
    return n;
}

// Which files got a new inode since `before`, one per line.
std::string new_inodes(const Places &before, const Places &now) {
    std::string out;
    for (const auto &[rel, place] : now) {
        auto it = before.find(rel);
        if (it != before.end() && it->second.first != place.first)
            out += "a new inode: " + rel + "\n";
    }
    return out;
}

// Starts a run, lets it work for `delay`, sends `sig`; returns the wait
// status.
int run_and_kill(const std::vector<std::string> &argv,
                 std::chrono::microseconds delay, int sig) {
    pid_t pid = start_program_quietly(argv);
    std::this_thread::sleep_for(delay);
    kill(pid, sig);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

struct KillCase {
    const char *name;  ///< the file system's type, or "memory" for tmpfs
    /// A rewrite keeps the file's inode: its copy has no name.
    bool keeps_inode;
    int files_per_directory;
};

void PrintTo(const KillCase &c, std::ostream *os) { *os << c.name; }

// On an image every copy waits for its device: fewer files keep a run
// short, so that as many moments are met in less time.
const KillCase KILL_CASES[] = {
    {"memory", false, 75},
    {"ext4", true, 10},
    {"xfs", true, 10},
    {"btrfs", true, 10},
};

class Kill : public ::testing::TestWithParam<KillCase> {
  protected:
    /// The directory to work in, or "" with mounts_.why_not().
    std::string prepare(const std::string &type) {
        if (type != "memory") return mounts_.on_new(type, 300 << 20);
        memory_ = std::make_unique<ScopedTempDir>(fast_base());
        return memory_->path();
    }

    ScopedMounts mounts_;
    std::unique_ptr<ScopedTempDir> memory_;
};

TEST_P(Kill, RandomSignalsNeverLoseOrAlterAFile) {
    const KillCase &c = GetParam();
    const bool memory = std::string(c.name) == "memory";
    if (!memory && geteuid() != 0)
        GTEST_SKIP() << "making file systems needs root";
    const unsigned long runs = from_environment("PACKWALK_KILL_RUNS", 100);
    const unsigned long seed = from_environment("PACKWALK_KILL_SEED", 20261220);
    std::mt19937 gen(static_cast<std::mt19937::result_type>(seed));
    const std::string root = prepare(c.name);
    if (root.empty()) GTEST_SKIP() << mounts_.why_not();
    ScopedTempDir dir(root);
    const bool names_exchange = names_exchange_in(dir.path());
    const TreeImage image = build_tree(dir.path(), gen, c.files_per_directory);
    const Places first = places_below(dir.path());
    const std::vector<std::string> argv = {PACKWALK_BINARY, dir.dir(), "-s"};

    // One whole run first: it must work at all, and its length sets the
    // range of the moments chosen.
    const auto start = Clock::now();
    RunResult whole = run_program(argv);
    const auto length = std::chrono::duration_cast<std::chrono::microseconds>(
        Clock::now() - start);
    ASSERT_EQ(whole.exit_code(), 0) << whole.out << whole.err;
    size_t writable = 0, done = 0;
    for (const auto &[rel, snapshot] : image)
        if ((snapshot.mode & S_IWUSR) != 0) ++writable;
    const std::string done_end = entry_line("", STATUS_DONE);
    for (size_t at = whole.out.find(done_end); at != std::string::npos;
         at = whole.out.find(done_end, at + 1))
        ++done;
    ASSERT_EQ(done, writable) << whole.out;
    ASSERT_EQ(check_intact(dir.path(), image), "");
    // What a whole run changes: not an empty file's place, nor that of one
    // whose data lies in its inode.
    const size_t changed = files_rewritten(first, places_below(dir.path()));
    std::uniform_int_distribution<long> moment(0, length.count());

    struct Tally {
        int runs = 0, ended_by_it = 0, finished_first = 0, mid_run = 0;
    };
    std::map<int, Tally> tally;
    // Runs once, killed by `sig` after a random delay; then `check` looks
    // at the tree. Returns what went wrong, if anything.
    auto one_run = [&](int sig, auto check) -> std::string {
        const std::chrono::microseconds delay(moment(gen));
        const Places before = places_below(dir.path());
        const int status = run_and_kill(argv, delay, sig);
        Tally &t = tally[sig];
        ++t.runs;
        const std::string when = std::string(signal_name(sig)) + " after " +
                                 std::to_string(delay.count()) + " us: ";
        if (WIFSIGNALED(status) && WTERMSIG(status) == sig) {
            ++t.ended_by_it;
        } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            ++t.finished_first;
        } else {
            return when + "wait status " + std::to_string(status);
        }
        const Places now = places_below(dir.path());
        const size_t rewritten = files_rewritten(before, now);
        if (rewritten > 0 && rewritten < changed) ++t.mid_run;
        std::string faults = check();
        if (c.keeps_inode) faults += new_inodes(first, now);
        return faults.empty() ? "" : when + "\n" + faults;
    };

    const int catchable[] = {SIGINT, SIGTERM, SIGHUP};
    for (unsigned long run = 0; run < runs; ++run) {
        ASSERT_EQ(one_run(catchable[gen() % 3],
                          [&] { return check_intact(dir.path(), image); }),
                  "");
    }
    KillFindings found;
    for (unsigned long run = 0; run < runs; ++run) {
        ASSERT_EQ(one_run(SIGKILL,
                          [&] {
                              return check_and_mend_after_kill(
                                  dir.path(), image, names_exchange,
                                  c.keeps_inode, found);
                          }),
                  "");
    }

    int caught = 0, caught_finished = 0, caught_mid = 0;
    for (int sig : catchable) {
        caught += tally[sig].ended_by_it;
        caught_finished += tally[sig].finished_first;
        caught_mid += tally[sig].mid_run;
    }
    // A tool that ignored them would finish every run.
    EXPECT_GT(caught, 0) << "no run was ended by SIGINT, SIGTERM or SIGHUP";
    const Tally &k = tally[SIGKILL];
    std::printf(
        "kill test on %s (seed %lu, %zu files, whole run %ld ms): %lu runs "
        "with "
        "SIGINT %d, SIGTERM %d, SIGHUP %d: %d ended by the signal (%d in "
        "mid-run), %d finished first; every file intact, no temporary file "
        "left. %d runs with SIGKILL: %d ended by it (%d in mid-run), %d "
        "finished first; %d files found under the temporary name and put "
        "back, %d spare temporary copies removed, none lost (names %s be "
        "exchanged here)\n",
        c.name, seed, image.size(), static_cast<long>(length.count() / 1000),
        runs, tally[SIGINT].runs, tally[SIGTERM].runs, tally[SIGHUP].runs,
        caught, caught_mid, caught_finished, k.runs, k.ended_by_it, k.mid_run,
        k.finished_first, found.put_back, found.copies_removed,
        names_exchange ? "can" : "cannot");
}

INSTANTIATE_TEST_SUITE_P(On, Kill, ::testing::ValuesIn(KILL_CASES),
                         [](const ::testing::TestParamInfo<KillCase> &row) {
                             return std::string(row.param.name);
                         });

}  // namespace
