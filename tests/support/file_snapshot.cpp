#include "file_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

std::int64_t nanoseconds(const struct timespec &t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct timespec timespec_of(std::int64_t ns) {
    struct timespec t {};
    t.tv_sec = static_cast<time_t>(ns / 1000000000);
    t.tv_nsec = static_cast<long>(ns % 1000000000);
    return t;
}

// O_NOATIME is the owner's (or root's) privilege; others read plainly.
int open_for_snapshot(int dirfd, const std::string &name) {
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = openat(dirfd, name.c_str(), flags | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = openat(dirfd, name.c_str(), flags);
    if (fd < 0) throw std::runtime_error("cannot open " + name);
    return fd;
}

std::string read_all(int fd, const std::string &name) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) throw std::runtime_error("cannot read " + name);
        if (n == 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

std::map<std::string, std::string> read_xattrs(int fd) {
    std::map<std::string, std::string> out;
    ssize_t len = flistxattr(fd, nullptr, 0);
    if (len <= 0) return out;
    std::vector<char> names(static_cast<size_t>(len));
    len = flistxattr(fd, names.data(), names.size());
    for (ssize_t i = 0; i < len;) {
        std::string name(&names[static_cast<size_t>(i)]);
        i += static_cast<ssize_t>(name.size()) + 1;
        ssize_t vlen = fgetxattr(fd, name.c_str(), nullptr, 0);
        std::string value(vlen > 0 ? static_cast<size_t>(vlen) : 0, '\0');
        if (vlen > 0) fgetxattr(fd, name.c_str(), value.data(), value.size());
        out[name] = value;
    }
    return out;
}

}  // namespace

FileSnapshot snapshot_file_at(int dirfd, const std::string &name) {
    struct stat st;
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
        throw std::runtime_error("no plain file " + name);
    int fd = open_for_snapshot(dirfd, name);
    FileSnapshot s;
    // The times are those from before the read.
    fstat(fd, &st);
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.mode = st.st_mode;
    s.uid = st.st_uid;
    s.gid = st.st_gid;
    s.links = st.st_nlink;
    s.atime_ns = nanoseconds(st.st_atim);
    s.mtime_ns = nanoseconds(st.st_mtim);
    try {
        s.contents = read_all(fd, name);
        s.xattrs = read_xattrs(fd);
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
    return s;
}

std::string difference_beyond_inode(const FileSnapshot &before,
                                    const FileSnapshot &after) {
    std::ostringstream d;
    auto point = [&d](const char *what, auto was, auto is) {
        if (was != is) d << what << ": " << was << " -> " << is << "\n";
    };
    d << std::oct;
    point("mode", before.mode, after.mode);
    d << std::dec;
    point("uid", before.uid, after.uid);
    point("gid", before.gid, after.gid);
    point("links", before.links, after.links);
    point("atime_ns", before.atime_ns, after.atime_ns);
    point("mtime_ns", before.mtime_ns, after.mtime_ns);
    point("size", before.contents.size(), after.contents.size());
    if (before.contents != after.contents) d << "contents differ\n";
    for (const auto &[name, value] : before.xattrs) {
        auto it = after.xattrs.find(name);
        if (it == after.xattrs.end())
            d << "xattr " << name << " lost\n";
        else if (it->second != value)
            d << "xattr " << name << " changed\n";
    }
    for (const auto &[name, value] : after.xattrs)
        if (before.xattrs.count(name) == 0) d << "xattr " << name << " added\n";
    return d.str();
}

void set_times(const std::string &path, std::int64_t atime_ns,
               std::int64_t mtime_ns) {
    const struct timespec t[2] = {timespec_of(atime_ns), timespec_of(mtime_ns)};
    if (utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("cannot set the times of " + path);
}

bool set_user_xattr(const std::string &path, const std::string &name,
                    const std::string &value) {
    return lsetxattr(path.c_str(), ("user." + name).c_str(), value.data(),
                     value.size(), 0) == 0;
}
