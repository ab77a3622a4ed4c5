/*
 * Turns a file's metadata, attributes and contents into a value that tests take before and after
 * an operation and then compare as text, where an empty string means agreement. Alongside this it
 * maps where a file has space, creates files with known contents and times, and runs child
 * processes that use a file. Failed system calls in the set-up are mostly thrown as
 * std::runtime_error, while the file layer's own results come back as APIRET codes and a child's
 * failure shows in its exit status or a missing ready byte.
 */
#include "file_state.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

// The cast comes before the multiplication so that the product is 64 bits wide: 1000000007 s and
// 123456789 ns give 1000000007123456789.
std::int64_t ns(const struct timespec &t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A plain digest, independent of the layer's own hash.
std::uint64_t digest_contents(int fd) {
    // The buffer size is a multiple of 8, so full reads are hashed in whole words and the byte
    // loop only handles the tail of a shorter one. A last read of 20 bytes gives two words and
    // four single bytes.
    std::vector<unsigned char> buf(1 << 20);
    std::uint64_t h = 1469598103934665603ull;
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0) throw std::runtime_error("read failed");
        if (n == 0) break;
        ssize_t i = 0;
        for (; i + 8 <= n; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, &buf[i], sizeof w);
            h = ((h ^ w) * 0x100000001B3ull) ^ (h >> 29);
        }
        for (; i < n; ++i) h = (h ^ buf[i]) * 1099511628211ull;
        total += static_cast<std::uint64_t>(n);
    }
    return h ^ total;
}

// The names arrive back to back, each ended by a zero byte: "user.a" and "user.bc" fill 15 bytes,
// and the index goes 0, 7, 15. No attributes and a failed listing both give an empty map.
std::map<std::string, std::string> read_xattrs(const std::string &path) {
    std::map<std::string, std::string> out;
    std::vector<char> names(65536);
    const ssize_t n = llistxattr(path.c_str(), names.data(), names.size());
    if (n <= 0) return out;
    for (ssize_t i = 0; i < n;) {
        const std::string name(&names[i]);
        std::vector<char> value(65536);
        const ssize_t v =
            lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        // The explicit length keeps values that contain zero bytes whole.
        if (v >= 0) out[name] = std::string(value.data(), v);
        i += static_cast<ssize_t>(name.size()) + 1;
    }
    return out;
}

// Appends one run to a map, merged with the one before when they meet.
struct RunList {
    std::ostringstream out;
    // Null until the first add; after that it names the run still held back in start and end. Only
    // the pointer is kept, so callers must pass strings that outlive the list, such as literals.
    const char *kind = nullptr;
    std::uint64_t start = 0, end = 0;

    // A run is written out only once the next one fails to extend it. Data 0 to 4096, data 4096 to
    // 8192 and unwritten 8192 to 12288 become "data 0+8192 unwritten 8192+4096".
    void add(const char *k, std::uint64_t from, std::uint64_t to) {
        if (kind != nullptr && std::strcmp(kind, k) == 0 && from == end) {
            end = to;
            return;
        }
        flush();
        kind = k;
        start = from;
        end = to;
    }
    // Call this once, after the last add: the pending run is not cleared, so a second call would
    // print it again.
    std::string done() {
        flush();
        return out.str();
    }

  private:
    void flush() {
        if (kind != nullptr)
            out << (out.tellp() > 0 ? " " : "") << kind << " " << start << "+"
                << end - start;
    }
};

