// The attribute word that a search reports for each kind of entry, and
// which entries each search attribute lets through.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "child_on_terminal.h"
#include "platform.h"
#include "scoped_mounts.h"
#include "scoped_temp_dir.h"
#include "search_listing.h"

namespace {

constexpr ULONG D = FILE_DIRECTORY;
constexpr ULONG R = FILE_READONLY;
constexpr ULONG H = FILE_HIDDEN;
constexpr ULONG S = FILE_SYSTEM;
// FILE_READONLY is left out because that bit does not decide whether an entry is handed out: a
// read-only file passes every search that a writable one passes.
constexpr ULONG EVERY_KIND = FILE_DIRECTORY | FILE_HIDDEN | FILE_SYSTEM;

using Attributes = std::map<std::string, ULONG>;

// Every entry but "." and "..", which depend on where the test runs.
Attributes attributes_in(const std::string &directory) {
    Attributes out;
    for (const ListedEntry &e : list_search(directory + "/*.*", EVERY_KIND))
        if (e.name != "." && e.name != "..") out[e.name] = e.attributes;
    return out;
}

// Binding is what creates the entry in the directory, and the entry stays after the descriptor is
// closed. The socket never has to listen.
void make_socket(const std::string &path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, since the copy below takes the terminating null as well.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address),
              0);
    close(fd);
}

// Each kind of entry that a user can make, and its attribute word.
class EntryKinds : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(tmp_ / "plain", "12345");
        write_file(tmp_ / ".dotfile", "");
        ASSERT_EQ(symlink("plain", (tmp_ / "link_to_file").c_str()), 0);
        ASSERT_EQ(mkdir((tmp_ / "dir").c_str(), 0755), 0);
        ASSERT_EQ(symlink("dir", (tmp_ / "link_to_dir").c_str()), 0);
        ASSERT_EQ(symlink("missing", (tmp_ / "dangling").c_str()), 0);
        ASSERT_EQ(mkfifo((tmp_ / "fifo").c_str(), 0644), 0);
        make_socket(tmp_ / "socket");
        write_file(tmp_ / "linked", "");
        ASSERT_EQ(link((tmp_ / "linked").c_str(), (tmp_ / "linked2").c_str()),
                  0);
        // Root may write it anyway; the owner's bit still counts.
        write_file(tmp_ / "readonly", "", 0444);
        write_file(tmp_ / "readonly_hidden_linked", "", 0444);
        ASSERT_EQ(link((tmp_ / "readonly_hidden_linked").c_str(),
                       (tmp_ / ".readonly_hidden_linked").c_str()),
                  0);
        ASSERT_EQ(mkdir((tmp_ / "readonly_dir").c_str(), 0555), 0);
        ASSERT_EQ(mkdir((tmp_ / ".dotdir").c_str(), 0755), 0);
    }

    ScopedTempDir tmp_;
    const Attributes expected_ = {
        {"plain", 0},
        {".dotfile", H},
        {"link_to_file", S},
        {"link_to_dir", S},
        {"dangling", S},
        {"dir", D},
        {"fifo", S},
        {"socket", S},
        {"linked", S},
        {"linked2", S},
        {"readonly", R},
        {"readonly_hidden_linked", R | S},
        {".readonly_hidden_linked", R | H | S},
        {"readonly_dir", D | R},
        {".dotdir", D | H},
    };
};

TEST_F(EntryKinds, EachKindHasItsAttributeWord) {
    EXPECT_EQ(attributes_in(tmp_.path()), expected_);
}

TEST_F(EntryKinds, SearchAttributeChoosesWhatIsHandedOut) {
    for (const ULONG attribute : {FILE_NORMAL, FILE_DIRECTORY}) {
        SCOPED_TRACE(attribute);
        std::vector<std::string> wanted;
        for (const auto &[name, bits] : expected_)
            if ((bits & ~attribute & EVERY_KIND) == 0) wanted.push_back(name);
        std::vector<std::string> got;
        for (const std::string &name : listed_names(tmp_ / "*.*", attribute))
            if (name != "." && name != "..") got.push_back(name);
        EXPECT_EQ(got, wanted);  // the map keeps byte order too
    }
}

// With dot names shown (--all) a dot name is ordinary; what else it is
// still counts. Shown for this test only, even when it fails.
TEST_F(EntryKinds, DotNamesShownAreNotHidden) {
    struct ShownForTheTest {
        ShownForTheTest() { set_dot_names_hidden(false); }
        ~ShownForTheTest() { set_dot_names_hidden(true); }
    } shown;
    Attributes unhidden = expected_;
    for (auto &[name, bits] : unhidden)
        if (name[0] == '.') bits &= ~H;
    EXPECT_EQ(attributes_in(tmp_.path()), unhidden);
    std::vector<std::string> files;
    for (const std::string &name : listed_names(tmp_ / "*.*", FILE_NORMAL))
        files.push_back(name);
    EXPECT_EQ(files,
              (std::vector<std::string>{".dotfile", "plain", "readonly"}));
    const std::vector<std::string> dots = listed_names(tmp_ / "*.*", D);
    ASSERT_GE(dots.size(), 3u);
    EXPECT_EQ(dots[0], ".");
    EXPECT_EQ(dots[1], "..");
    EXPECT_EQ(dots[2], ".dotdir");
}

