// Lays files out in fragments: the target files grow in turns, one chunk
// each, and after every chunk a filler file of the same size is written,
// each flushed before the next, so that on disk every chunk of a target
// lies between fillers. Removing fillers afterwards leaves the free space
// in holes between the fragments.
//
//   fragment TARGET_DIR FILLER_DIR CHUNK_BYTES SIZE_BYTES...
//
// Targets are named t000.dat, t001.dat, ... with the sizes given; fillers
// f000000.dat, f000001.dat, ... in the order written.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<char> g_chunk;
std::uint64_t g_state = 0x5EED;

void fill_chunk(size_t n) {
    for (size_t at = 0; at < n; at += 8) {
        std::uint64_t z = (g_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        std::memcpy(g_chunk.data() + at, &z, n - at < 8 ? n - at : 8);
    }
}

bool append_flushed(const std::string &path, size_t n, int flags) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | flags, 0644);
    if (fd < 0) return false;
    fill_chunk(n);
    const bool ok = write(fd, g_chunk.data(), n) == static_cast<ssize_t>(n) &&
                    fdatasync(fd) == 0;
    return close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: %s TARGET_DIR FILLER_DIR CHUNK_BYTES "
                     "SIZE_BYTES...\n",
                     argv[0]);
        return 2;
    }
    const std::string targets = argv[1];
    const std::string fillers = argv[2];
    const size_t chunk = std::strtoul(argv[3], nullptr, 10);
    if (chunk == 0) return 2;
    g_chunk.resize(chunk + 8);
    std::vector<std::uint64_t> left;
    for (int i = 4; i < argc; ++i)
        left.push_back(std::strtoull(argv[i], nullptr, 10));

    unsigned long filler = 0;
    for (bool growing = true; growing;) {
        growing = false;
        for (size_t t = 0; t < left.size(); ++t) {
            if (left[t] == 0) continue;
            growing = true;
            const size_t n = left[t] < chunk ? left[t] : chunk;
            char name[64];
            std::snprintf(name, sizeof name, "/t%03zu.dat", t);
            char fill[64];
            std::snprintf(fill, sizeof fill, "/f%06lu.dat", filler++);
            if (!append_flushed(targets + name, n, O_APPEND) ||
                !append_flushed(fillers + fill, chunk, O_EXCL)) {
                std::perror("fragment");
                return 1;
            }
            left[t] -= n;
        }
    }
    return 0;
}
