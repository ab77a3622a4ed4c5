// Lays out the trees of the defragmentation benchmark (bench/defrag.sh)
// by what the file system is left to choose from, not by guessing where
// its allocator will put a file: a file written whole while the free space
// still lies in large runs comes out in one extent, and a file written
// while the only free space is a row of small holes comes out in pieces
// of that size, on ext4, XFS and btrfs alike.
//
//   tree files DIR SEED FIRST COUNT PER_DIR MIN_BYTES MAX_BYTES
//       writes files FIRST .. FIRST+COUNT-1 below DIR, PER_DIR to a
//       subdirectory (dNN/fNNNNN.dat), each whole and flushed before the
//       next; sizes are drawn evenly on a log scale between MIN_BYTES and
//       MAX_BYTES, contents from the seed and the file's number
//   tree fill DIR PIECE_BYTES
//       allocates files of PIECE_BYTES (pNNNNNN) below DIR until the file
//       system is full; prints how many
//   tree thin DIR
//       removes every other piece that fill made, so that the free space
//       is left in holes of one piece each between the pieces that stay
//   tree drop DIR
//       removes every piece
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t kChunk = 1 << 20;
char g_data[kChunk];

std::uint64_t splitmix(std::uint64_t *state) {
    std::uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::uint64_t size_of(std::uint64_t seed, unsigned long i, double min_bytes,
                      double max_bytes) {
    std::uint64_t state = seed * 1000003u + i;
    const double u = static_cast<double>(splitmix(&state) >> 11) /
                     static_cast<double>(1ull << 53);
    const double bytes = std::exp(
        std::log(min_bytes) + u * (std::log(max_bytes) - std::log(min_bytes)));
    return static_cast<std::uint64_t>(bytes);
}

bool write_file(const std::string &path, std::uint64_t seed, unsigned long i,
                std::uint64_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return false;
    std::uint64_t state = (seed << 32) ^ (i * 0x2545F4914F6CDD1Dull);
    bool ok = true;
    for (std::uint64_t left = size; ok && left > 0;) {
        const size_t n = left < kChunk ? left : kChunk;
        for (size_t at = 0; at < n; at += 8) {
            const std::uint64_t v = splitmix(&state);
            std::memcpy(g_data + at, &v, n - at < 8 ? n - at : 8);
        }
        ok = write(fd, g_data, n) == static_cast<ssize_t>(n);
        left -= n;
    }
    // Flushed one by one, so that each file is placed while the free space
    // is as the previous one left it, and in one allocation where it fits.
    ok = ok && fdatasync(fd) == 0;
    return close(fd) == 0 && ok;
}

int files(char **argv) {
    const std::string dir = argv[0];
    const std::uint64_t seed = std::strtoull(argv[1], nullptr, 10);
    const unsigned long first = std::strtoul(argv[2], nullptr, 10);
    const unsigned long count = std::strtoul(argv[3], nullptr, 10);
    const unsigned long per_dir = std::strtoul(argv[4], nullptr, 10);
    const double min_bytes = std::strtod(argv[5], nullptr);
    const double max_bytes = std::strtod(argv[6], nullptr);
    if (per_dir == 0 || min_bytes < 1 || max_bytes < min_bytes) return 2;
    for (unsigned long i = first; i < first + count; ++i) {
        char sub[32];
        std::snprintf(sub, sizeof sub, "/d%02lu", i / per_dir);
        const std::string parent = dir + sub;
        if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
            std::perror(parent.c_str());
            return 1;
        }
        char name[32];
        std::snprintf(name, sizeof name, "/f%05lu.dat", i);
        const std::string path = parent + name;
        if (!write_file(path, seed, i,
                        size_of(seed, i, min_bytes, max_bytes))) {
            std::perror(path.c_str());
            return 1;
        }
    }
    return 0;
}

std::string piece_path(const std::string &dir, unsigned long i) {
    char name[32];
    std::snprintf(name, sizeof name, "/p%06lu", i);
    return dir + name;
}

// Pieces are allocated, not written: the holes they leave are what
// matters, and an allocation without data is placed as a write would be
// but costs no device time.
int fill(char **argv) {
    const std::string dir = argv[0];
    const off_t piece = std::strtoll(argv[1], nullptr, 10);
    if (piece <= 0) return 2;
    unsigned long n = 0;
    for (;; ++n) {
        const std::string path = piece_path(dir, n);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0 && errno == ENOSPC) break;
        if (fd < 0) {
            std::perror(path.c_str());
            return 1;
        }
        const int err = posix_fallocate(fd, 0, piece);
        close(fd);
        if (err == ENOSPC) {
            unlink(path.c_str());
            break;
        }
        if (err != 0) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(err));
            return 1;
        }
    }
    // A run too short for a whole piece is left at the end of each free
    // region; those stay free, and count among the holes.
    std::printf("%lu\n", n);
    sync();
    return 0;
}

int remove_pieces(const std::string &dir, unsigned every) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        std::perror(dir.c_str());
        return 1;
    }
    int status = 0;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] != 'p') continue;
        const unsigned long i = std::strtoul(e->d_name + 1, nullptr, 10);
        if (i % every != every - 1) continue;
        if (unlinkat(dirfd(d), e->d_name, 0) != 0) {
            std::perror(e->d_name);
            status = 1;
        }
    }
    closedir(d);
    sync();
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "files" && argc == 9) return files(argv + 2);
    if (verb == "fill" && argc == 4) return fill(argv + 2);
    if (verb == "thin" && argc == 3) return remove_pieces(argv[2], 2);
    if (verb == "drop" && argc == 3) return remove_pieces(argv[2], 1);
    std::fprintf(stderr,
                 "usage: %s files DIR SEED FIRST COUNT PER_DIR MIN MAX\n"
                 "       %s fill DIR PIECE_BYTES | thin DIR | drop DIR\n",
                 argv[0], argv[0]);
    return 2;
}
