// The least work a durable, verified rewrite can do, as a yardstick for
// packwalk: for every plain file below the given directory, copy it to a
// temporary name, flush the copy, drop its cached pages and read it back
// against the original, then swap it in and flush the directory. No
// metadata is carried, nothing is printed; the exit code says whether every
// file went through.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "texts.h"

namespace {

constexpr size_t kChunk = 1 << 20;
// The tool's own temporary name, so that the floor works on the same names.
constexpr const char *kTempName = TEMP_NAME;

char g_data[kChunk];
char g_back[kChunk];

bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool read_full(int fd, char *p, size_t n, off_t at, size_t *got) {
    *got = 0;
    while (*got < n) {
        const ssize_t r = pread(fd, p + *got, n - *got, at + *got);
        if (r < 0) return false;
        if (r == 0) break;
        *got += static_cast<size_t>(r);
    }
    return true;
}

bool copy_data(int src, int dst) {
    for (;;) {
        const ssize_t r = read(src, g_data, kChunk);
        if (r < 0) return false;
        if (r == 0) return true;
        if (!write_all(dst, g_data, static_cast<size_t>(r))) return false;
    }
}

bool same_data(int src, int dst) {
    for (off_t at = 0;; at += static_cast<off_t>(kChunk)) {
        size_t a = 0;
        size_t b = 0;
        if (!read_full(src, g_data, kChunk, at, &a)) return false;
        if (!read_full(dst, g_back, kChunk, at, &b)) return false;
        if (a != b || std::memcmp(g_data, g_back, a) != 0) return false;
        if (a < kChunk) return true;
    }
}

bool rewrite(int dirfd, const char *name) {
    const int src = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (src < 0) return false;
    const int dst =
        openat(dirfd, kTempName,
               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (dst < 0) {
        close(src);
        return false;
    }
    bool ok = copy_data(src, dst) && fdatasync(dst) == 0 &&
              posix_fadvise(dst, 0, 0, POSIX_FADV_DONTNEED) == 0 &&
              same_data(src, dst);
    close(src);
    ok = close(dst) == 0 && ok;
    if (!ok) {
        unlinkat(dirfd, kTempName, 0);
        return false;
    }
    return unlinkat(dirfd, name, 0) == 0 &&
           renameat2(dirfd, kTempName, dirfd, name, RENAME_NOREPLACE) == 0 &&
           fsync(dirfd) == 0;
}

// The directory is listed whole before anything changes in it, so that a
// renamed entry is never met a second time.
bool walk(int dirfd) {
    DIR *dir = fdopendir(dup(dirfd));
    if (dir == nullptr) return false;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    while (const dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        unsigned char type = e->d_type;
        struct stat st;
        if (type == DT_UNKNOWN &&
            fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            type = S_ISDIR(st.st_mode)   ? DT_DIR
                   : S_ISREG(st.st_mode) ? DT_REG
                                         : DT_UNKNOWN;
        }
        if (type == DT_DIR) dirs.emplace_back(e->d_name);
        if (type == DT_REG) files.emplace_back(e->d_name);
    }
    closedir(dir);
    std::sort(files.begin(), files.end());
    std::sort(dirs.begin(), dirs.end());
    for (const std::string &f : files) {
        if (!rewrite(dirfd, f.c_str())) {
            std::fprintf(stderr, "floor: cannot rewrite %s\n", f.c_str());
            return false;
        }
    }
    for (const std::string &d : dirs) {
        const int sub =
            openat(dirfd, d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (sub < 0) return false;
        const bool ok = walk(sub);
        close(sub);
        if (!ok) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const int top = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) {
        std::perror(argv[1]);
        return 2;
    }
    const bool ok = walk(top);
    close(top);
    return ok ? 0 : 1;
}
