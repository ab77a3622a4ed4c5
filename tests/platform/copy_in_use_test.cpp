// Files that another process uses: a reader does not stop a rewrite; a
// writer, before or during the copy or between copy and delete, does, and
// nothing it writes is lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <ostream>
#include <string>

#include "file_snapshot.h"
#include "file_users.h"
#include "last_failure.h"
#include "packwalk.h"
#include "platform.h"
#include "scoped_temp_dir.h"
#include "test_hooks.h"
#include "tree_builder.h"
#include "way_of_names.h"

namespace {

const Status WRITER = found(Cause::writer);
const Status LOCKED = found(Cause::locked);

struct UseCase {
    const char *name;
    char how;       // as HeldOpen takes it
    APIRET copied;  // what DosCopy returns
    Status cause;   // why it refuses, when it does
};

void PrintTo(const UseCase &c, std::ostream *os) { *os << c.name; }

const UseCase USES[] = {
    {"reader", 'r', NO_ERROR, {}},
    {"writer", 'w', ERROR_SHARING_VIOLATION, WRITER},
    // It can write whenever it likes, so it counts as a writer.
    {"shared_writable_mapping", 'm', ERROR_SHARING_VIOLATION, WRITER},
    // A lock through a descriptor opened for reading: its holder expects
    // the name to lead to the file it locked.
    {"flock_shared", 'f', ERROR_LOCK_VIOLATION, LOCKED},
    {"flock_exclusive", 'F', ERROR_LOCK_VIOLATION, LOCKED},
    {"posix_read_lock", 'p', ERROR_LOCK_VIOLATION, LOCKED},
    {"ofd_read_lock", 'o', ERROR_LOCK_VIOLATION, LOCKED},
};

// A writer keeps a file from its copy only where the copy is to take its
// name: in place, the kernel guards the move against writers instead.
class CopyWhileHeld : public ::testing::TestWithParam<UseCase> {
    WayOfNames names_;
};

// Among hundreds of locks on other files, taken before it and after it, as
// on a busy machine: the file's own lock is seen all the same.
TEST_P(CopyWhileHeld, CopiesOnlyWhenNobodyWritesOrLocks) {
    ScopedTempDir dir;
    const std::string path = dir / "file";
    write_pattern(path, 100000);
    const std::string target = dir / TEMP_NAME;
    FileSnapshot before;
    {
        UnrelatedLocks earlier(dir / "scratch-earlier", 300);
        HeldOpen held(path, GetParam().how);
        UnrelatedLocks later(dir / "scratch-later", 300);
        ASSERT_TRUE(earlier.ready() && held.ready() && later.ready());
        before = snapshot_file(path);  // mapping the file touched its atime
        const APIRET rc = DosCopy(path.c_str(), target.c_str(), 0);
        EXPECT_EQ(GetParam().copied, rc);
        if (rc == NO_ERROR) {
            EXPECT_EQ(NO_ERROR, DosDelete(path.c_str()));
            EXPECT_EQ(NO_ERROR, DosMove(target.c_str(), path.c_str()));
        } else {
            EXPECT_EQ(GetParam().cause, last_status());
            EXPECT_FALSE(exists(target));
        }
    }
    EXPECT_EQ("", difference_beyond_place(before, snapshot_file(path)));
}

INSTANTIATE_TEST_SUITE_P(Uses, CopyWhileHeld, ::testing::ValuesIn(USES),
                         [](const auto &param_info) {
                             return std::string(param_info.param.name);
                         });

// A lease break is announced by SIGIO; the test listens for it to know that
// the writer is waiting on the layer.
volatile sig_atomic_t lease_broken = 0;
void note_break(int) { lease_broken = 1; }

class WriterArrives : public ::testing::Test {
  protected:
    void SetUp() override {
        struct sigaction sa {};
        sa.sa_handler = note_break;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGIO, &sa, &saved_);
        lease_broken = 0;
        path_ = dir_ / "file";
        write_pattern(path_, (off_t{3} << 20) + 17);
        original_ = read_file(path_);
    }
    void TearDown() override {
        read_back_hook = nullptr;
        DosSetVerify(0);
        // The layer makes SIGIO harmless once, on its first lease, where it
        // finds the default; having found this handler, it will not again.
        if (saved_.sa_handler == SIG_DFL) saved_.sa_handler = SIG_IGN;
        sigaction(SIGIO, &saved_, nullptr);
    }

