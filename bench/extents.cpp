// Counts the extents of files with FIEMAP, as the file system reports
// them, and prints one line per file ("EXTENTS BYTES PATH") followed by
// "total EXTENTS FILES IDEAL", where IDEAL is the least a file can have:
// one extent per 128 MiB, the longest extent ext4 keeps.
//
//   extents FILE...
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned kBatch = 256;
constexpr unsigned long long kLongestExtent = 128ull << 20;

// Returns the number of extents of `fd`, or -1 when FIEMAP fails.
long count_extents(int fd) {
    const size_t size = sizeof(fiemap) + kBatch * sizeof(fiemap_extent);
    auto *map = static_cast<fiemap *>(std::calloc(1, size));
    if (map == nullptr) return -1;
    long count = 0;
    unsigned long long start = 0;
    for (;;) {
        std::memset(map, 0, size);
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = kBatch;
        if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
            count = -1;
            break;
        }
        if (map->fm_mapped_extents == 0) break;
        count += map->fm_mapped_extents;
        const fiemap_extent &last = map->fm_extents[map->fm_mapped_extents - 1];
        if (last.fe_flags & FIEMAP_EXTENT_LAST) break;
        start = last.fe_logical + last.fe_length;
    }
    std::free(map);
    return count;
}

}  // namespace

int main(int argc, char **argv) {
    long total = 0;
    long ideal = 0;
    int files = 0;
    for (int i = 1; i < argc; ++i) {
        const int fd = open(argv[i], O_RDONLY | O_NOFOLLOW);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            std::perror(argv[i]);
            return 1;
        }
        const long n = count_extents(fd);
        close(fd);
        if (n < 0) {
            std::fprintf(stderr, "extents: FIEMAP fails on %s\n", argv[i]);
            return 1;
        }
        const auto bytes = static_cast<unsigned long long>(st.st_size);
        std::printf("%ld %llu %s\n", n, bytes, argv[i]);
        total += n;
        ideal +=
            static_cast<long>((bytes + kLongestExtent - 1) / kLongestExtent);
        ++files;
    }
    std::printf("total %ld %d %ld\n", total, files, ideal);
    return 0;
}
