// Counts the extents of every plain file below a directory with FIEMAP,
// and prints one line per file, "EXTENTS SHARED BYTES PATH" (PATH relative
// to the directory, lines in the order of the walk), then "total EXTENTS
// FILES SHARED_FILES BYTES".
//
// An extent here is a run of the file's data that is contiguous on the
// device: extents that the file system reports apart but that follow each
// other both in the file and on the device are counted as one (ext4 splits
// at 128 MiB, btrfs at its own extent size, and neither split costs a
// seek), and only what lies below the file's size counts (a preallocation
// past its end holds no data). SHARED is how many of them hold data that
// another file or snapshot shares (FIEMAP_EXTENT_SHARED).
//
//   extents DIR
#include <fcntl.h>
#include <ftw.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned kBatch = 512;

alignas(fiemap) unsigned char g_buffer[sizeof(fiemap) +
                                       kBatch * sizeof(fiemap_extent)];

size_t g_root_length = 0;
long g_total = 0;
long g_files = 0;
long g_shared_files = 0;
unsigned long long g_bytes = 0;
bool g_failed = false;

struct Count {
    long extents;
    long shared;
};

// Counts the extents of `fd` below `size`; false when FIEMAP fails.
bool count_extents(int fd, unsigned long long size, Count *count) {
    *count = {0, 0};
    unsigned long long start = 0;
    unsigned long long end_logical = 0;
    unsigned long long end_physical = 0;
    auto *map = reinterpret_cast<fiemap *>(g_buffer);
    while (start < size) {
        std::memset(g_buffer, 0, sizeof g_buffer);
        map->fm_start = start;
        map->fm_length = size - start;
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = kBatch;
        if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) return false;
        const unsigned n = map->fm_mapped_extents;
        if (n == 0) break;
        for (unsigned i = 0; i < n; ++i) {
            const fiemap_extent &e = map->fm_extents[i];
            if (e.fe_logical >= size) return true;
            const bool follows = count->extents > 0 &&
                                 e.fe_logical == end_logical &&
                                 e.fe_physical == end_physical;
            if (!follows) {
                ++count->extents;
                if (e.fe_flags & FIEMAP_EXTENT_SHARED) ++count->shared;
            }
            end_logical = e.fe_logical + e.fe_length;
            end_physical = e.fe_physical + e.fe_length;
        }
        const fiemap_extent &last = map->fm_extents[n - 1];
        if (last.fe_flags & FIEMAP_EXTENT_LAST) break;
        start = last.fe_logical + last.fe_length;
    }
    return true;
}

int visit(const char *path, const struct stat *st, int type, FTW *) {
    if (type != FTW_F || !S_ISREG(st->st_mode)) return 0;
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    Count count{};
    const auto size = static_cast<unsigned long long>(st->st_size);
    if (fd < 0 || !count_extents(fd, size, &count)) {
        std::perror(path);
        g_failed = true;
    }
    if (fd >= 0) close(fd);
    std::printf("%ld %ld %llu %s\n", count.extents, count.shared, size,
                path + g_root_length);
    g_total += count.extents;
    g_files += 1;
    g_shared_files += count.shared > 0;
    g_bytes += size;
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    g_root_length = std::strlen(argv[1]);
    while (g_root_length > 1 && argv[1][g_root_length - 1] == '/')
        argv[1][--g_root_length] = '\0';
    ++g_root_length;
    if (nftw(argv[1], visit, 64, FTW_PHYS | FTW_MOUNT) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    std::printf("total %ld %ld %ld %llu\n", g_total, g_files, g_shared_files,
                g_bytes);
    return g_failed ? 1 : 0;
}
