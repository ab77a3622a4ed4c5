// Runs a tiny libfuse file system in a child process of another user and lends that user the
// machine settings it needs. mount() takes the settings lock, widens /dev/fuse and perhaps
// /etc/fuse.conf, then starts serve() in the child and waits until fs_init reports ready.
// stop_server() freezes the child and arms a thread that kills it after a limit. The destructor
// works from the flags mount() set, so it also undoes a mount() that threw half way, and lets the
// lock go last.
#define FUSE_USE_VERSION 31
#include "user_fuse.h"

#include <fcntl.h>
#include <fuse.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "scoped_mounts.h"
#include "scoped_temp_dir.h"

namespace {

const char DEV_FUSE[] = "/dev/fuse";
const char FUSE_CONF[] = "/etc/fuse.conf";
const char ALLOW_OTHER_LINE[] = "user_allow_other";
const char INSIDE[] = "inside\n";
constexpr int SERVER_READY_MS = 10000;
constexpr auto LOCK_WAIT = std::chrono::seconds(120);

// ------------------------------------------------------------ the server

// What the server serves: a directory with one file, or a file.
struct Served {
    // When true, "/" itself is the regular file and no other path exists.
    bool file_root = false;
    OtherUserLink *link = nullptr;
};

// Before fs_init this is the pointer given to fuse_new, afterwards whatever fs_init returned.
Served &served() {
    return *static_cast<Served *>(fuse_get_context()->private_data);
}

void fill_file(struct stat *st) {
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    st->st_size = sizeof INSIDE - 1;
}

int fs_getattr(const char *path, struct stat *st, fuse_file_info *) {
    std::memset(st, 0, sizeof *st);
    st->st_uid = getuid();
    st->st_gid = getgid();
    const bool root = std::strcmp(path, "/") == 0;
    // On a file mount "/" is the file and "/inside" gets ENOENT; on a directory mount "/" is the
    // directory and "/inside" the file.
    const bool file =
        served().file_root ? root : std::strcmp(path, "/inside") == 0;
    if (file) {
        fill_file(st);
    } else if (root) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else {
        return -ENOENT;
    }
    return 0;
}

int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t,
               fuse_file_info *, fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0 || served().file_root) return -ENOTDIR;
    // Offset 0 in each call makes libfuse take the listing as a whole, so the offset asked for can
    // be ignored.
    for (const char *name : {".", "..", "inside"})
        fill(buf, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int fs_open(const char *, fuse_file_info *) { return 0; }

int fs_read(const char *, char *buf, size_t size, off_t offset,
            fuse_file_info *) {
    const auto length = static_cast<off_t>(sizeof INSIDE - 1);
    // Reading at or past the end gives 0, end of file, and keeps the length below positive. Of the
    // 7 bytes, a read of 100 at offset 5 gets min(100, 2) = 2.
    if (offset >= length) return 0;
    const auto n = std::min(static_cast<off_t>(size), length - offset);
    std::memcpy(buf, INSIDE + offset, static_cast<size_t>(n));
    return static_cast<int>(n);
}

// The kernel's first request has been taken: the server answers from now
// on. Nothing is kept in the kernel's caches, so that every look that may
// ask the server does.
void *fs_init(fuse_conn_info *, fuse_config *config) {
    config->attr_timeout = 0;
    config->entry_timeout = 0;
    config->negative_timeout = 0;
    Served &s = served();
    s.link->ready();
    // libfuse puts this in place of private_data, so returning null here would break served() in
    // every later request.
    return &s;
}

int serve(const std::string &mount_point, bool file_root, bool others,
          OtherUserLink &link) {
    // Lives on this stack frame, which outlasts the loop whose callbacks use it.
    Served s{file_root, &link};
    fuse_operations ops{};
    ops.getattr = fs_getattr;
    ops.readdir = fs_readdir;
    ops.open = fs_open;
    ops.read = fs_read;
    ops.init = fs_init;
    std::vector<std::string> words = {"packwalk-test-fuse", "-o",
                                      "fsname=packwalk-test"};
    if (others) words.insert(words.end(), {"-o", "allow_other"});
    std::vector<char *> argv;
    argv.reserve(words.size());
    // These pointers go into the strings of words, so words must be complete by now: adding one
    // later could move them.
    for (std::string &w : words) argv.push_back(w.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    fuse *f = fuse_new(&args, &ops, sizeof ops, &s);
    if (f == nullptr) {
        link.note("fuse_new failed");
        return 1;
    }
    if (fuse_mount(f, mount_point.c_str()) != 0) {
        link.note("fuse_mount failed on " + mount_point);
        fuse_destroy(f);
        return 1;
    }
    // Until the test kills it.
    fuse_loop(f);
    fuse_unmount(f);
    fuse_destroy(f);
    return 0;
}

// ------------------------------------------------- the machine's settings

// Waits, at most LOCK_WAIT, for the lock that every test changing the
// settings of FUSE takes.
int take_settings_lock() {
    const char *path = access("/run/lock", W_OK) == 0
                           ? "/run/lock/packwalk-tests-fuse.lock"
                           : "/tmp/packwalk-tests-fuse.lock";
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error(std::string("cannot open ") + path);
    const auto until = std::chrono::steady_clock::now() + LOCK_WAIT;
    // flock has no time limit of its own, so it is tried without blocking every 20 ms until the
    // deadline.
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (std::chrono::steady_clock::now() >= until) {
            close(fd);
            throw std::runtime_error(std::string("cannot lock ") + path);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fd;
}

// Only a whole line counts: one commented out or with a trailing space does not.
bool allows_others(const std::string &conf) {
    std::istringstream in(conf);
    for (std::string line; std::getline(in, line);)
        if (line == ALLOW_OTHER_LINE) return true;
    return false;
}

// Rewritten in place, so that its owner and mode stay.
void write_conf(const std::string &text) {
    const int fd =
        open(FUSE_CONF, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot write /etc/fuse.conf");
    const ssize_t n = write(fd, text.data(), text.size());
    close(fd);
    // A short write counts as a failure too.
    if (n != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("cannot write /etc/fuse.conf");
}

bool is_mount_root(const std::string &path) {
    struct statx st {};
    // AT_STATX_DONT_SYNC takes what the kernel already knows, so the question need not go to a
    // FUSE server that may not answer.
    return statx(AT_FDCWD, path.c_str(),
                 AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, 0, &st) == 0 &&
           (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

}  // namespace

std::string UserFuse::unavailable() {
    if (geteuid() != 0)
        return "needs root, to let user " + std::to_string(OTHER_UID) +
               " mount FUSE";
    if (access(DEV_FUSE, F_OK) != 0)
        return "the kernel has no FUSE (/dev/fuse)";
    if (find_tool("fusermount3").empty()) return "fusermount3 is missing";
    return "";
}

void UserFuse::mount(const std::string &mount_point, Access access) {
    if (server_) throw std::runtime_error("one mount per UserFuse");
    lock_fd_ = take_settings_lock();
    struct stat dev {};
    if (stat(DEV_FUSE, &dev) != 0) throw std::runtime_error("no /dev/fuse");
    dev_fuse_mode_ = dev.st_mode & 07777;
    // A mode of 0660 becomes 0666; one that already lets everybody read and write is left alone
    // and needs no restoring.
    if ((dev_fuse_mode_ & 0666) != 0666) {
        if (chmod(DEV_FUSE, dev_fuse_mode_ | 0666) != 0)
            throw std::runtime_error("cannot open /dev/fuse to users");
        dev_fuse_changed_ = true;
    }
    const bool others = access == Access::others_too;
    if (others) {
        conf_existed_ = exists(FUSE_CONF);
        if (conf_existed_) conf_saved_ = read_file(FUSE_CONF);
        if (!allows_others(conf_saved_)) {
            // Set before the write, which truncates the file first: even a failed one must be
            // undone.
            conf_changed_ = true;
            // The leading newline keeps the added line apart from a last line that has no end.
            write_conf(conf_saved_ + "\n" + ALLOW_OTHER_LINE + "\n");
        }
    }
    struct stat point {};
    // Looked at before the mount covers it: afterwards root would be asking the mount itself,
    // which may refuse.
    if (stat(mount_point.c_str(), &point) != 0)
        throw std::runtime_error("no mount point " + mount_point);
    const bool file_root = S_ISREG(point.st_mode);
    mount_point_ = mount_point;
    server_ = std::make_unique<OtherUser>([=](OtherUserLink &link) {
        return serve(mount_point, file_root, others, link);
    });
    if (!server_->wait_ready(SERVER_READY_MS)) {
        server_->finish(0);
        throw std::runtime_error("the FUSE server did not start: " +
                                 server_->notes_text());
    }
}

void UserFuse::stop_server(int kill_after_ms) {
    // The order matters: the signal goes out only when there is a server and no watchdog runs yet.
    if (!server_ || watchdog_.joinable() || kill(server_->pid(), SIGSTOP) != 0)
        throw std::runtime_error("no FUSE server to stop");
    watchdog_ = std::thread([this, kill_after_ms] {
        std::unique_lock<std::mutex> lock(watch_mutex_);
        // False only when the time ran out with watch_over_ still unset; a destructor that comes
        // first ends the wait without this kill.
        if (!watch_ended_.wait_for(lock,
                                   std::chrono::milliseconds(kill_after_ms),
                                   [this] { return watch_over_; }))
            kill_server();
    });
}

// Stopped or not, a server killed ends its connection: whatever still
// waits for it is let go, and the mount can go. Reaped by its OtherUser.
void UserFuse::kill_server() { kill(server_->pid(), SIGKILL); }

UserFuse::~UserFuse() {
    // The watchdog uses server_, so it must be joined before server_ is reset.
    if (watchdog_.joinable()) {
        {
            const std::lock_guard<std::mutex> lock(watch_mutex_);
            watch_over_ = true;
        }
        watch_ended_.notify_all();
        watchdog_.join();
    }
    server_.reset();
    // Detached only if a mount is still there, so that a mount() that failed early unmounts
    // nothing.
    if (!mount_point_.empty() && is_mount_root(mount_point_))
        umount2(mount_point_.c_str(), MNT_DETACH);
    if (conf_changed_) {
        // A destructor must not throw, and the mode and the lock below still have to be put back.
        try {
            if (conf_existed_)
                write_conf(conf_saved_);
            else
                unlink(FUSE_CONF);
        } catch (const std::exception &) {
        }
    }
    if (dev_fuse_changed_) chmod(DEV_FUSE, dev_fuse_mode_);
    // Last, so that the next holder of the lock saves the restored settings as the machine's.
    if (lock_fd_ >= 0) close(lock_fd_);
}
