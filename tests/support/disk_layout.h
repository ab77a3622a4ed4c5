// Where files lie on their disk, as a test sees it on its own: the runs of
// a file's map, free space broken into small holes as on a disk long in
// use, and what the device under a file system has written.
#pragma once

#include <sys/types.h>

#include <linux/fiemap.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

/// One run of a file: extents that follow each other both in the file and
/// on the disk, taken together.
struct DiskRun {
    std::uint64_t logical = 0, physical = 0, length = 0;
    bool operator==(const DiskRun &) const = default;
};

/// Calls `take` for each extent of the map of the file open as `fd`, in
/// order, after its dirty pages are written back. False where the file
/// system has no map; throws when the map fails.
bool for_each_disk_extent(
    int fd, const std::function<void(const fiemap_extent &)> &take);

/// The runs of the file at `path` within its size, after its dirty pages
/// are written back; empty where the file system has no map. Throws when
/// the file cannot be opened or mapped.
std::vector<DiskRun> disk_runs(const std::string &path);

/// Writes pattern_bytes(size, seed) to a new file at `path` in space given
/// to it whole first, and flushes it: it lies in one run wherever the free
/// space has one, however the pages are written back meanwhile.
void write_in_one_run(const std::string &path, off_t size, unsigned seed = 1);

/// Whether some extent of the file at `path` has `flag` (FIEMAP_EXTENT_*).
bool has_extent_flagged(const std::string &path, std::uint32_t flag);

/// Whether some extent of the file at `path` is shared with another file.
inline bool shares_extents(const std::string &path) {
    return has_extent_flagged(path, FIEMAP_EXTENT_SHARED);
}

/// Fills the free space of the file system that holds `dir` with files of
/// `hole` bytes in `dir` (allocated, never written, so that it is quick),
/// until it is full, then removes every other one of them: what is free
/// afterwards lies in holes of `hole` bytes between the rest.
void break_free_space(const std::string &dir, off_t hole);

/// Makes a copy of the file `from` at `to` that shares its extents
/// (FICLONE). False where the file system cannot.
bool reflink(const std::string &from, const std::string &to);

/// The sectors written to the block device mounted at `mount_point` since
/// it was attached (/sys/class/block/NAME/stat). Throws where none is.
std::uint64_t sectors_written(const std::string &mount_point);
