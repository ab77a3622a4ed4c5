#include "disk_layout.h"

#include "scoped_temp_dir.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

bool for_each_disk_extent(
    int fd, const std::function<void(const fiemap_extent &)> &take) {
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
            if (errno == EOPNOTSUPP) return false;
            throw std::runtime_error("FIEMAP failed");
        }
        const unsigned n = map->fm_mapped_extents;
        for (unsigned i = 0; i < n; ++i) take(map->fm_extents[i]);
        if (n == 0 || (map->fm_extents[n - 1].fe_flags & FIEMAP_EXTENT_LAST))
            return true;
        from = map->fm_extents[n - 1].fe_logical +
               map->fm_extents[n - 1].fe_length;
    }
}

namespace {

// Calls `take` for every extent of the map of `path` and its size.
void each_extent(
    const std::string &path,
    const std::function<void(const fiemap_extent &, off_t)> &take) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    struct stat st {};
    try {
        if (fstat(fd, &st) != 0) throw std::runtime_error("cannot stat");
        for_each_disk_extent(
            fd, [&](const fiemap_extent &e) { take(e, st.st_size); });
    } catch (const std::exception &e) {
        close(fd);
        throw std::runtime_error(path + ": " + e.what());
    }
    close(fd);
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

void write_in_one_run(const std::string &path, off_t size, unsigned seed) {
    const int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot make " + path);
    const std::string data =
        pattern_bytes(static_cast<std::size_t>(size), seed);
    const bool ok = fallocate(fd, 0, 0, size) == 0 &&
                    pwrite(fd, data.data(), data.size(), 0) == size &&
                    fsync(fd) == 0;
    close(fd);
    if (!ok) throw std::runtime_error("cannot write " + path);
}

bool has_extent_flagged(const std::string &path, std::uint32_t flag) {
    bool flagged = false;
    each_extent(path, [&](const fiemap_extent &e, off_t) {
        if ((e.fe_flags & flag) != 0) flagged = true;
    });
    return flagged;
}

void break_free_space(const std::string &dir, off_t hole) {
    // The files are all made first: XFS wants room for a whole chunk of
    // inodes to make one, which a disk full of holes no longer has.
    struct statvfs fs {};
    if (statvfs(dir.c_str(), &fs) != 0)
        throw std::runtime_error("cannot statvfs " + dir);
    const auto room =
        static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
    std::vector<int> fds;
    std::vector<std::string> made;
    for (unsigned long long i = 0;
         i <= room / static_cast<unsigned long long>(hole); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/%07llu", i);
        const std::string path = dir + name;
        const int fd =
            open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno == ENOSPC) break;
        if (fd < 0) throw std::runtime_error("cannot make " + path);
        fds.push_back(fd);
        made.push_back(path);
    }
    std::size_t filled = 0;
    for (; filled < fds.size(); ++filled)
        if (fallocate(fds[filled], 0, 0, hole) != 0) break;
    const int err = errno;
    for (const int fd : fds) close(fd);
    if (filled < fds.size() && err != ENOSPC)
        throw std::runtime_error("cannot allocate in " + dir + ": " +
                                 std::strerror(err));
    for (std::size_t i = filled; i < made.size(); ++i) unlink(made[i].c_str());
    made.resize(filled);
    // Every other one in the order they lie on the disk goes: the order of
    // their names need not be that (XFS finds each the free run nearest
    // its inode, before the last one as well as after it).
    std::vector<std::pair<std::uint64_t, std::string>> placed;
    for (const std::string &path : made) {
        const std::vector<DiskRun> runs = disk_runs(path);
        placed.emplace_back(runs.empty() ? 0 : runs.front().physical, path);
    }
    std::sort(placed.begin(), placed.end());
    for (std::size_t i = 1; i < placed.size(); i += 2)
        unlink(placed[i].second.c_str());
    // A file system that refused the last fillers while it had space (XFS
    // keeps some back for its metadata) gives that space once the holes
    // are there: it is taken by plugs of two holes, as long as a plug finds
    // a run that holds it whole.
    for (std::size_t i = 0;; ++i) {
        const std::string path = dir + "/plug" + std::to_string(i);
        const int fd =
            open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) break;
        const int rc = fallocate(fd, 0, 0, 2 * hole);
        close(fd);
        if (rc != 0 || disk_runs(path).size() != 1) {
            unlink(path.c_str());
            break;
        }
    }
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

std::uint64_t sectors_written(const std::string &mount_point) {
    // The device as the mount table names it: btrfs shows its files on a
    // device number of its own.
    std::ifstream mounts("/proc/self/mountinfo");
    std::string device;
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, point, word;
        fields >> id >> parent >> numbers >> root >> point;
        if (point != mount_point) continue;
        while (fields >> word && word != "-") {
        }
        std::string type;
        fields >> type >> device;
    }
    const std::size_t slash = device.rfind('/');
    if (device.rfind("/dev/", 0) != 0 || slash == std::string::npos)
        throw std::runtime_error("no block device is mounted at " +
                                 mount_point);
    const std::string stat_path =
        "/sys/class/block/" + device.substr(slash + 1) + "/stat";
    std::ifstream in(stat_path);
    // read I/Os, merges, sectors, ticks; write I/Os, merges, sectors.
    std::uint64_t field[7] = {};
    for (auto &f : field) in >> f;
    if (!in) throw std::runtime_error("cannot read " + stat_path);
    return field[6];
}
