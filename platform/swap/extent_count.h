// Internal to platform/: how many pieces a file lies in on the disk, as the
// judge of whether a copy lays it out better than the original: the
// extents of its map within its size, those that follow each other both in
// the file and on the disk counted as one (ext4 cuts a long run into
// extents of 128 MiB, btrfs by its own limits, and a copy written in
// pieces may be mapped in as many).
#pragma once

#include <linux/fiemap.h>
#include <sys/types.h>

#include <cstdint>

#include "errors.h"

/// What the map of one file shows.
struct ExtentTally {
    bool known = false;             ///< the file system gave a map
    unsigned long extents = 0;      ///< runs, adjacent extents merged
    bool shared = false;            ///< some extent is shared with another file
    std::uint64_t logical_end = 0;  ///< where the last extent counted ends
    std::uint64_t physical_end = 0;  ///< and where it ends on the disk
};

/// Asks for the map of the file open as `fd` from `from` to its end, in
/// `map`, which has room for `count` extents. Returns what ioctl returns.
int ask_map(int fd, struct fiemap *map, std::uint64_t from, std::uint32_t flags,
            std::uint32_t count);

/// Counts `e` into `t` for a file of `size` bytes; extents that begin at or
/// beyond the size (space kept past the end) are not counted.
void tally_extent(ExtentTally &t, const struct fiemap_extent &e, off_t size);

/// The tally of the file open as `fd`, of `size` bytes. `sync` writes its
/// dirty pages first (FIEMAP_FLAG_SYNC), so that space still to be
/// allocated is counted as it will lie. `known` stays false where the file
/// system has no map; a failure of the map is a Status.
Status count_extents(int fd, off_t size, bool sync, ExtentTally &out);

/// True when a file laid out as `copy` lies in more pieces than one laid
/// out as `original`, both known.
inline bool lies_worse(const ExtentTally &copy, const ExtentTally &original) {
    return copy.known && original.known && copy.extents > original.extents;
}
