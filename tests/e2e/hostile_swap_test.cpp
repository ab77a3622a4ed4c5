// Root runs the built binary over a tree in which another user owns a
// directory, and that user swaps one of their directories for a symlink to
// a place outside the tree at the worst moments, each timed by their own
// inotify watch. Nothing outside the tree may be read, created, changed or
// deleted, the other user's files must stay whole, and every line the run
// prints must be true.
//
//   base/top/             the tree (root's, 0755), run with "-s"
//   base/top/att/         the other user's
//     c/big.bin           a file whose copy takes a while
//     d/big.bin, note1.txt .. note3.txt, inner/deep.txt
//   base/outside/         root's, not in the tree: the names of d, other
//                         contents, and sub/ with files
//   base/mnt/             a tmpfs, not in the tree, laid out as outside/
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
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

// The other user's files, relative to att/. d/big.bin is large enough
// that its copy outlasts the other user's reaction many times over, so a
// swap timed at its start lands before the run's next step.
std::map<std::string, std::string> other_users_files() {
    return {{"c/big.bin", pattern_bytes(8 << 20, 1)},
            {"d/big.bin", pattern_bytes(32 << 20, 2)},
            {"d/note1.txt", "the other user's note 1\n"},
            {"d/note2.txt", "the other user's note 2\n"},
            {"d/note3.txt", "the other user's note 3\n"},
            {"d/inner/deep.txt", "the other user's, one level down\n"}};
}

// What lies outside the tree: the names of d/ and a subdirectory.
const std::vector<std::string> OUTSIDE_FILES = {
    "big.bin",   "note1.txt",      "note2.txt",
    "note3.txt", "sub/inside.txt", "sub/more.txt"};

void make_dir(const std::string &path, uid_t owner) {
    if (mkdir(path.c_str(), 0755) != 0 ||
        chown(path.c_str(), owner, owner) != 0)
        throw std::runtime_error("cannot make " + path);
}

// Makes `files` below `root` with their parent directories, owned by
// `owner`.
void make_files(const std::string &root,
                const std::map<std::string, std::string> &files, uid_t owner) {
    for (const auto &[rel, contents] : files) {
        for (size_t slash = rel.find('/'); slash != std::string::npos;
             slash = rel.find('/', slash + 1)) {
            const std::string dir = root + "/" + rel.substr(0, slash);
            if (!exists(dir)) make_dir(dir, owner);
        }
        write_file(root + "/" + rel, contents, 0644);
        if (chown((root + "/" + rel).c_str(), owner, owner) != 0)
            throw std::runtime_error("cannot chown " + rel);
    }
}

std::map<std::string, std::string> outside_files(const std::string &where) {
    std::map<std::string, std::string> out;
    for (const auto &rel : OUTSIDE_FILES)
        out[rel] = "not in the tree (" + where + "): " + rel + "\n";
    return out;
}

// Everything about an entry that anyone touching it would change.
struct EntryImage {
    ino_t inode = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string data;  ///< a file's contents, a symlink's target
};

std::map<std::string, EntryImage> image_below(const std::string &root) {
    std::map<std::string, EntryImage> out;
    for (const auto &[rel, inode] : inodes_below(root)) {
        const std::string path = root + "/" + rel;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) continue;
        EntryImage e{st.st_ino, st.st_mode, st.st_uid, st.st_gid, ""};
        if (S_ISREG(st.st_mode)) {
            e.data = read_file(path);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = readlink(path.c_str(), target, sizeof target);
            if (n > 0) e.data.assign(target, static_cast<size_t>(n));
        }
        out[rel] = e;
    }
    return out;
}

std::string image_changes(const std::map<std::string, EntryImage> &before,
                          const std::map<std::string, EntryImage> &after) {
    std::string out;
    for (const auto &[rel, b] : before) {
        auto it = after.find(rel);
        if (it == after.end()) {
            out += "deleted: " + rel + "\n";
            continue;
        }
        const EntryImage &a = it->second;
        if (a.inode != b.inode) out += "replaced (new inode): " + rel + "\n";
        if (a.data != b.data) out += "contents changed: " + rel + "\n";
        if (a.mode != b.mode || a.uid != b.uid || a.gid != b.gid)
            out += "mode or owner changed: " + rel + "\n";
    }
    for (const auto &[rel, a] : after)
        if (before.count(rel) == 0) out += "created: " + rel + "\n";
    return out;
}

