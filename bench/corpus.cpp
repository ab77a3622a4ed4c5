// Makes a benchmark corpus from a seed, and checks a corpus against the
// seed it was made from, so that a benchmark also notices a rewrite that
// lost or changed a byte or left a stray file behind.
//
//   corpus make  DIR SEED FILES DIRS MIN_BYTES MAX_BYTES
//   corpus check DIR SEED FILES DIRS MIN_BYTES MAX_BYTES
//
// FILES files are spread round-robin over DIRS subdirectories of DIR (with
// DIRS 0 they all lie in DIR itself); each file's size is drawn between
// MIN_BYTES and MAX_BYTES and its contents follow from the seed and its
// number.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t kChunk = 1 << 20;
char g_want[kChunk];
char g_have[kChunk];

struct Layout {
    std::string dir;
    std::uint64_t seed;
    unsigned long files;
    unsigned long dirs;
    std::uint64_t min_bytes;
    std::uint64_t max_bytes;
};

std::uint64_t splitmix(std::uint64_t *state) {
    std::uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::string directory_of(const Layout &l, unsigned long i) {
    if (l.dirs == 0) return l.dir;
    char sub[32];
    std::snprintf(sub, sizeof sub, "/d%04lu", i % l.dirs);
    return l.dir + sub;
}

std::string path_of(const Layout &l, unsigned long i) {
    char name[32];
    std::snprintf(name, sizeof name, "/f%06lu.dat", i);
    return directory_of(l, i) + name;
}

std::uint64_t size_of(const Layout &l, unsigned long i) {
    std::uint64_t state = l.seed * 1000003u + i;
    const std::uint64_t span = l.max_bytes - l.min_bytes + 1;
    return l.min_bytes + splitmix(&state) % span;
}

// Fills `buf` with the next `n` bytes of file `i`'s contents.
void contents(std::uint64_t *state, char *buf, size_t n) {
    for (size_t at = 0; at < n; at += 8) {
        const std::uint64_t v = splitmix(state);
        std::memcpy(buf + at, &v, n - at < 8 ? n - at : 8);
    }
}

std::uint64_t contents_seed(const Layout &l, unsigned long i) {
    return (l.seed << 32) ^ (i * 0x2545F4914F6CDD1Dull);
}

bool make_one(const Layout &l, unsigned long i) {
    const std::string path = path_of(l, i);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    std::uint64_t state = contents_seed(l, i);
    for (std::uint64_t left = size_of(l, i); left > 0;) {
        const size_t n = left < kChunk ? left : kChunk;
        contents(&state, g_want, n);
        if (write(fd, g_want, n) != static_cast<ssize_t>(n)) {
            close(fd);
            return false;
        }
        left -= n;
    }
    return close(fd) == 0;
}

bool check_one(const Layout &l, unsigned long i) {
    const std::string path = path_of(l, i);
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        std::fprintf(stderr, "corpus: %s is missing\n", path.c_str());
        return false;
    }
    std::uint64_t state = contents_seed(l, i);
    bool same = true;
    for (std::uint64_t left = size_of(l, i); same && left > 0;) {
        const size_t n = left < kChunk ? left : kChunk;
        contents(&state, g_want, n);
        same = read(fd, g_have, n) == static_cast<ssize_t>(n) &&
               std::memcmp(g_want, g_have, n) == 0;
        left -= n;
    }
    same = same && read(fd, g_have, 1) == 0;
    close(fd);
    if (!same) std::fprintf(stderr, "corpus: %s differs\n", path.c_str());
    return same;
}

unsigned long entries_in(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    unsigned long n = 0;
    while (const dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 &&
            std::strcmp(e->d_name, "..") != 0)
            ++n;
    }
    closedir(d);
    return n;
}

// Every directory holds exactly the files it was given (and, at the top,
// the subdirectories): nothing stray, nothing lost.
bool check_counts(const Layout &l) {
    bool ok = true;
    const unsigned long groups = l.dirs == 0 ? 1 : l.dirs;
    for (unsigned long g = 0; g < groups; ++g) {
        const unsigned long want = l.files / groups + (g < l.files % groups);
        const std::string dir = directory_of(l, g);
        if (entries_in(dir) != want) {
            std::fprintf(stderr, "corpus: %s holds %lu entries, not %lu\n",
                         dir.c_str(), entries_in(dir), want);
            ok = false;
        }
    }
    if (l.dirs != 0 && entries_in(l.dir) != l.dirs) {
        std::fprintf(stderr, "corpus: %s holds stray entries\n", l.dir.c_str());
        ok = false;
    }
    return ok;
}

bool make(const Layout &l) {
    if (mkdir(l.dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
    for (unsigned long g = 0; g < l.dirs; ++g) {
        if (mkdir(directory_of(l, g).c_str(), 0755) != 0) return false;
    }
    for (unsigned long i = 0; i < l.files; ++i) {
        if (!make_one(l, i)) {
            std::perror(path_of(l, i).c_str());
            return false;
        }
    }
    return true;
}

bool check(const Layout &l) {
    bool ok = check_counts(l);
    for (unsigned long i = 0; i < l.files; ++i) ok = check_one(l, i) && ok;
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 8) {
        std::fprintf(stderr,
                     "usage: %s make|check DIR SEED FILES DIRS MIN_BYTES "
                     "MAX_BYTES\n",
                     argv[0]);
        return 2;
    }
    const Layout l{argv[2],
                   std::strtoull(argv[3], nullptr, 10),
                   std::strtoul(argv[4], nullptr, 10),
                   std::strtoul(argv[5], nullptr, 10),
                   std::strtoull(argv[6], nullptr, 10),
                   std::strtoull(argv[7], nullptr, 10)};
    if (l.max_bytes < l.min_bytes) return 2;
    if (std::strcmp(argv[1], "make") == 0) return make(l) ? 0 : 1;
    if (std::strcmp(argv[1], "check") == 0) return check(l) ? 0 : 1;
    return 2;
}