TEST_F(EntryKinds, SizeIsTheEntrysOwnNotWhatALinkPointsTo) {
    std::map<std::string, std::uint64_t> sizes;
    for (const ListedEntry &e : list_search(tmp_ / "*.*", EVERY_KIND))
        sizes[e.name] = e.size;
    EXPECT_EQ(sizes["plain"], 5u);
    EXPECT_EQ(sizes["link_to_file"], 5u);  // "plain"
    EXPECT_EQ(sizes["dangling"], 7u);      // "missing"
}

// --------------------------------------------------------- root only

void require_root() {
    // The skip returns from this helper only, so each caller must look at IsSkipped() and return
    // by itself.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
}

// Mounts made here vanish with the test process, even if it dies.
bool enter_private_mounts() {
    // The order matters: the namespace is split off first, so that the change to private applies
    // to this process's copy of the mounts. Without that change, mounts made under a shared root
    // would spread back to the namespace outside.
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Unmounted before the temporary directory is removed.
class ScopedMount {
  public:
    ScopedMount(const char *source, const std::string &target, const char *type,
                unsigned long flags)
        : target_(target),
          mounted_(mount(source, target.c_str(), type, flags, nullptr) == 0) {}
    ~ScopedMount() {
        // Detaching works even if something still holds the mount busy. A mount that failed is not
        // undone, as there may be nothing of ours at that path.
        if (mounted_) umount2(target_.c_str(), MNT_DETACH);
    }
    // A copy would unmount the same target a second time.
    ScopedMount(const ScopedMount &) = delete;
    ScopedMount &operator=(const ScopedMount &) = delete;
    bool mounted() const { return mounted_; }

  private:
    std::string target_;
    bool mounted_;
};

TEST(EntryAttributesAsRoot, MountPointsAreSystem) {
    require_root();
    if (testing::Test::IsSkipped()) return;
    if (!enter_private_mounts()) GTEST_SKIP() << "cannot mount here";
    ScopedTempDir tmp;
    for (const char *name : {"tmpfs", "bound", "target"})
        ASSERT_EQ(mkdir((tmp / name).c_str(), 0755), 0);
    ScopedMount tmpfs("tmpfs", tmp / "tmpfs", "tmpfs", 0);
    if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs";
    // Same device as its parent: only the mount root flag tells.
    ScopedMount bind((tmp / "target").c_str(), tmp / "bound", nullptr, MS_BIND);
    ASSERT_TRUE(bind.mounted());
    // A file too can be a mount point, and is no plain file then.
    write_file(tmp / "file", "");
    write_file(tmp / "bound_file", "");
    ScopedMount file((tmp / "file").c_str(), tmp / "bound_file", nullptr,
                     MS_BIND);
    ASSERT_TRUE(file.mounted());
    EXPECT_EQ(attributes_in(tmp.path()), (Attributes{{"bound", D | S},
                                                     {"bound_file", S},
                                                     {"file", 0},
                                                     {"target", D},
                                                     {"tmpfs", D | S}}));
}

TEST(EntryAttributesAsRoot, ReadOnlyMountMakesEveryEntryReadOnly) {
    require_root();
    if (testing::Test::IsSkipped()) return;
    if (!enter_private_mounts()) GTEST_SKIP() << "cannot mount here";
    ScopedTempDir tmp;
    ASSERT_EQ(mkdir((tmp / "ro").c_str(), 0755), 0);
    ScopedMount tmpfs("tmpfs", tmp / "ro", "tmpfs", 0);
    if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs";
    write_file(tmp / "ro/file", "", 0644);
    ASSERT_EQ(mkdir((tmp / "ro/dir").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tmp / "ro/mnt").c_str(), 0755), 0);
    ASSERT_EQ(mount(nullptr, (tmp / "ro").c_str(), nullptr,
                    MS_REMOUNT | MS_RDONLY, nullptr),
              0);
    // A mount point is another file system's: not read-only by this one.
    ScopedMount inner("tmpfs", tmp / "ro/mnt", "tmpfs", 0);
    ASSERT_TRUE(inner.mounted());
    EXPECT_EQ(attributes_in(tmp / "ro"),
              (Attributes{{"dir", D | R}, {"file", R}, {"mnt", D | S}}));
}

// Sets inode flags and takes them off again, so that cleanup can remove
// the file.
class ScopedInodeFlags {
  public:
    ScopedInodeFlags(const std::string &path, int flags)
        : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        // The call sets the flag word as a whole instead of adding to it, which is why the
        // destructor passes zero to take the flag off.
        set_ = fd_ >= 0 && ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
    // The flag goes before the descriptor is closed. While it is set, even root cannot remove the
    // entry.
    ~ScopedInodeFlags() {
        int none = 0;
        if (set_) ioctl(fd_, FS_IOC_SETFLAGS, &none);
        if (fd_ >= 0) close(fd_);
    }
    ScopedInodeFlags(const ScopedInodeFlags &) = delete;
    ScopedInodeFlags &operator=(const ScopedInodeFlags &) = delete;
    bool set() const { return set_; }