std::string directory_of(const std::string &rel) {
    const size_t slash = rel.rfind('/');
    return slash == std::string::npos ? "" : rel.substr(0, slash + 1);
}

// Where the other user's directories are after the swap: the swapped one
// under its new name, as the other user renamed it.
std::string now_at(const std::string &rel, const std::string &swapped) {
    const std::string prefix = swapped + "/";
    if (rel.compare(0, prefix.size(), prefix) == 0)
        return swapped + ".real/" + rel.substr(prefix.size());
    return rel;
}

// The events on what lies outside, once each, the first few of them.
std::string what_was_seen(const std::vector<WatchEvent> &events,
                          int top_watch) {
    std::vector<std::string> lines;
    for (const auto &e : events) {
        const std::string line = (e.wd == top_watch ? "" : "sub/") + e.name +
                                 ": " + event_names(e.mask) + "\n";
        if (std::find(lines.begin(), lines.end(), line) == lines.end())
            lines.push_back(line);
    }
    std::string out;
    for (size_t i = 0; i < lines.size() && i < 8; ++i) out += lines[i];
    if (lines.size() > 8)
        out += "and " + std::to_string(lines.size() - 8) + " more\n";
    return out;
}

struct Moment {
    const char *label;
    const char *watched;  ///< the other user's directory watched, in att/
    std::uint32_t events;
    std::string name;     ///< what the event is on; "" for the directory
    const char *swapped;  ///< the directory replaced by a symlink, in att/
};

enum class Target { outside, tmpfs };

struct SwapCase {
    Moment moment;
    Target target;
};

void PrintTo(const SwapCase &c, std::ostream *os) {
    *os << c.moment.label << " "
        << (c.target == Target::outside ? "to a directory" : "to a tmpfs root");
}

std::string case_name(const ::testing::TestParamInfo<SwapCase> &info) {
    return std::string(info.param.moment.label) +
           (info.param.target == Target::outside ? "_ToADirectory"
                                                 : "_ToATmpfsRoot");
}

