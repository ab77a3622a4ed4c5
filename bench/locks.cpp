// Holds locks that have nothing to do with the files being rewritten, as
// the other programs of a busy machine do, so that bench/run.sh can show
// what they cost a run: RANGES byte-range (POSIX) write locks on scratch
// files, apart from one another so that the kernel cannot merge them, and
// FLOCKS shared flock locks, one per scratch file, all below DIR.
//
//   locks DIR RANGES FLOCKS
//
// Prints "ready" once every lock is held, then holds them until it is
// killed.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Locks of one owner on one file are kept in a list that each new lock
// walks, so they are spread over files of this many locks each.
constexpr unsigned long kRangesPerFile = 1000;

int open_scratch(const std::string &dir, const char *kind, unsigned long i) {
    char name[32];
    std::snprintf(name, sizeof name, "/%s%05lu", kind, i);
    const std::string path = dir + name;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0) std::perror(path.c_str());
    return fd;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s DIR RANGES FLOCKS\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const unsigned long ranges = std::strtoul(argv[2], nullptr, 10);
    const unsigned long flocks = std::strtoul(argv[3], nullptr, 10);

    // Every flock is held through its own open file.
    const rlim_t need = flocks + ranges / kRangesPerFile + 64;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < need) {
        files.rlim_cur = need;
        if (files.rlim_max < need) files.rlim_max = need;
        if (setrlimit(RLIMIT_NOFILE, &files) != 0) {
            std::perror("setrlimit");
            return 1;
        }
    }
    int fd = -1;
    for (unsigned long i = 0; i < ranges; ++i) {
        if (i % kRangesPerFile == 0) {
            fd = open_scratch(dir, "r", i / kRangesPerFile);
            if (fd < 0) return 1;
        }
        struct flock range {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_start = static_cast<off_t>(2 * (i % kRangesPerFile));
        range.l_len = 1;
        if (fcntl(fd, F_SETLK, &range) != 0) {
            std::perror("F_SETLK");
            return 1;
        }
    }
    for (unsigned long i = 0; i < flocks; ++i) {
        fd = open_scratch(dir, "f", i);
        if (fd < 0) return 1;
        if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
            std::perror("flock");
            return 1;
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
}
