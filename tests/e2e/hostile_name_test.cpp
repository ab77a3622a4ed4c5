// While root's run rewrites a file, its name must never be free: not for a
// reader, who would find the file missing, and not in a shared sticky
// directory, where any user may create a name that is free and so take
// another user's file name, and with it the file's place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "other_user.h"
#include "packwalk_texts.h"
#include "run_program.h"
#include "scoped_temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// A bound on every loop of the other user: far beyond a run's length.
constexpr std::chrono::seconds OTHER_USER_DEADLINE(10);

std::vector<std::string> numbered(const char *prefix, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%s%03d", prefix, i);
        out.emplace_back(name);
    }
    return out;
}

std::string victims_data(const std::string &name) {
    return "the victim's " + name + ", not to be lost\n";
}

// The tree below a fresh directory that the other user can reach.
struct Tree {
    ScopedTempDir base;
    std::string top = base / "top";
    Tree() {
        // mkdtemp made it 0700.
        if (chmod(base.path().c_str(), 0755) != 0 ||
            mkdir(top.c_str(), 0755) != 0)
            throw std::runtime_error("cannot make the tree");
    }
};

// The other user's part: at each file of `dir` among `names` that the run
// opens, tries without pause to create that name, until the run has put
// the copy there. Notes "got NAME" for each name it took, and at the end
// how many names it lay in wait at. (A copy made without a name shows in
// the watch under a name of its own, "#" and its inode.)
int take_free_names(OtherUserLink &link, const std::string &dir,
                    const std::set<std::string> &names) {
    Watcher watch;
    watch.add(dir, IN_OPEN | IN_MOVED_TO);
    link.ready();
    std::set<std::string> replaced, tried;
    std::string target;  // the file the run works on now
    auto take_in = [&](const WatchEvent &e) {
        if (names.count(e.name) == 0) return;
        if ((e.mask & IN_MOVED_TO) != 0) replaced.insert(e.name);
        if ((e.mask & IN_OPEN) != 0 && replaced.count(e.name) == 0)
            target = e.name;
        if (target == e.name && replaced.count(e.name) != 0) target.clear();
    };
    const auto deadline = Clock::now() + OTHER_USER_DEADLINE;
    long attempts = 0;
    while (!link.stop_requested() && Clock::now() < deadline) {
        while (auto e = watch.next(0)) take_in(*e);
        if (target.empty()) {
            if (auto e = watch.next(50, link.stop_fd())) take_in(*e);
            continue;
        }
        tried.insert(target);
        ++attempts;
        const std::string path = dir + "/" + target;
        const int fd =
            open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            const std::string mine = "the other user's, in place of " + target;
            if (write(fd, mine.data(), mine.size()) < 0) link.note("write");
            close(fd);
            link.note("got " + target);
            replaced.insert(target);
            target.clear();
        }
    }
    link.note("lay in wait at " + std::to_string(tried.size()) +
              " names, tried " + std::to_string(attempts) + " times");
    return 0;
}

TEST(NameNeverFree, InAStickyDirectoryNoOtherUserTakesAFilesName) {
    SKIP_WITHOUT_OTHER_USER();
    const uid_t victim = 1000;
    Tree tree;
    const std::string shared = tree.top + "/shared";  // as /tmp is
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const auto names = numbered("v", 40);
    for (const auto &n : names) {
        write_file(shared + "/" + n, victims_data(n), 0644);
        ASSERT_EQ(chown((shared + "/" + n).c_str(), victim, victim), 0);
    }

    const std::set<std::string> victims(names.begin(), names.end());
    OtherUser other([&](OtherUserLink &link) {
        return take_free_names(link, shared, victims);
    });
    ASSERT_TRUE(other.wait_ready()) << other.notes_text();
    RunResult r = run_program({PACKWALK_BINARY, tree.top + "/", "-s"});
    ASSERT_EQ(other.finish(), 0) << other.notes_text();

    std::string faults;
    for (const auto &n : names) {
        const std::string path = shared + "/" + n;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) {
            faults += n + ": missing\n";
        } else if (!S_ISREG(st.st_mode) || st.st_uid != victim) {
            faults += n + ": owned by " + std::to_string(st.st_uid) +
                      ", not the victim's file\n";
        } else if (read_file(path) != victims_data(n)) {
            faults += n + ": not the victim's data\n";
        }
    }
    ASSERT_EQ(faults, "") << other.notes_text() << r.out;
    EXPECT_EQ(other.notes_text().find("got "), std::string::npos)
        << "the other user took a name:\n"
        << other.notes_text();
    EXPECT_EQ(r.out,
              BANNER + done_lines(shared + "/", names) + COMPLETED_REPORT);
    EXPECT_EQ(r.exit_code(), 0);
    // Else the test proved little. Now and then a file is done before the
    // other user has read of its open, and goes unwatched.
    size_t lay_in_wait = 0;
    for (const auto &note : other.notes())
        std::sscanf(note.c_str(), "lay in wait at %zu", &lay_in_wait);
    EXPECT_GE(lay_in_wait, names.size() / 2) << other.notes_text();
}

// A reader (another user, as anyone reading their files would be) opens
// every name of a directory in turn, over and over, while the run rewrites
// each file there.
TEST(NameNeverFree, ReadersNeverFindAFileMissing) {
    SKIP_WITHOUT_OTHER_USER();
    Tree tree;
    const auto names = numbered("f", 300);
    for (const auto &n : names) write_file(tree.top + "/" + n, n + "\n");

    OtherUser reader([&](OtherUserLink &link) {
        const int dirfd = open(tree.top.c_str(), O_RDONLY | O_DIRECTORY);
        if (dirfd < 0) return 1;
        long sweeps = 0, missing = 0, failed = 0;
        std::string first_missing;
        const auto deadline = Clock::now() + OTHER_USER_DEADLINE;
        do {
            for (const auto &n : names) {
                const int fd = openat(dirfd, n.c_str(), O_RDONLY | O_NOFOLLOW);
                if (fd >= 0) {
                    close(fd);
                } else if (errno == ENOENT) {
                    if (missing++ == 0) first_missing = n;
                } else {
                    ++failed;
                }
            }
            // Ready once every name was seen in place.
            if (sweeps++ == 0) link.ready();
        } while (!link.stop_requested() && Clock::now() < deadline);
        link.note("sweeps " + std::to_string(sweeps));
        link.note("missing " + std::to_string(missing) + " " + first_missing);
        link.note("other errors " + std::to_string(failed));
        return 0;
    });
    ASSERT_TRUE(reader.wait_ready()) << reader.notes_text();
    RunResult r = run_program({PACKWALK_BINARY, tree.top + "/"});
    ASSERT_EQ(reader.finish(), 0) << reader.notes_text();

    EXPECT_EQ(r.out,
              BANNER + done_lines(tree.top + "/", names) + COMPLETED_REPORT);
    long sweeps = 0, missing = -1, failed = -1;
    for (const auto &note : reader.notes()) {
        std::sscanf(note.c_str(), "sweeps %ld", &sweeps);
        std::sscanf(note.c_str(), "missing %ld", &missing);
        std::sscanf(note.c_str(), "other errors %ld", &failed);
    }
    EXPECT_EQ(missing, 0) << "times a reader found a name missing (and the "
                             "first such name):\n"
                          << reader.notes_text();
    EXPECT_EQ(failed, 0) << reader.notes_text();
    EXPECT_GT(sweeps, 1) << "the reader did not read during the run";
}

}  // namespace