    // Starts the appender and returns once its open waits on our lease.
    static pid_t append_and_wait_for_break(const std::string &path) {
        const pid_t pid = start_appender(path, APPENDED);
        for (int i = 0; i < 20000 && !lease_broken; ++i) usleep(1000);
        return pid;
    }

    static constexpr char APPENDED[] = "appended while in use";
    ScopedTempDir dir_;
    std::string path_, original_;
    std::string temp() const { return dir_ / TEMP_NAME; }
    struct sigaction saved_ {};
};

std::string hooked_path;
pid_t hooked_writer = -1;
std::string linked_path;
bool linked = false;

TEST_F(WriterArrives, DuringTheCopy) {
    const WayOfNames names;  // in place, no lease is taken to be broken
    // The read-back runs while the lease is held: the writer comes then.
    hooked_path = path_;
    hooked_writer = -1;
    read_back_hook = [](unsigned char *, std::size_t) {
        if (hooked_writer < 0)
            hooked_writer = append_and_wait_for_break(hooked_path);
    };
    DosSetVerify(1);
    EXPECT_EQ(ERROR_SHARING_VIOLATION,
              DosCopy(path_.c_str(), temp().c_str(), 0));
    EXPECT_EQ(WRITER, last_status());
    EXPECT_TRUE(lease_broken);
    EXPECT_FALSE(exists(temp()));
    ASSERT_GT(hooked_writer, 0);
    EXPECT_TRUE(child_succeeded(hooked_writer));
    EXPECT_TRUE(original_ + APPENDED == read_file(path_));
}

// A record lock taken after the copy, through a descriptor that was open
// before it: the delete refuses, whichever way the swap goes, and the
// holder's file stays under its name. A flock cannot come then: the layer
// holds one itself until the swap is over.
TEST(LockArrives, BetweenCopyAndDeleteTheOriginalStays) {
    for (bool exchange : {true, false}) {
        for (char how : {'p', 'o'}) {
            SCOPED_TRACE(std::string(exchange ? "exchange " : "rename ") + how);
            ScopedTempDir dir;
            const std::string path = dir / "file";
            const std::string temp = dir / TEMP_NAME;
            write_file(path, "locked later");
            const ino_t original = inode_of(path);
            swap_without_exchange = !exchange;
            ASSERT_EQ(NO_ERROR, DosCopy(path.c_str(), temp.c_str(), 0));
            {
                HeldOpen locker(path, how);
                ASSERT_TRUE(locker.ready());
                EXPECT_EQ(ERROR_LOCK_VIOLATION, DosDelete(path.c_str()));
                EXPECT_EQ(LOCKED, last_status());
                EXPECT_EQ(inode_of(path), original);
                EXPECT_EQ(NO_ERROR, DosDelete(temp.c_str()));
            }
            swap_without_exchange = false;
            EXPECT_EQ("locked later", read_file(path));
            EXPECT_FALSE(exists(temp));
        }
    }
}

// What the flock held through the swap costs another program: its
// `flock -n` fails until the swap is over, and then succeeds on the file
// under the name.
TEST(LockArrives, AFlockWithoutWaitingIsRefusedUntilTheSwapIsOver) {
    ScopedTempDir dir;
    const std::string path = dir / "file";
    const std::string temp = dir / TEMP_NAME;
    write_file(path, "wanted");
    ASSERT_EQ(NO_ERROR, DosCopy(path.c_str(), temp.c_str(), 0));
    const int other = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(0, flock(other, LOCK_EX | LOCK_NB));
    EXPECT_EQ(EWOULDBLOCK, errno);
    close(other);
    ASSERT_EQ(NO_ERROR, DosDelete(path.c_str()));
    ASSERT_EQ(NO_ERROR, DosMove(temp.c_str(), path.c_str()));
    const int after = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(after, 0);
    EXPECT_EQ(0, flock(after, LOCK_EX | LOCK_NB));
    close(after);
    EXPECT_EQ("wanted", read_file(path));
}

