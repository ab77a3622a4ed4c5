/*
 * Describes a file's space as text by walking its extents, or, where FIEMAP is not supported, by
 * seeking from data to hole. Both ways feed a RunList, which joins touching runs of one kind and
 * writes the text. Separately, it can push a file's pages out of the cache. Failures to open are
 * thrown as runtime_error.
 */
#include "space_map.h"

#include "disk_layout.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

// Appends one run to a map, merged with the one before when they meet.
struct RunList {
    std::ostringstream out;
    const char *kind = nullptr;
    std::uint64_t start = 0, end = 0;

    // The last run is held back, since the next may extend it: data 0 to 4096, then data 4096 to
    // 8192, ends as "data 0+8192". A gap or another kind writes it out first.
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
    // Call once, after the last add: it writes the run still held back, and flush does not clear
    // it.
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
bool fiemap_runs(int fd, RunList &runs, std::uint64_t &first_physical) {
    bool first = true;
    return for_each_disk_extent(fd, [&](const fiemap_extent &e) {
        // Only the first extent sets this, so a file without extents keeps the caller's 0.
        if (first) first_physical = e.fe_physical;
        first = false;
        runs.add(
            (e.fe_flags & FIEMAP_EXTENT_UNWRITTEN) != 0 ? "unwritten" : "data",
            e.fe_logical, e.fe_logical + e.fe_length);
    });
}

}  // namespace

SpaceMap space_map(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    SpaceMap map;
    RunList runs;
    map.from_fiemap = fiemap_runs(fd, runs, map.first_physical);
    if (!map.from_fiemap) {
        struct stat st {};
        if (fstat(fd, &st) != 0) throw std::runtime_error("fstat failed");
        for (off_t pos = 0; pos < st.st_size;) {
            const off_t data = lseek(fd, pos, SEEK_DATA);
            // A trailing hole ends here, before pos reaches the size.
            if (data < 0) break;  // ENXIO: no more data
            const off_t hole = lseek(fd, data, SEEK_HOLE);
            // The end of the file counts as a hole, so a good answer lies past data and each turn
            // moves forward.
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
    // Written back first, because DONTNEED leaves dirty pages cached; length 0 reaches to the end
    // of the file.
    const bool ok =
        fdatasync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    close(fd);
    if (!ok) throw std::runtime_error("cannot drop the pages of " + path);
}
