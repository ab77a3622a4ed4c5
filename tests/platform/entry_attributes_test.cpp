// The attribute word that a search reports for each kind of entry, and
// which entries each search attribute lets through.
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform.h"
#include "scoped_temp_dir.h"
#include "search_listing.h"

namespace {

constexpr ULONG D = FILE_DIRECTORY;
constexpr ULONG R = FILE_READONLY;
constexpr ULONG H = FILE_HIDDEN;
constexpr ULONG S = FILE_SYSTEM;
constexpr ULONG EVERY_KIND = FILE_DIRECTORY | FILE_HIDDEN | FILE_SYSTEM;

using Attributes = std::map<std::string, ULONG>;

// Every entry but "." and "..", which depend on where the test runs.
Attributes attributes_in(const std::string &directory) {
    Attributes out;
    for (const listed_entry &e : list_search(directory + "/*.*", EVERY_KIND))
        if (e.name != "." && e.name != "..") out[e.name] = e.attributes;
    return out;
}

void make_socket(const std::string &path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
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
        write_file(tmp / "plain", "12345");
        write_file(tmp / ".dotfile", "");
        ASSERT_EQ(symlink("plain", (tmp / "link_to_file").c_str()), 0);
        ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0755), 0);
        ASSERT_EQ(symlink("dir", (tmp / "link_to_dir").c_str()), 0);
        ASSERT_EQ(symlink("missing", (tmp / "dangling").c_str()), 0);
        ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0644), 0);
        make_socket(tmp / "socket");
        write_file(tmp / "linked", "");
        ASSERT_EQ(link((tmp / "linked").c_str(), (tmp / "linked2").c_str()), 0);
        // Root may write it anyway; the owner's bit still counts.
        write_file(tmp / "readonly", "", 0444);
        write_file(tmp / "readonly_hidden_linked", "", 0444);
        ASSERT_EQ(link((tmp / "readonly_hidden_linked").c_str(),
                       (tmp / ".readonly_hidden_linked").c_str()),
                  0);
        ASSERT_EQ(mkdir((tmp / "readonly_dir").c_str(), 0555), 0);
        ASSERT_EQ(mkdir((tmp / ".dotdir").c_str(), 0755), 0);
    }

    ScopedTempDir tmp;
    const Attributes expected = {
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
    EXPECT_EQ(attributes_in(tmp.path()), expected);
}

TEST_F(EntryKinds, SearchAttributeChoosesWhatIsHandedOut) {
    for (const ULONG attribute : {FILE_NORMAL, FILE_DIRECTORY}) {
        SCOPED_TRACE(attribute);
        std::vector<std::string> wanted;
        for (const auto &[name, bits] : expected)
            if ((bits & ~attribute & EVERY_KIND) == 0) wanted.push_back(name);
        std::vector<std::string> got;
        for (const std::string &name : listed_names(tmp / "*.*", attribute))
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
    Attributes unhidden = expected;
    for (auto &[name, bits] : unhidden)
        if (name[0] == '.') bits &= ~H;
    EXPECT_EQ(attributes_in(tmp.path()), unhidden);
    std::vector<std::string> files;
    for (const std::string &name : listed_names(tmp / "*.*", FILE_NORMAL))
        files.push_back(name);
    EXPECT_EQ(files,
              (std::vector<std::string>{".dotfile", "plain", "readonly"}));
    const std::vector<std::string> dots = listed_names(tmp / "*.*", D);
    ASSERT_GE(dots.size(), 3u);
    EXPECT_EQ(dots[0], ".");
    EXPECT_EQ(dots[1], "..");
    EXPECT_EQ(dots[2], ".dotdir");
}

TEST_F(EntryKinds, SizeIsTheEntrysOwnNotWhatALinkPointsTo) {
    std::map<std::string, std::uint64_t> sizes;
    for (const listed_entry &e : list_search(tmp / "*.*", EVERY_KIND))
        sizes[e.name] = e.size;
    EXPECT_EQ(sizes["plain"], 5u);
    EXPECT_EQ(sizes["link_to_file"], 5u);  // "plain"
    EXPECT_EQ(sizes["dangling"], 7u);      // "missing"
}

// --------------------------------------------------------- root only

void require_root() {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
}

// Mounts made here vanish with the test process, even if it dies.
bool enter_private_mounts() {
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
        if (mounted_) umount2(target_.c_str(), MNT_DETACH);
    }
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
        set_ = fd_ >= 0 && ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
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

}  // namespace