// A run held still between copy and swap for longer than the kernel waits
// for a lease to be given up (a stopped job, a flush that takes long): the
// kernel revokes the lease and lets the waiting writer's open through on
// the original. The swap must see that, before anything moves, so that
// what the writer writes afterwards goes to the file under the name. One
// file of a single piece (nothing looks between pieces) and one of many.
class LeaseTimesOut : public ::testing::TestWithParam<off_t> {
  protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "setting lease-break-time needs root";
        std::ifstream in(SETTING);
        if (!(in >> saved_)) GTEST_SKIP() << "no " << SETTING;
        set(1);
    }
    void TearDown() override {
        if (!saved_.empty()) set_text(saved_);
        swap_without_exchange = false;
    }
    static void set(int seconds) { set_text(std::to_string(seconds)); }
    static void set_text(const std::string &value) {
        std::ofstream out(SETTING);
        out << value << '\n';
    }
    static constexpr char SETTING[] = "/proc/sys/fs/lease-break-time";
    std::string saved_;
    WayOfNames names_;  // only the way of names takes a lease
};

TEST_P(LeaseTimesOut, TheSwapRefusesAndTheWriterKeepsItsData) {
    for (bool exchange : {true, false}) {
        SCOPED_TRACE(exchange ? "exchange" : "rename");
        ScopedTempDir dir;
        const std::string path = dir / "file";
        const std::string temp = dir / TEMP_NAME;
        write_pattern(path, GetParam());
        const std::string original = read_file(path);
        const ino_t inode = inode_of(path);
        swap_without_exchange = !exchange;
        ASSERT_EQ(NO_ERROR, DosCopy(path.c_str(), temp.c_str(), 0));
        PausedWriter writer(path, "written after the timeout");
        // Let in once the break has waited lease-break-time (1 s) out.
        ASSERT_TRUE(writer.wait_opened(10000));
        EXPECT_EQ(ERROR_SHARING_VIOLATION, DosDelete(path.c_str()));
        EXPECT_EQ(WRITER, last_status());
        EXPECT_EQ(NO_ERROR, DosDelete(temp.c_str()));
        EXPECT_TRUE(writer.write_and_end());
        EXPECT_EQ(inode_of(path), inode);
        EXPECT_TRUE(read_file(path) == original + "written after the timeout");
        EXPECT_FALSE(exists(temp));
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LeaseTimesOut,
                         ::testing::Values(off_t{1000}, (off_t{5} << 20) + 3),
                         [](const ::testing::TestParamInfo<off_t> &row) {
                             return row.param < (1 << 20) ? "one_piece"
                                                          : "many_pieces";
                         });

TEST_F(WriterArrives, BetweenCopyAndDelete) {
    const WayOfNames names;  // in place, no lease is taken to be broken
    ASSERT_EQ(NO_ERROR, DosCopy(path_.c_str(), temp().c_str(), 0));
    const pid_t writer = append_and_wait_for_break(path_);
    EXPECT_TRUE(lease_broken);
    EXPECT_EQ(ERROR_SHARING_VIOLATION, DosDelete(path_.c_str()));
    EXPECT_EQ(WRITER, last_status());
    EXPECT_EQ(NO_ERROR, DosDelete(temp().c_str()));
    EXPECT_TRUE(child_succeeded(writer));
    EXPECT_TRUE(original_ + APPENDED == read_file(path_));
    EXPECT_FALSE(exists(temp()));
}

// One that opens the original in the instant after the exchange, under the
// temporary name where it now lies, is seen by the look that follows: the
// names go back, and what it writes is in the file under its name.
TEST_F(WriterArrives, JustAfterTheExchangeTheNamesGoBack) {
    const WayOfNames names;
    ASSERT_EQ(NO_ERROR, DosCopy(path_.c_str(), temp().c_str(), 0));
    hooked_path = temp();
    hooked_writer = -1;
    swap_step_hook = [](SwapStep step) {
        if (step == SwapStep::exchanged)
            hooked_writer = append_and_wait_for_break(hooked_path);
    };
    const APIRET rc = DosDelete(path_.c_str());
    swap_step_hook = nullptr;
    ASSERT_GT(hooked_writer, 0) << "no exchange was made";
    EXPECT_TRUE(lease_broken);
    EXPECT_EQ(ERROR_SHARING_VIOLATION, rc);
    EXPECT_EQ(WRITER, last_status());
    EXPECT_EQ(NO_ERROR, DosDelete(temp().c_str()));
    EXPECT_TRUE(child_succeeded(hooked_writer));
    EXPECT_TRUE(original_ + APPENDED == read_file(path_));
    EXPECT_FALSE(exists(temp()));
}

// One that links the original in the instant before the exchange (after
// the last look at it) is seen after it: the names go back, and the file
// stays one under both names, rather than the copy under one and the
// original under the other. (The hook links it under the temporary name,
// where the original then lies: the same link the exchange would have
// carried there.)
TEST_F(WriterArrives, ALinkMadeJustBeforeTheExchangeSendsTheNamesBack) {
    const WayOfNames names;
    ASSERT_EQ(NO_ERROR, DosCopy(path_.c_str(), temp().c_str(), 0));
    struct stat before {};
    ASSERT_EQ(0, stat(path_.c_str(), &before));
    hooked_path = temp();
    linked_path = path_ + ".link";
    linked = false;
    swap_step_hook = [](SwapStep step) {
        if (step == SwapStep::exchanged)
            linked = link(hooked_path.c_str(), linked_path.c_str()) == 0;
    };
    const APIRET rc = DosDelete(path_.c_str());
    swap_step_hook = nullptr;
    ASSERT_TRUE(linked) << "no exchange was made";
    EXPECT_EQ(found(Cause::linked), last_status());
    EXPECT_NE(NO_ERROR, rc);
    EXPECT_EQ(NO_ERROR, DosDelete(temp().c_str()));
    struct stat file {
    }, link{};
    ASSERT_EQ(0, stat(path_.c_str(), &file));
    ASSERT_EQ(0, stat(linked_path.c_str(), &link));
    EXPECT_EQ(before.st_ino, file.st_ino);
    EXPECT_EQ(file.st_ino, link.st_ino);
    EXPECT_EQ(2u, file.st_nlink);
    EXPECT_TRUE(original_ == read_file(path_));
    EXPECT_FALSE(exists(temp()));
}

// A writer that comes before the copy or while it runs: whatever it was
// told it wrote is in the file under its name, after the original data.
// (One that came in the instant the name goes could still lose its data:
// no call refuses an unlink while a lease break is pending. The delays stay
// well inside the copy of 64 MiB, away from that instant.)
TEST_F(WriterArrives, BeforeOrWhileALargeFileIsCopied) {
    write_pattern(path_, off_t{64} << 20);
    for (int delay_us : {0, 200, 1000, 3000}) {
        const std::string before = read_file(path_);
        const pid_t writer = fork();
        if (writer == 0) {
            usleep(static_cast<useconds_t>(delay_us));
            _exit(child_succeeded(start_appender(path_, APPENDED)) ? 0 : 1);
        }
        const int failed = rewrite_file(path_.c_str(), temp().c_str());
        const bool written = child_succeeded(writer);
        const std::string after = read_file(path_);
        // Compared whole, but not printed: the file is large.
        EXPECT_TRUE(after == (written ? before + APPENDED : before))
            << "delay " << delay_us << " us, writer "
            << (written ? "wrote" : "was refused") << ", rewrite "
            << (failed != 0 ? last_failure_line() : "done") << ", size "
            << before.size() << " -> " << after.size();
        EXPECT_FALSE(exists(temp()));
    }
}

}  // namespace

