#include "swap/extent_count.h"

#include <linux/fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstring>

int ask_map(int fd, struct fiemap *map, std::uint64_t from, std::uint32_t flags,
            std::uint32_t count) {
    std::memset(map, 0, sizeof *map);
    map->fm_start = from;
    map->fm_length = FIEMAP_MAX_OFFSET - from;
    map->fm_flags = flags;
    map->fm_extent_count = count;
    return ioctl(fd, FS_IOC_FIEMAP, map);
}

void tally_extent(ExtentTally &t, const struct fiemap_extent &e, off_t size) {
    if (size <= 0 || e.fe_logical >= static_cast<std::uint64_t>(size)) return;
    if ((e.fe_flags & FIEMAP_EXTENT_SHARED) != 0) t.shared = true;
    if ((e.fe_flags & FIEMAP_EXTENT_ENCODED) != 0) t.encoded = true;
    const bool follows = t.extents > 0 && e.fe_logical == t.logical_end &&
                         e.fe_physical == t.physical_end;
    if (!follows) ++t.extents;
    // Pieces of a file with small holes laid one after the other, with or
    // without the holes' room between, are read without a step back or a
    // long one. Over a large hole any piece is a seek away.
    const bool reads_on =
        t.runs_read > 0 && e.fe_logical >= t.logical_end &&
        e.fe_physical >= t.physical_end &&
        e.fe_physical - t.physical_end <=
            std::min<std::uint64_t>(e.fe_logical - t.logical_end, READ_ON_STEP);
    if (!reads_on) ++t.runs_read;
    t.logical_end = e.fe_logical + e.fe_length;
    t.physical_end = e.fe_physical + e.fe_length;
}

Status count_extents(int fd, off_t size, bool sync, ExtentTally &out) {
    out = ExtentTally{};
    bool known = false;
    const Status rc = for_each_extent(
        fd, size, sync, known,
        [&](const fiemap_extent &e) { tally_extent(out, e, size); });
    out.known = known;
    return rc;
}
