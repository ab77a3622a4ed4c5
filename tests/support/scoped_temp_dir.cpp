/*
 * Makes and removes a test's directory and supplies the file helpers that work inside it. The
 * constructor has mkdtemp pick an unused name, and the destructor hands that path to remove_tree,
 * which walks down by descriptor and empties each directory before removing it. Creating, reading
 * and writing report failure by throwing, while removal is best effort and stays silent, as it
 * runs from a destructor.
 */
#include "scoped_temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

ScopedTempDir::ScopedTempDir(const std::string &base) {
    std::string root = base;
    if (root.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        root = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }
    std::string tmpl = root + "/packwalk-test-XXXXXX";
    // mkdtemp overwrites the six X's in place, so it needs a writable, terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed below " + root);
    path_ = buf.data();
}

ScopedTempDir::~ScopedTempDir() { remove_tree(path_); }

void write_file(const std::string &path, const std::string &contents,
                unsigned mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                  static_cast<mode_t>(mode));
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    size_t done = 0;
    // write may take fewer bytes than offered, so the loop goes on from where it stopped.
    while (done < contents.size()) {
        ssize_t n = write(fd, contents.data() + done, contents.size() - done);
        if (n <= 0) {
            close(fd);
            throw std::runtime_error("cannot write " + path);
        }
        done += static_cast<size_t>(n);
    }
    // open applies the umask, and ignores the mode for a file that already exists; fchmod sets
    // exactly `mode` in both cases.
    fchmod(fd, static_cast<mode_t>(mode));
    if (close(fd) != 0) throw std::runtime_error("cannot close " + path);
}

std::string pattern_bytes(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    // The 1 is added in 64 bits, so seed 0 and the largest seed both give a nonzero state. The
    // xorshift steps below would turn a zero state into zeros for ever.
    std::uint64_t x = (std::uint64_t{seed} + 1) * 0x9E3779B97F4A7C15u;
    for (std::size_t i = 0; i < size; i += sizeof x) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The last word is cut to fit: a size of 20 copies 8, 8 and then 4 bytes.
        std::memcpy(&s[i], &x, std::min(sizeof x, size - i));
    }
    return s;
}

void write_pattern(const std::string &path, off_t size, unsigned seed) {
    write_file(path, pattern_bytes(static_cast<std::size_t>(size), seed));
}

std::string read_file(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            close(fd);
            throw std::runtime_error("cannot read " + path);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

namespace {
// Works by descriptor, not by path, so that trees deeper than PATH_MAX go
// too; a test may also leave directories without write or search bits.
void remove_at(int dirfd, const char *name) {
    struct stat st;
    // A name that is already gone is no error.
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        unlinkat(dirfd, name, 0);
        return;
    }
    // Best effort, as the unlinks are: where the bits cannot be given, what
    // cannot then be opened or removed below stays.
    if (fchmodat(dirfd, name, (st.st_mode & 07777) | 0700, 0) != 0) {
        // Nothing to undo; the walk below finds out what it can reach.
    }
    int fd =
        openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        DIR *d = fdopendir(fd);
        if (d != nullptr) {
            // The names are gathered first, since removing entries during readdir could make it
            // miss some.
            std::vector<std::string> names;
            while (struct dirent *e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") names.push_back(n);
            }
            for (const auto &n : names) remove_at(::dirfd(d), n.c_str());
            // closedir also closes `fd`, which the stream took over; only when fdopendir fails is
            // it closed by hand.
            closedir(d);
        } else {
            close(fd);
        }
    }
    unlinkat(dirfd, name, AT_REMOVEDIR);
}
}  // namespace

void remove_tree(const std::string &path) {
    if (path.empty()) return;
    struct rlimit rl;
    // remove_at keeps a descriptor open at each level, so a deep tree needs the soft limit raised
    // to the hard one. It stays raised for the process.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    remove_at(AT_FDCWD, path.c_str());
}
