// Internal to platform/: how many pieces a file lies in on the disk, as the
// judge of whether a copy lays it out better than the original: the
// extents of its map within its size, those that follow each other both in
// the file and on the disk counted as one (ext4 cuts a long run into
// extents of 128 MiB, btrfs by its own limits, and a copy written in
// pieces may be mapped in as many); and, for a file with holes, the runs
// that a read of the whole file meets, which the count of extents cannot
// tell apart (a piece each, wherever the pieces lie).
#pragma once

#include <linux/fiemap.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>

#include "errors.h"

/// The longest step forward on the disk, over a hole of at least as much
/// in the file, that a read of the file through still takes as reading on;
/// past it a read seeks, wherever the next piece lies.
constexpr std::uint64_t READ_ON_STEP = std::uint64_t{1} << 20;

/// What the map of one file shows.
struct ExtentTally {
    bool known = false;         ///< the file system gave a map
    unsigned long extents = 0;  ///< runs, adjacent extents merged
    /// Runs as the file is read through: an extent that begins on the disk
    /// where the last one ended, or further on by no more than the hole
    /// between them in the file and READ_ON_STEP, goes on the same run. As
    /// many as `extents` in a file without holes.
    unsigned long runs_read = 0;
    bool shared = false;   ///< some extent is shared with another file
    bool encoded = false;  ///< some extent is stored encoded (compressed)
    std::uint64_t logical_end = 0;   ///< where the last extent counted ends
    std::uint64_t physical_end = 0;  ///< and where it ends on the disk
};

/// Asks for the map of the file open as `fd` from `from` to its end, in
/// `map`, which has room for `count` extents. Returns what ioctl returns.
int ask_map(int fd, struct fiemap *map, std::uint64_t from, std::uint32_t flags,
            std::uint32_t count);

/// Counts `e` into `t` for a file of `size` bytes; extents that begin at or
/// beyond the size (space kept past the end) are not counted.
void tally_extent(ExtentTally &t, const struct fiemap_extent &e, off_t size);

/// Extents asked of the map per call.
constexpr std::uint32_t MAP_EXTENTS_PER_CALL = 64;

/// Room for a map of MAP_EXTENTS_PER_CALL extents.
struct MapSpace {
    alignas(
        struct fiemap) unsigned char bytes[sizeof(struct fiemap) +
                                           MAP_EXTENTS_PER_CALL *
                                               sizeof(struct fiemap_extent)];
    struct fiemap *map() {
        return reinterpret_cast<struct fiemap *>(bytes);
    }
};

/// Calls `take(extent)` for each extent of the map of the file open as
/// `fd`, of `size` bytes, in order, up to the one that reaches the size.
/// `sync` writes its dirty pages first (FIEMAP_FLAG_SYNC), so that space
/// still to be allocated is shown as it will lie. `known` is false where
/// the file system has no map; a failure of the map is a Status.
template <typename Take>
Status for_each_extent(int fd, off_t size, bool sync, bool &known,
                       const Take &take) {
    known = false;
    MapSpace space;
    struct fiemap *map = space.map();
    std::uint64_t from = 0;
    std::uint32_t flags = sync ? FIEMAP_FLAG_SYNC : 0;
    for (;;) {
        if (ask_map(fd, map, from, flags, MAP_EXTENTS_PER_CALL) != 0) {
            if (errno == EOPNOTSUPP || errno == ENOTTY) return {};
            return system_failure("FS_IOC_FIEMAP", errno);
        }
        flags = 0;
        known = true;
        const std::uint32_t n = map->fm_mapped_extents;
        if (n == 0 || n > MAP_EXTENTS_PER_CALL) return {};
        for (std::uint32_t i = 0; i < n; ++i) {
            const struct fiemap_extent &e = map->fm_extents[i];
            take(e);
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

/// The tally of the file open as `fd`, of `size` bytes, its dirty pages
/// written first where `sync` asks it (see for_each_extent). `known` stays
/// false where the file system has no map; a failure of the map is a
/// Status.
Status count_extents(int fd, off_t size, bool sync, ExtentTally &out);

/// True when a file laid out as `copy` lies in more pieces than one laid
/// out as `original`, both known, or is read through in more runs.
inline bool lies_worse(const ExtentTally &copy, const ExtentTally &original) {
    return copy.known && original.known &&
           (copy.extents > original.extents ||
            copy.runs_read > original.runs_read);
}

/// True when a copy laid out as `copy` is to be kept out: it lies worse than
/// `original`, or, where `better_only`, no better (in no fewer pieces, and
/// read through in no fewer runs).
inline bool kept_out(const ExtentTally &copy, const ExtentTally &original,
                     bool better_only) {
    if (lies_worse(copy, original)) return true;
    return better_only && copy.known && original.known &&
           copy.extents == original.extents &&
           copy.runs_read == original.runs_read;
}
