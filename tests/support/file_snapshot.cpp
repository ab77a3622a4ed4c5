/*
 * Records a file's metadata and a digest of its contents, so that a test can compare the state
 * before a rewrite with the state after it. snapshot_file_at stats the name first and opens plain
 * files alone; their metadata is then taken from the open descriptor before the contents are read
 * through it. The helpers each fill a part of one FileSnapshot, and inode flags or attributes that
 * cannot be had stay zero or empty. difference_beyond_place turns two snapshots into text, and the
 * last functions give test files the times, ACLs and attributes to compare.
 */
#include "file_snapshot.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

std::int64_t nanoseconds(const struct timespec &t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The inverse of nanoseconds(): 1500000000 becomes 1 s and 500000000 ns.
struct timespec timespec_of(std::int64_t ns) {
    struct timespec t {};
    t.tv_sec = static_cast<time_t>(ns / 1000000000);
    t.tv_nsec = static_cast<long>(ns % 1000000000);
    return t;
}

// O_NOATIME is the owner's (or root's) privilege; others read plainly.
int open_for_snapshot(int dirfd, const std::string &name) {
    // O_NOFOLLOW makes the open fail if a symlink took the name after the stat, and O_NONBLOCK
    // keeps it from waiting for a writer if a FIFO did.
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = openat(dirfd, name.c_str(), flags | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = openat(dirfd, name.c_str(), flags);
    if (fd < 0) throw std::runtime_error("cannot open " + name);
    return fd;
}

// Fills `buf` as far as the file goes, so that the digest sees the same
// pieces however the reads come back.
std::size_t read_full(int fd, std::vector<unsigned char> &buf,
                      const std::string &name) {
    std::size_t got = 0;
    // One read may return less than was asked for, so it is repeated until the buffer is full or
    // the file ends. A count below the buffer's size thus means the end, which digest_contents
    // relies on to stop.
    while (got < buf.size()) {
        const ssize_t n = read(fd, buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("cannot read " + name);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// A plain digest, independent of the layer's own hash. Each step is a
// bijection of the state for a given word, so two contents that differ
// in one word never meet.
std::uint64_t digest_contents(int fd, const std::string &name) {
    // The factor must stay odd: multiplying by an odd number modulo 2^64 can be undone, by an even
    // one it cannot.
    constexpr std::uint64_t PRIME = 0x100000001B3ull;
    std::vector<unsigned char> buf(std::size_t{1} << 20);
    std::uint64_t h = 1469598103934665603ull;
    std::uint64_t total = 0;
    for (;;) {
        const std::size_t n = read_full(fd, buf, name);
        std::size_t i = 0;
        // The buffer's size is a multiple of 8, so single bytes are left over in the last piece
        // alone: 20 bytes of content give two words and then four bytes.
        for (; i + 8 <= n; i += 8) {
            std::uint64_t w = 0;
            std::memcpy(&w, &buf[i], sizeof w);
            h = (h ^ w) * PRIME;
            // Carries in a product move upwards only, so the high half is folded back into the low
            // one.
            h ^= h >> 32;
        }
        for (; i < n; ++i) h = (h ^ buf[i]) * PRIME;
        total += n;
        // A file of exactly 1 MiB fills the buffer once and takes a second pass, which reads 0
        // bytes and ends the loop.
        if (n < buf.size()) break;
    }
    return (h ^ total) * PRIME;
}

std::map<std::string, std::string> read_xattrs(int fd) {
    std::map<std::string, std::string> out;
    ssize_t len = flistxattr(fd, nullptr, 0);
    if (len <= 0) return out;
    std::vector<char> names(static_cast<size_t>(len));
    len = flistxattr(fd, names.data(), names.size());
    // The list holds names back to back, each ended by a NUL: for "user.a" and "user.bc" it is 15
    // bytes long and the second name starts at 7.
    for (ssize_t i = 0; i < len;) {
        std::string name(&names[static_cast<size_t>(i)]);
        i += static_cast<ssize_t>(name.size()) + 1;
        const ssize_t vlen = fgetxattr(fd, name.c_str(), nullptr, 0);
        // An empty value is kept as an empty string, so that its name still counts in a
        // comparison.
        std::string value(vlen > 0 ? static_cast<size_t>(vlen) : 0, '\0');
        if (vlen > 0) fgetxattr(fd, name.c_str(), value.data(), value.size());
        out[name] = value;
    }
    return out;
}

// Flags outside the mask, such as the one ext4 sets on files mapped by extents, are dropped: they
// tell how the file is stored. Where the ioctl fails the result is 0.
long user_flags(int fd) {
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return 0;
    return flags & (FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL | FS_NOCOW_FL |
                    FS_IMMUTABLE_FL | FS_APPEND_FL | FS_COMPR_FL |
                    FS_NOCOMP_FL | FS_DAX_FL | FS_PROJINHERIT_FL);
}

void take_fsxattr(int fd, FileSnapshot &s) {
    struct fsxattr x {};
    if (ioctl(fd, FS_IOC_FSGETXATTR, &x) != 0) return;
    // The attributes themselves are compared by name and value, so the bit that says there are
    // some is masked out.
    s.xflags = x.fsx_xflags & ~FS_XFLAG_HASATTR;
    s.extsize = x.fsx_extsize;
    s.cowextsize = x.fsx_cowextsize;
    s.projid = x.fsx_projid;
}

void take_stat(const struct stat &st, FileSnapshot &s) {
    s.exists = true;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.blocks = st.st_blocks;
    s.mode = st.st_mode;
    s.uid = st.st_uid;
    s.gid = st.st_gid;
    s.links = st.st_nlink;
    s.size = st.st_size;
    s.atime_ns = nanoseconds(st.st_atim);
    s.mtime_ns = nanoseconds(st.st_mtim);
}

// Low byte first whatever the host's byte order, as the ACL form wants it: 0x1234 is stored as 34
// 12.
void append_u16(std::string &s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8));
}
void append_u32(std::string &s, std::uint32_t v) {
    append_u16(s, static_cast<std::uint16_t>(v & 0xffff));
    append_u16(s, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace

FileSnapshot snapshot_file_at(int dirfd, const std::string &name) {
    FileSnapshot s;
    struct stat st {};
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return s;
        throw std::runtime_error("cannot stat " + name);
    }
    if (!S_ISREG(st.st_mode)) {
        take_stat(st, s);
        return s;
    }
    const int fd = open_for_snapshot(dirfd, name);
    try {
        // The times are those from before the read.
        if (fstat(fd, &st) != 0)
            throw std::runtime_error("cannot stat " + name);
        // Replaces what the stat by name gave, so that metadata and digest belong to the same open
        // file even if the name has changed hands since.
        take_stat(st, s);
        s.flags = user_flags(fd);
        take_fsxattr(fd, s);
        s.xattrs = read_xattrs(fd);
        s.digest = digest_contents(fd, name);
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
    return s;
}

std::string difference_beyond_place(const FileSnapshot &before,
                                    const FileSnapshot &after) {
    std::ostringstream d;
    // Prints in whatever number base the stream is set to at the time, so the calls below are
    // grouped by base.
    auto point = [&d](const char *what, auto was, auto is) {
        if (was != is) d << what << ": " << was << " -> " << is << "\n";
    };
    point("exists", before.exists, after.exists);
    // Octal shows a mode in its usual form: a plain file with rw-r--r-- reads 100644.
    d << std::oct;
    point("mode", before.mode, after.mode);
    point("flags", before.flags, after.flags);
    d << std::hex;
    point("xflags", before.xflags, after.xflags);
    d << std::dec;
    point("extsize", before.extsize, after.extsize);
    point("cowextsize", before.cowextsize, after.cowextsize);
    point("projid", before.projid, after.projid);
    point("uid", before.uid, after.uid);
    point("gid", before.gid, after.gid);
    point("links", before.links, after.links);
    point("atime_ns", before.atime_ns, after.atime_ns);
    point("mtime_ns", before.mtime_ns, after.mtime_ns);
    point("size", before.size, after.size);
    if (before.digest != after.digest) d << "contents differ\n";
    for (const auto &[name, value] : before.xattrs) {
        auto it = after.xattrs.find(name);
        if (it == after.xattrs.end())
            d << "xattr " << name << " lost\n";
        else if (it->second != value)
            d << "xattr " << name << " changed\n";
    }
    // The loop above goes through the old names and cannot see new ones, so these need a pass of
    // their own.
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

std::string acl_with_named_user() {
    std::string acl;
    // The header takes 4 bytes and each of the five entries 8, which makes 44 in all.
    append_u32(acl, 2);  // version
    // The kernel refuses an ACL whose entries are out of this order, or one that names a user but
    // has no mask. Entries that name nobody carry the id 0xffffffff.
    const struct {
        std::uint16_t tag, perm;
        std::uint32_t id;
    } entries[] = {{0x01, 6, 0xffffffff},
                   {0x02, 4, 65534},
                   {0x04, 4, 0xffffffff},
                   {0x10, 4, 0xffffffff},
                   {0x20, 0, 0xffffffff}};
    for (const auto &e : entries) {
        append_u16(acl, e.tag);
        append_u16(acl, e.perm);
        append_u32(acl, e.id);
    }
    return acl;
}

bool set_user_xattr(const std::string &path, const std::string &name,
                    const std::string &value) {
    // Flags of 0 create the attribute or replace its value. The length is passed along, so a value
    // may hold NUL bytes.
    return lsetxattr(path.c_str(), ("user." + name).c_str(), value.data(),
                     value.size(), 0) == 0;
}
