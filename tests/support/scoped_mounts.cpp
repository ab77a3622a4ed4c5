/*
 * Makes file systems in image files, mounts them through loop devices or fuse2fs, and takes
 * everything down again in reverse. Each step that needs undoing pushes a function onto undo_ once
 * it has succeeded, and the destructor runs these from the last to the first. What the host cannot
 * offer, such as root, a tool or a kernel driver, gives "" or false with the reason in why_not_,
 * while most other failures throw. remount changes the LoopMount that the undo function also
 * holds, so the detaching at the end finds the current device.
 */
#include "scoped_mounts.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "run_program.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string describe(const RunResult &r) {
    return "exit " + std::to_string(r.exit_code()) + ", signal " +
           std::to_string(r.signal()) + ", stdout: " + r.out +
           ", stderr: " + r.err;
}

// The type ends its line, after a tab. Asking for that tab keeps "tmpfs" from matching the line of
// "devtmpfs". A type whose module is not loaded yet is not listed.
bool kernel_lists(const std::string &type) {
    std::ifstream in("/proc/filesystems");
    for (std::string line; std::getline(in, line);)
        if (line.size() >= type.size() &&
            line.compare(line.size() - type.size(), type.size(), type) == 0 &&
            (line.size() == type.size() ||
             line[line.size() - type.size() - 1] == '\t'))
            return true;
    return false;
}

// Whether something is mounted at `path` (which has no characters that
// mountinfo escapes), asking nothing of that file system itself: a FUSE
// daemon that is still starting would hold up a stat.
bool mounted_at(const std::string &path) {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        // The mount point is the fifth field of a line; the rest is not looked at.
        if (fields >> id >> parent >> device >> root >> point && point == path)
            return true;
    }
    return false;
}

// Waits, at most `limit`, for `done`; returns whether it came.
bool wait_until(const std::function<bool()> &done, Clock::duration limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
        // Tested before the time is, so even a limit of zero gets one try, and the last sleep is
        // followed by one more.
        if (done()) return true;
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void unmount(const std::string &at) {
    // A busy mount goes lazily rather than not at all.
    if (umount2(at.c_str(), 0) != 0) umount2(at.c_str(), MNT_DETACH);
}

}  // namespace

