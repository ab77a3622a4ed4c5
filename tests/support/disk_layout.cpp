#include "disk_layout.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>

namespace {

// Calls `take` for every extent of the map of `path`, written back first.
// False where the file system has no map.
bool each_extent(
    const std::string &path,
    const std::function<void(const fiemap_extent &, off_t)> &take) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        close(fd);
        throw std::runtime_error("cannot stat " + path);
    }
    constexpr unsigned COUNT = 256;
    std::vector<unsigned char> space(sizeof(fiemap) +
                                     COUNT * sizeof(fiemap_extent));
    auto *map = reinterpret_cast<fiemap *>(space.data());
    std::uint64_t from = 0;
    for (;;) {
        std::memset(map, 0, sizeof *map);
        map->fm_start = from;
        map->fm_length = FIEMAP_MAX_OFFSET - from;
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = COUNT;
        if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
            const int err = errno;
            close(fd);
            if (err == EOPNOTSUPP) return false;
            throw std::runtime_error("FIEMAP of " + path + " failed");
        }
        const unsigned n = map->fm_mapped_extents;
        for (unsigned i = 0; i < n; ++i) take(map->fm_extents[i], st.st_size);
        if (n == 0 || (map->fm_extents[n - 1].fe_flags & FIEMAP_EXTENT_LAST))
            break;
        from = map->fm_extents[n - 1].fe_logical +
               map->fm_extents[n - 1].fe_length;
    }
    close(fd);
    return true;
}

}  // namespace

std::vector<DiskRun> disk_runs(const std::string &path) {
    std::vector<DiskRun> runs;
    each_extent(path, [&](const fiemap_extent &e, off_t size) {
        if (e.fe_logical >= static_cast<std::uint64_t>(size)) return;
        if (!runs.empty() &&
            runs.back().logical + runs.back().length == e.fe_logical &&
            runs.back().physical + runs.back().length == e.fe_physical) {
            runs.back().length += e.fe_length;
            return;
        }
        runs.push_back({e.fe_logical, e.fe_physical, e.fe_length});
    });
    return runs;
}

bool shares_extents(const std::string &path) {
    bool shared = false;
    each_extent(path, [&](const fiemap_extent &e, off_t) {
        if ((e.fe_flags & FIEMAP_EXTENT_SHARED) != 0) shared = true;
    });
    return shared;
}

void break_free_space(const std::string &dir, off_t hole) {
    std::vector<std::string> made;
    for (;;) {
        char name[32];
        std::snprintf(name, sizeof name, "/%07zu", made.size());
        const std::string path = dir + name;
        const int fd =
            open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno == ENOSPC) break;
        if (fd < 0) throw std::runtime_error("cannot make " + path);
        const int rc = fallocate(fd, 0, 0, hole);
        const int err = errno;
        close(fd);
        if (rc != 0) {
            unlink(path.c_str());
            if (err == ENOSPC) break;
            throw std::runtime_error("cannot allocate " + path + ": " +
                                     std::strerror(err));
        }
        made.push_back(path);
    }
    for (std::size_t i = 1; i < made.size(); i += 2) unlink(made[i].c_str());
    sync();
}

bool reflink(const std::string &from, const std::string &to) {
    const int src = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int dst =
        open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const bool ok = src >= 0 && dst >= 0 && ioctl(dst, FICLONE, src) == 0;
    if (src >= 0) close(src);
    if (dst >= 0) close(dst);
    if (!ok) unlink(to.c_str());
    return ok;
}

std::uint64_t sectors_written(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot stat " + path);
    const std::string stat_path = "/sys/dev/block/" +
                                  std::to_string(major(st.st_dev)) + ":" +
                                  std::to_string(minor(st.st_dev)) + "/stat";
    std::ifstream in(stat_path);
    // read I/Os, merges, sectors, ticks; write I/Os, merges, sectors.
    std::uint64_t field[7] = {};
    for (auto &f : field) in >> f;
    if (!in) throw std::runtime_error("cannot read " + stat_path);
    return field[6];
}