namespace {

std::string changed_path;
const Status CHANGED = found(Cause::changed);

// Changes that no lease holds off (mode, attributes, times) still show in
// the ctime: a copy that would carry stale metadata is not swapped in.
TEST(SourceChanges, DuringTheCopyOrBeforeTheDeleteStopTheRewrite) {
    const WayOfNames names;  // a file that keeps its inode carries nothing
    ScopedTempDir dir;
    changed_path = dir / "file";
    const std::string temp = dir / TEMP_NAME;
    write_pattern(changed_path, 50000);

    read_back_hook = [](unsigned char *, std::size_t) {
        chmod(changed_path.c_str(), 0600);
    };
    DosSetVerify(1);
    EXPECT_EQ(ERROR_CRC, DosCopy(changed_path.c_str(), temp.c_str(), 0));
    EXPECT_EQ(CHANGED, last_status());
    read_back_hook = nullptr;
    DosSetVerify(0);
    EXPECT_FALSE(exists(temp));

    ASSERT_EQ(NO_ERROR, DosCopy(changed_path.c_str(), temp.c_str(), 0));
    ASSERT_EQ(0, chmod(changed_path.c_str(), 0640));
    EXPECT_EQ(ERROR_CRC, DosDelete(changed_path.c_str()));
    EXPECT_EQ(CHANGED, last_status());
    EXPECT_TRUE(exists(changed_path));
}

}  // namespace