// False when the file system has no FIEMAP.
bool fiemap_runs(int fd, RunList &runs) {
    constexpr unsigned COUNT = 64;
    // The extent array follows the header in the same block, so the space must cover both.
    std::vector<unsigned char> space(sizeof(fiemap) +
                                     COUNT * sizeof(fiemap_extent));
    auto *map = reinterpret_cast<fiemap *>(space.data());
    std::uint64_t from = 0;
    for (;;) {
        std::memset(map, 0, sizeof *map);
        map->fm_start = from;
        map->fm_length = FIEMAP_MAX_OFFSET - from;
        // Has dirty data written back first, so that blocks whose allocation was delayed show up
        // as real extents.
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = COUNT;
        if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
            if (errno == EOPNOTSUPP) return false;
            throw std::runtime_error("FIEMAP failed");
        }
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
            const fiemap_extent &e = map->fm_extents[i];
            runs.add((e.fe_flags & FIEMAP_EXTENT_UNWRITTEN) != 0 ? "unwritten"
                                                                 : "data",
                     e.fe_logical, e.fe_logical + e.fe_length);
            if ((e.fe_flags & FIEMAP_EXTENT_LAST) != 0) return true;
            // The next call resumes where this extent ends. A file with 100 extents takes two
            // calls, the first returning 64.
            from = e.fe_logical + e.fe_length;
        }
        // An empty file, or one with only a hole left, yields no extent that could carry the LAST
        // flag, so this ends the loop.
        if (map->fm_mapped_extents == 0) return true;
    }
}

}  // namespace

SpaceMap space_map(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    SpaceMap map;
    RunList runs;
    map.from_fiemap = fiemap_runs(fd, runs);
    if (!map.from_fiemap) {
        struct stat st {};
        if (fstat(fd, &st) != 0) throw std::runtime_error("fstat failed");
        for (off_t pos = 0; pos < st.st_size;) {
            const off_t data = lseek(fd, pos, SEEK_DATA);
            if (data < 0) break;  // ENXIO: no more data
            // The end of the file counts as a hole, so data reaching it still gets an end. With
            // data at 0 to 4096 and 8192 to 12288, the loop gives "data 0+4096 data 8192+4096".
            const off_t hole = lseek(fd, data, SEEK_HOLE);
            if (hole <= data) throw std::runtime_error("SEEK_HOLE failed");
            runs.add("data", static_cast<std::uint64_t>(data),
                     static_cast<std::uint64_t>(hole));
            pos = hole;
        }
    }
    close(fd);
    map.ranges = runs.done();
    return map;
}

void drop_cached_pages(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    // The sync must come first because the advice does not discard dirty pages. Offset 0 with
    // length 0 means the whole file.
    const bool ok =
        fdatasync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    close(fd);
    if (!ok) throw std::runtime_error("cannot drop the pages of " + path);
}

FileState capture(const std::string &path) {
    FileState s;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.size = st.st_size;
    s.blocks = st.st_blocks;
    s.ino = st.st_ino;
    s.uid = st.st_uid;
    s.gid = st.st_gid;
    s.mode = st.st_mode;
    s.atime_ns = ns(st.st_atim);
    s.mtime_ns = ns(st.st_mtim);
    // Other types stop here with content 0 and no attributes; opening a FIFO, for one, could
    // block.
    if (!S_ISREG(st.st_mode)) return s;
    s.xattrs = read_xattrs(path);
    // O_NOATIME keeps the digest's own reading from moving the atime that a later capture
    // compares. Linux grants it only to the file's owner or a privileged process; otherwise the
    // open fails and this throws.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOATIME);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    int flags = 0;
    // Where the file system has no such flags, the field stays 0. The mask drops flags a file
    // system sets by itself, which may differ between a file and its copy.
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0)
        s.flags = flags & (FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL |
                           FS_NOCOW_FL | FS_IMMUTABLE_FL | FS_APPEND_FL);
    s.content = digest_contents(fd);
    close(fd);
    return s;
}

std::string differences(const FileState &a, const FileState &b) {
    std::ostringstream out;
    auto field = [&](const char *name, auto x, auto y) {
        if (x != y) out << name << ": " << x << " vs " << y << "; ";
    };
    field("exists", a.exists, b.exists);
    field("content", a.content, b.content);
    field("size", a.size, b.size);
    field("uid", a.uid, b.uid);
    field("gid", a.gid, b.gid);
    field("mode", a.mode, b.mode);
    field("flags", a.flags, b.flags);
    field("atime", a.atime_ns, b.atime_ns);
    field("mtime", a.mtime_ns, b.mtime_ns);
    // Only the value sizes are printed, so two values of equal length look alike in the text, but
    // the result is still not empty.
    if (a.xattrs != b.xattrs) {
        out << "xattrs:";
        for (const auto &[k, v] : a.xattrs) out << " " << k << "=" << v.size();
        out << " vs";
        for (const auto &[k, v] : b.xattrs) out << " " << k << "=" << v.size();
    }
    return out.str();
}