  private:
    int fd_;
    bool set_ = false;
};

TEST(EntryAttributesAsRoot, ImmutableAndAppendOnlyAreReadOnly) {
    require_root();
    if (testing::Test::IsSkipped()) return;
    ScopedTempDir tmp;
    write_file(tmp / "immutable", "");
    write_file(tmp / "append_only", "");
    write_file(tmp / "plain", "");
    ASSERT_EQ(mkdir((tmp / "immutable_dir").c_str(), 0755), 0);
    // The first flag finds out whether the file system supports them at all. Once it has been set,
    // a failure of the other two is an error and no reason to skip.
    ScopedInodeFlags immutable(tmp / "immutable", FS_IMMUTABLE_FL);
    if (!immutable.set()) GTEST_SKIP() << "no inode flags on this file system";
    ScopedInodeFlags append(tmp / "append_only", FS_APPEND_FL);
    ScopedInodeFlags immutable_dir(tmp / "immutable_dir", FS_IMMUTABLE_FL);
    ASSERT_TRUE(append.set());
    ASSERT_TRUE(immutable_dir.set());
    EXPECT_EQ(attributes_in(tmp.path()), (Attributes{{"append_only", R},
                                                     {"immutable", R},
                                                     {"immutable_dir", D | R},
                                                     {"plain", 0}}));
}

// ------------------------------------------- the mark of XFS's defrag

constexpr ULONG N = FILE_NODEFRAG;

void add_xflags(const std::string &path, unsigned xflags) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    struct fsxattr x {};
    ASSERT_EQ(ioctl(fd, FS_IOC_FSGETXATTR, &x), 0);
    x.fsx_xflags |= xflags;
    EXPECT_EQ(ioctl(fd, FS_IOC_FSSETXATTR, &x), 0) << path;
    close(fd);
}

// Makes file_getattr fail with ENOSYS for the rest of the process, as on
// kernels older than 6.17, which have no such call.
bool refuse_file_getattr() {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 468, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program {};
    program.len = sizeof filter / sizeof filter[0];
    program.filter = filter;
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The mark reaches a plain file that has it, and every plain file of a
// directory that has it, old or new, but no directory (the descent enters
// only what is exactly a directory) and nothing below a subdirectory that
// lacks it. Found by name, and by opening each file where the kernel
// cannot ask by name.
TEST(EntryAttributesOnXfs, TheMarkNotToDefragmentReachesTheFilesItCovers) {
    ScopedMounts mounts;
    const std::string root =
        mounts.on_loop("xfs", "xfs", 300 << 20, {"mkfs.xfs", "-q", "-f"});
    if (root.empty()) GTEST_SKIP() << mounts.why_not();
    const std::string top = root + "/top";
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    write_file(top + "/plain", "");
    write_file(top + "/marked", "");
    add_xflags(top + "/marked", FS_XFLAG_NODEFRAG);
    write_file(top + "/readonly_marked", "", 0444);
    add_xflags(top + "/readonly_marked", FS_XFLAG_NODEFRAG);
    ASSERT_EQ(symlink("marked", (top + "/link_to_marked").c_str()), 0);
    const std::string dir = top + "/marked_dir";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    write_file(dir + "/old", "");
    ASSERT_EQ(mkdir((dir + "/sub_old").c_str(), 0755), 0);
    write_file(dir + "/sub_old/inner", "");
    add_xflags(dir, FS_XFLAG_NODEFRAG);
    write_file(dir + "/new", "");
    ASSERT_EQ(mkdir((dir + "/sub_new").c_str(), 0755), 0);
    write_file(dir + "/sub_new/inner", "");
    if (::testing::Test::HasFailure()) return;

    const std::map<std::string, Attributes> expected = {
        {top,
         {{"plain", 0},
          {"marked", N},
          {"readonly_marked", R | N},
          {"link_to_marked", S},
          {"marked_dir", D}}},
        {dir, {{"old", N}, {"new", N}, {"sub_old", D}, {"sub_new", D}}},
        {dir + "/sub_old", {{"inner", 0}}},
        {dir + "/sub_new", {{"inner", N}}},
    };
    for (const auto &[path, attributes] : expected) {
        SCOPED_TRACE(path);
        EXPECT_EQ(attributes_in(path), attributes);
    }
    const ChildOutcome o = run_without_terminal([&] {
        CHILD_CHECK(refuse_file_getattr());
        for (const auto &[path, attributes] : expected)
            CHILD_CHECK(attributes_in(path) == attributes);
    });
    EXPECT_EQ("", o.failures) << "without file_getattr";
    EXPECT_EQ("exited 0", describe_status(o.status));
}

}  // namespace