class SymlinkSwap : public ::testing::TestWithParam<SwapCase> {
  protected:
    void SetUp() override {
        SKIP_WITHOUT_OTHER_USER();
        if (!base_.why_not().empty()) GTEST_SKIP() << base_.why_not();
        // mkdtemp made it 0700; the other user must reach their directory.
        ASSERT_EQ(chmod(base_.path().c_str(), 0755), 0);
        make_dir(base_ / "top", 0);
        make_dir(base_ / "top/att", OTHER_UID);
        make_files(base_ / "top/att", other_users_files(), OTHER_UID);
        if (GetParam().target == Target::outside) {
            target_ = base_ / "outside";
            make_dir(target_, 0);
        } else {
            target_ = base_ / "mnt";
            make_dir(target_, 0);
            tmpfs_ =
                std::make_unique<ScopedTmpfs>(target_, "size=1m,mode=0755");
            if (!tmpfs_->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
        }
        make_files(target_, outside_files(target_), 0);
    }

    NamesTempDir base_;  ///< the steps watched are those of names
    std::unique_ptr<ScopedTmpfs> tmpfs_;  ///< unmounted before base_ goes
    std::string target_;                  ///< what the symlink points to
};

// The other user's part: waits for the moment on their own watch, then
// renames the directory aside and puts a symlink to `target` in its place.
int swap_at_the_moment(OtherUserLink &link, const std::string &att,
                       const Moment &m, const std::string &target) {
    Watcher watch;
    watch.add(att + "/" + m.watched, m.events);
    link.ready();
    const auto e = watch.wait_for(m.events, m.name, 5000, link.stop_fd());
    if (!e) {
        link.note("the moment never came");
        return 1;
    }
    const std::string swapped = att + "/" + m.swapped;
    if (rename(swapped.c_str(), (swapped + ".real").c_str()) != 0 ||
        symlink(target.c_str(), swapped.c_str()) != 0) {
        link.note(std::string("cannot swap: ") + std::strerror(errno));
        return 1;
    }
    link.note("swapped at " + event_names(e->mask) + " " + m.name);
    return 0;
}

TEST_P(SymlinkSwap, NothingOutsideTheTreeIsTouchedAndEveryLineIsTrue) {
    const Moment &m = GetParam().moment;
    const std::string att = base_ / "top/att";
    const auto files = other_users_files();
    const auto inodes = inodes_below(att);
    const auto outside = image_below(target_);

    OtherUser other([&](OtherUserLink &link) {
        return swap_at_the_moment(link, att, m, target_);
    });
    ASSERT_TRUE(other.wait_ready()) << other.notes_text();
    // Anything that opens or changes what lies outside shows here.
    Watcher outside_watch;
    const int top_watch = outside_watch.add(target_, IN_ALL_EVENTS);
    outside_watch.add(target_ + "/sub", IN_ALL_EVENTS);

    RunResult r = run_program({PACKWALK_BINARY, base_ / "top/", "-s"});

    const std::string seen_outside =
        what_was_seen(outside_watch.drain(), top_watch);
    ASSERT_EQ(other.finish(), 0) << other.notes_text() << r.out;
    ASSERT_TRUE(r.exit_code() == 0 || r.exit_code() == 1)
        << "signal " << r.signal() << "\n"
        << r.out << r.err;

    EXPECT_EQ(image_changes(outside, image_below(target_)), "")
        << "outside the tree, after:\n"
        << r.out;
    EXPECT_EQ(seen_outside, "") << "the run reached outside the tree:\n"
                                << r.out;

    // The other user's files: whole, under their names or, one per
    // directory at most, under the temporary name.
    std::string lost;
    std::map<std::string, bool> temp_taken;
    for (const auto &[rel, contents] : files) {
        const std::string at = att + "/" + now_at(rel, m.swapped);
        if (exists(at) && read_file(at) == contents) continue;
        const std::string temp =
            att + "/" + directory_of(now_at(rel, m.swapped)) + TEMP_NAME;
        if (!temp_taken[temp] && exists(temp) && read_file(temp) == contents) {
            temp_taken[temp] = true;
            continue;
        }
        lost += rel + "\n";
    }
    EXPECT_EQ(lost, "") << "the other user's files not whole:\n" << r.out;

    // A "Done" names a file of the tree that now has a new inode.
    std::string untrue;
    const std::string prefix = att + "/";
    const std::string done = std::string(TEXT_ENTRY_SEPARATOR) + STATUS_DONE;
    for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos;
         at = nl + 1) {
        const std::string line = r.out.substr(at, nl - at);
        if (line.size() < done.size() ||
            line.compare(line.size() - done.size(), done.size(), done) != 0)
            continue;
        const std::string path = line.substr(0, line.size() - done.size());
        const std::string rel = path.compare(0, prefix.size(), prefix) == 0
                                    ? path.substr(prefix.size())
                                    : path;
        if (files.count(rel) == 0) {
            untrue += line + ": no file of the tree\n";
            continue;
        }
        struct stat st {};
        const std::string now = att + "/" + now_at(rel, m.swapped);
        if (lstat(now.c_str(), &st) != 0 || st.st_ino == inodes.at(rel))
            untrue += line + ": that file was not rewritten\n";
    }
    EXPECT_EQ(untrue, "") << r.out;
}

constexpr std::uint32_t NAME_GOES = IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// In the file pass of d: from the open of its first file to the moment
// that file's name goes or is replaced. The copy is finished when it gets
// its owner, mode and times, the last things a copy is given (it is not
// closed then: the layer holds it until the swap is over).
const SwapCase FILE_PASS_CASES[] = {
    {{"SourceOpened", "d", IN_OPEN, "big.bin", "d"}, Target::outside},
    {{"CopyCreated", "d", IN_CREATE, TEMP_NAME, "d"}, Target::outside},
    {{"CopyFinished", "d", IN_ATTRIB, TEMP_NAME, "d"}, Target::outside},
    {{"NameReplaced", "d", NAME_GOES, "big.bin", "d"}, Target::outside},
};
INSTANTIATE_TEST_SUITE_P(FilePass, SymlinkSwap,
                         ::testing::ValuesIn(FILE_PASS_CASES), case_name);

// In the subdirectory pass of att: d swapped as the run enters it (its
// first open), or after the pass listed it, while the run is busy in c.
const Moment ENTERED = {"Entered", "d", IN_OPEN, "", "d"};
const Moment LISTED = {"Listed", "c", IN_OPEN, "big.bin", "d"};
const SwapCase SUBDIRECTORY_PASS_CASES[] = {
    {ENTERED, Target::outside},
    {ENTERED, Target::tmpfs},
    {LISTED, Target::outside},
    {LISTED, Target::tmpfs},
};
INSTANTIATE_TEST_SUITE_P(SubdirectoryPass, SymlinkSwap,
                         ::testing::ValuesIn(SUBDIRECTORY_PASS_CASES),
                         case_name);

}  // namespace