APIRET rewrite_like_the_tool(const std::string &dir, const std::string &path) {
    const std::string temp = dir + "/" + TEMP_NAME_FOR_TESTS;
    APIRET rc = DosCopy(path.c_str(), temp.c_str(), 0);
    if (rc != NO_ERROR) return rc;
    // DosMove refuses an existing target, so the original has to go before the rename, and only
    // after the copy has succeeded. A failed move is not followed by a clean-up, since the data is
    // then under the temporary name.
    rc = DosDelete(path.c_str());
    if (rc != NO_ERROR) {
        DosDelete(temp.c_str());
        return rc;
    }
    return DosMove(temp.c_str(), path.c_str());
}

void set_odd_times(const std::string &path) {
    const struct timespec t[2] = {{1000000007, 123456789},
                                  {1500000011, 987654321}};
    if (utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("utimensat failed on " + path);
}

void write_pattern(const std::string &path, off_t size, unsigned seed) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    std::vector<std::uint32_t> buf(1 << 18);
    std::uint32_t x = seed * 2654435761u + 1;
    for (off_t done = 0; done < size;) {
        // x carries over from one buffer to the next, so the chunks differ. The generator has full
        // period, so no 32-bit word recurs within 16 GiB.
        for (auto &w : buf) w = x = x * 1664525u + 1013904223u;
        const std::size_t bytes = buf.size() * sizeof buf[0];
        const std::size_t n = size - done < static_cast<off_t>(bytes)
                                  ? static_cast<std::size_t>(size - done)
                                  : bytes;
        if (write(fd, buf.data(), n) != static_cast<ssize_t>(n))
            throw std::runtime_error("cannot write " + path);
        done += static_cast<off_t>(n);
    }
    close(fd);
}

HeldOpen::HeldOpen(const std::string &path, char how) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
        close(ready[0]);
        // If the child kept this write end, its read below would never see end of file and the
        // destructor would wait forever.
        close(release[1]);
        const int fd = open(path.c_str(), how == 'w'   ? O_WRONLY
                                          : how == 'm' ? O_RDWR
                                                       : O_RDONLY);
        // Leaving without the ready byte is how the child reports failure. _exit skips the exit
        // handlers and stdio buffers inherited from the parent.
        if (fd < 0) _exit(1);
        if (how == 'm') {
            void *map =
                mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (map == MAP_FAILED) _exit(1);
            close(fd);
        }
        struct flock shared {};
        shared.l_type = F_RDLCK;
        shared.l_whence = SEEK_SET;
        if (how == 'f' && flock(fd, LOCK_SH) != 0) _exit(1);
        if (how == 'F' && flock(fd, LOCK_EX) != 0) _exit(1);
        // POSIX locks belong to a process and are not inherited over fork, so the child itself
        // must take it. Start and length are 0, which covers the whole file.
        if (how == 'p' && fcntl(fd, F_SETLK, &shared) != 0) _exit(1);
        if (how == 'o' && fcntl(fd, F_OFD_SETLK, &shared) != 0) _exit(1);
        char c = 'y';
        if (write(ready[1], &c, 1) != 1) _exit(1);
        while (read(release[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    // Must precede the read: with this end still open here, a child that died early would leave
    // the parent blocked instead of giving end of file.
    close(ready[1]);
    close(release[0]);
    release_fd_ = release[1];
    char c = 0;
    ready_ = read(ready[0], &c, 1) == 1;
    close(ready[0]);
}

HeldOpen::~HeldOpen() {
    // Closing the pipe ends the child's read loop, so it must come before the wait. Once the wait
    // returns, the child's descriptors, locks and mapping are gone.
    close(release_fd_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

pid_t start_appender(const std::string &path, const std::string &text) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
        if (fd < 0) _exit(1);
        const bool ok = write(fd, text.data(), text.size()) ==
                        static_cast<ssize_t>(text.size());
        _exit(close(fd) == 0 && ok ? 0 : 1);
    }
    return pid;
}

bool child_succeeded(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    // A child killed by a signal counts as failed, because its exit status is only meaningful
    // after a normal exit.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
