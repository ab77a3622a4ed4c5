// The helper of bench/layout.sh: breaks free space into holes, counts the
// runs that files lie in, and rewrites a directory's files by one way of
// asking the file system for space, so that the ways can be set side by
// side on identical images.
//
//   layout holes DIR BYTES      fill the free space with files in DIR, then
//                               free every other one: holes of BYTES
//   layout count FILE...        "RUNS BYTES PATH" a line, then
//                               "total RUNS FILES"
//   layout rewrite WAY DIR      each plain file of DIR copied by WAY, flushed,
//                               and swapped in unless it lies in more runs;
//                               prints "better N same N worse N"
//
// WAY is one of
//   fallocate        one fallocate of the whole size, then the data
//   write            the data alone: the file system allocates at the flush
//   tmpfile          as fallocate, in a file made without a name (O_TMPFILE)
//   tmpfile-write    as write, in a file made without a name
//   extsize          XFS: an extent size hint of the whole size, then the data
//   fallocate-keep   fallocate with FALLOC_FL_KEEP_SIZE, then the data
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disk_layout.h"

namespace {

constexpr std::size_t CHUNK = 1 << 20;
char buffer[CHUNK];

bool copy_into(int src, int dst) {
    for (off_t at = 0;;) {
        const ssize_t got = pread(src, buffer, CHUNK, at);
        if (got < 0) return false;
        if (got == 0) return true;
        if (pwrite(dst, buffer, static_cast<std::size_t>(got), at) != got)
            return false;
        at += got;
    }
}

// Asks for the space as `way` says, before the data.
bool ask_space(const std::string &way, int fd, off_t size) {
    if (size == 0) return true;
    if (way == "fallocate" || way == "tmpfile")
        return fallocate(fd, 0, 0, size) == 0;
    if (way == "fallocate-keep")
        return fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0;
    if (way == "extsize") {
        struct fsxattr x {};
        if (ioctl(fd, FS_IOC_FSGETXATTR, &x) != 0) return false;
        // XFS caps the hint at half an allocation group and wants it in
        // whole blocks; 1 GiB is far below every cap met here.
        const off_t block = 4096;
        const off_t hint = std::min<off_t>(size, off_t{1} << 30);
        x.fsx_xflags |= FS_XFLAG_EXTSIZE;
        x.fsx_extsize =
            static_cast<unsigned>((hint + block - 1) / block * block);
        return ioctl(fd, FS_IOC_FSSETXATTR, &x) == 0;
    }
    return way == "write" || way == "tmpfile-write";
}

const char TEMP[] = "~~~~~~~~.$$$";

// Returns 1 better, 0 same, -1 worse, -2 failed.
int rewrite(int dirfd, const std::string &dir, const std::string &name,
            const std::string &way) {
    const int src = openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (src < 0) return -2;
    struct stat st {};
    fstat(src, &st);
    const bool unnamed = way.rfind("tmpfile", 0) == 0;
    const int dst =
        unnamed
            ? openat(dirfd, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0644)
            : openat(dirfd, TEMP, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (dst < 0) {
        close(src);
        return -2;
    }
    bool ok = ask_space(way, dst, st.st_size) && copy_into(src, dst) &&
              ftruncate(dst, st.st_size) == 0 && fsync(dst) == 0;
    close(src);
    if (ok && unnamed) {
        char proc[64];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", dst);
        ok = linkat(AT_FDCWD, proc, dirfd, TEMP, AT_SYMLINK_FOLLOW) == 0;
    }
    close(dst);
    if (!ok) {
        unlinkat(dirfd, TEMP, 0);
        return -2;
    }
    const std::size_t before = disk_runs(dir + "/" + name).size();
    const std::size_t after = disk_runs(dir + "/" + TEMP).size();
    if (after > before) {
        unlinkat(dirfd, TEMP, 0);
        return -1;
    }
    if (renameat(dirfd, TEMP, dirfd, name.c_str()) != 0) return -2;
    return after < before ? 1 : 0;
}

std::vector<std::string> plain_files(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (const dirent *e = readdir(d)) {
        struct stat st {};
        const std::string path = dir + "/" + e->d_name;
        if (e->d_name[0] != '.' && lstat(path.c_str(), &st) == 0 &&
            S_ISREG(st.st_mode))
            out.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

int usage(const char *self) {
    std::fprintf(stderr,
                 "usage: %s holes DIR BYTES | count FILE... | rewrite WAY "
                 "DIR\n",
                 self);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) return usage(argv[0]);
    const std::string what = argv[1];
    try {
        if (what == "holes" && argc == 4) {
            break_free_space(argv[2], std::strtoll(argv[3], nullptr, 10));
            return 0;
        }
        if (what == "count") {
            unsigned long long total = 0;
            for (int i = 2; i < argc; ++i) {
                struct stat st {};
                if (stat(argv[i], &st) != 0) continue;
                const std::size_t runs = disk_runs(argv[i]).size();
                total += runs;
                std::printf("%zu %lld %s\n", runs,
                            static_cast<long long>(st.st_size), argv[i]);
            }
            std::printf("total %llu %d\n", total, argc - 2);
            return 0;
        }
        if (what == "rewrite" && argc == 4) {
            const std::string dir = argv[3];
            const int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
            if (dirfd < 0) return usage(argv[0]);
            int tally[4] = {};  // failed, worse, same, better
            for (const std::string &name : plain_files(dir))
                ++tally[rewrite(dirfd, dir, name, argv[2]) + 2];
            std::printf("better %d same %d worse %d failed %d\n", tally[3],
                        tally[2], tally[1], tally[0]);
            return tally[0] == 0 ? 0 : 1;
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    return usage(argv[0]);
}