std::string find_tool(const std::string &name) {
    std::string dirs = "/usr/sbin:/sbin:/usr/bin:/bin";
    // The system directories follow PATH because an ordinary PATH may lack the sbin ones, where
    // mkfs and losetup often are.
    if (const char *path = std::getenv("PATH"))
        dirs = std::string(path) + ":" + dirs;
    std::istringstream in(dirs);
    for (std::string dir; std::getline(in, dir, ':');) {
        std::string candidate = dir + "/" + name;
        // An empty part of PATH would mean the current directory; it is skipped.
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// Images go to memory where /dev/shm can be written. image_dir_ is taken from images_, so the
// class must declare it after images_.
ScopedMounts::ScopedMounts()
    : images_(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : ""),
      image_dir_(images_.path()) {}

ScopedMounts::~ScopedMounts() {
    // Last made, first undone: a file system is unmounted before its loop device is detached, and
    // before its fuse2fs is waited for.
    while (!undo_.empty()) {
        undo_.back()();
        undo_.pop_back();
    }
}

bool ScopedMounts::may_mount() {
    if (geteuid() == 0) return true;
    why_not_ = "making file systems needs root";
    return false;
}

std::string ScopedMounts::new_dir(const std::string &name) {
    std::string dir = mounts_ / name;
    if (mkdir(dir.c_str(), 0755) != 0)
        throw std::runtime_error("cannot make " + dir);
    return dir;
}

std::string ScopedMounts::make_image(const std::string &name, off_t bytes,
                                     std::vector<std::string> mkfs) {
    std::string image = image_dir_ + "/" + name + ".img";
    // O_EXCL makes a name good for one image per object; a second on_new("ext4", ...) would throw
    // here.
    int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // ftruncate gives the file its size without writing data, so a large image takes up only what
    // mkfs and the tests write.
    if (fd < 0 || ftruncate(fd, bytes) != 0 || close(fd) != 0)
        throw std::runtime_error("cannot make " + image);
    mkfs.push_back(image);
    RunResult r = run_program(mkfs);
    if (r.exit_code() != 0)
        throw std::runtime_error(mkfs[0] + " failed: " + describe(r));
    return image;
}

bool ScopedMounts::mount_at(const std::string &source,
                            const std::string &target, const char *type,
                            unsigned long flags, const std::string &options) {
    if (!may_mount()) return false;
    if (mount(source.c_str(), target.c_str(), type, flags,
              options.empty() ? nullptr : options.c_str()) != 0) {
        // Only an unknown file system type is a reason to skip; any other error means that the
        // test's own setup is wrong, and throws.
        if (errno == ENODEV) {
            why_not_ = std::string("the kernel has no ") + type;
            return false;
        }
        throw std::runtime_error("cannot mount " + std::string(type) + " at " +
                                 target + ": " + std::strerror(errno));
    }
    // `target` is captured by value, since the function runs long after this call has returned.
    undo_.push_back([target] { unmount(target); });
    return true;
}

std::string ScopedMounts::on_loop(const std::string &name, const char *type,
                                  off_t bytes, std::vector<std::string> mkfs,
                                  unsigned long flags,
                                  const std::string &fs_options) {
    // The checks all come before the first file is made, so a host that lacks something is left
    // untouched.
    if (!may_mount()) return "";
    const std::string tool = find_tool(mkfs[0]), losetup = find_tool("losetup");
    if (tool.empty()) {
        why_not_ = mkfs[0] + " is missing";
        return "";
    }
    if (losetup.empty() || access("/dev/loop-control", F_OK) != 0) {
        why_not_ = "no loop devices (losetup or /dev/loop-control missing)";
        return "";
    }
    mkfs[0] = tool;
    // Shared between loops_ and the undo function below, which reads the device only when it runs.
    auto loop = std::make_shared<LoopMount>();
    loop->image = make_image(name, bytes, mkfs);
    loop->device = attach(loop->image);
    if (loop->device.empty()) return "";
    // The device that the image is on at the end: a remount may change it.
    undo_.push_back([losetup, loop] {
        run_program({losetup, "--detach", loop->device});
    });
    loop->dir = new_dir(name);
    loop->type = type;
    loop->flags = flags;
    loop->options = fs_options;
    // The loop device is still detached at the end, but remount and image_of will not know this
    // directory.
    if (!mount_at(loop->device, loop->dir, type, flags, fs_options)) return "";
    loops_.push_back(loop);
    return loop->dir;
}

std::string ScopedMounts::on_new(const std::string &type, off_t bytes) {
    // Quiet, and over the sparse image's nothing.
    const std::string force = type == "ext4" ? "-F" : "-f";
    // For "ext4" this runs mkfs.ext4 -q -F on the image, for "xfs" mkfs.xfs -q -f; the type also
    // names the image and the directory.
    return on_loop(type, type.c_str(), bytes, {"mkfs." + type, "-q", force});
}

// A loop device for `image`, or "" with why_not().
std::string ScopedMounts::attach(const std::string &image) {
    RunResult r =
        run_program({find_tool("losetup"), "--find", "--show", image});
    if (r.exit_code() != 0 || r.out.empty()) {
        why_not_ = "no loop device to be had: " + describe(r);
        return "";
    }
    // losetup prints the device it chose on a line, so "/dev/loop3\n" becomes "/dev/loop3".
    return r.out.substr(0, r.out.find('\n'));
}

// `dir` must be spelled as on_loop returned it. The reference is not const although the method is:
// remount writes through it.
ScopedMounts::LoopMount &ScopedMounts::loop_at(const std::string &dir) const {
    for (const auto &loop : loops_)
        if (loop->dir == dir) return *loop;
    throw std::runtime_error("nothing was mounted from an image at " + dir);
}

std::string ScopedMounts::image_of(const std::string &dir) const {
    return loop_at(dir).image;
}

void ScopedMounts::remount(const std::string &dir, const std::string &image) {
    LoopMount &loop = loop_at(dir);
    // Not lazily, unlike at the end: a busy file system would live on unseen, still using the
    // device that is about to be detached or mounted again. undo_ needs no new entry, as its
    // unmount goes by directory.
    if (umount2(dir.c_str(), 0) != 0)
        throw std::runtime_error("cannot unmount " + dir + ": " +
                                 std::strerror(errno));
    // With no image given, the same device is mounted again.
    if (!image.empty()) {
        RunResult r =
            run_program({find_tool("losetup"), "--detach", loop.device});
        if (r.exit_code() != 0)
            throw std::runtime_error("cannot detach " + loop.device + ": " +
                                     describe(r));
        loop.device = attach(image);
        if (loop.device.empty()) throw std::runtime_error(why_not_);
        loop.image = image;
    }
    if (mount(loop.device.c_str(), dir.c_str(), loop.type.c_str(), loop.flags,
              loop.options.empty() ? nullptr : loop.options.c_str()) != 0)
        throw std::runtime_error("cannot mount " + loop.device + " at " + dir +
                                 " again: " + std::strerror(errno));
}

std::string ScopedMounts::on_fuse2fs(const std::string &name, off_t bytes,
                                     std::vector<std::string> mkfs) {
    if (!may_mount()) return "";
    const std::string fuse2fs = find_tool("fuse2fs"), tool = find_tool(mkfs[0]);
    if (fuse2fs.empty() || tool.empty()) {
        why_not_ = "fuse2fs or " + mkfs[0] + " is missing";
        return "";
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0 || !kernel_lists("fuse")) {
        why_not_ = "the kernel has no FUSE (/dev/fuse)";
        return "";
    }
    mkfs[0] = tool;
    const std::string image = make_image(name, bytes, mkfs);
    std::string dir = new_dir(name);
    const std::string log = images_ / name + ".log";
    // As mountinfo will show it; resolved now, before anything is mounted.
    char *real = realpath(dir.c_str(), nullptr);
    if (real == nullptr) throw std::runtime_error("cannot resolve " + dir);
    const std::string resolved = real;
    free(real);
    // In the foreground, so that its end can be awaited after the unmount.
    const pid_t pid = start_program_quietly(
        {"/bin/sh", "-c", "exec \"$0\" \"$1\" \"$2\" -f >\"$3\" 2>&1", fuse2fs,
         image, dir, log});
    // Set once the process is reaped, which can happen only once; the undo function must then
    // neither wait for the pid nor kill it. The shell execs fuse2fs, so `pid` is that of fuse2fs
    // itself.
    auto ended = std::make_shared<bool>(false);
    // Pushed before the unmount, so it runs after it: fuse2fs ends by itself once unmounted, and
    // has 10 s to write out its data before it is killed.
    undo_.push_back([pid, ended] {
        int status;
        auto reaped = [&] {
            return *ended || waitpid(pid, &status, WNOHANG) == pid;
        };
        if (!wait_until(reaped, std::chrono::seconds(10))) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    });
    auto mounted_or_ended = [&] {
        int status;
        // waitpid gives 0 while the process runs and its pid once it has ended.
        if (waitpid(pid, &status, WNOHANG) == pid) *ended = true;
        return *ended || mounted_at(resolved);
    };
    // The wait also succeeds when fuse2fs ended early, so `ended` must be asked as well.
    if (!wait_until(mounted_or_ended, std::chrono::seconds(10)) || *ended) {
        std::string said;
        // A log that cannot be read must not replace the error that is about to be thrown.
        try {
            said = read_file(log);
        } catch (const std::exception &) {
        }
        throw std::runtime_error(std::string("fuse2fs did not mount ") +
                                 (*ended ? "and ended" : "in 10 s") + ": " +
                                 said);
    }
    // Only now is there something to unmount; after a failure above, the undo function for the
    // process runs alone.
    undo_.push_back([dir] { unmount(dir); });
    return dir;
}
