#include "swap/extent_count.h"

#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

namespace {

// Enough for most files in one call; the rest take more.
constexpr std::uint32_t EXTENTS_PER_CALL = 64;

}  // namespace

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
    const bool follows = t.extents > 0 && e.fe_logical == t.logical_end &&
                         e.fe_physical == t.physical_end;
    if (!follows) ++t.extents;
    t.logical_end = e.fe_logical + e.fe_length;
    t.physical_end = e.fe_physical + e.fe_length;
}

Status count_extents(int fd, off_t size, bool sync, ExtentTally &out) {
    out = ExtentTally{};
    alignas(struct fiemap) unsigned char
        space[sizeof(struct fiemap) +
              EXTENTS_PER_CALL * sizeof(struct fiemap_extent)];
    auto *map = reinterpret_cast<struct fiemap *>(space);
    std::uint64_t from = 0;
    std::uint32_t flags = sync ? FIEMAP_FLAG_SYNC : 0;
    for (;;) {
        if (ask_map(fd, map, from, flags, EXTENTS_PER_CALL) != 0) {
            if (errno == EOPNOTSUPP || errno == ENOTTY) return {};
            return system_failure("FS_IOC_FIEMAP", errno);
        }
        flags = 0;
        out.known = true;
        const std::uint32_t n = map->fm_mapped_extents;
        if (n == 0 || n > EXTENTS_PER_CALL) return {};
        for (std::uint32_t i = 0; i < n; ++i) {
            const struct fiemap_extent &e = map->fm_extents[i];
            tally_extent(out, e, size);
            if ((e.fe_flags & FIEMAP_EXTENT_LAST) != 0 ||
                e.fe_logical + e.fe_length >= static_cast<std::uint64_t>(size))
                return {};
        }
        const struct fiemap_extent &last = map->fm_extents[n - 1];
        const std::uint64_t next = last.fe_logical + last.fe_length;
        if (next <= from) return {};  // a map that does not go on
        from = next;
    }
}
