// Internal to platform/: how a file's data lies, as the copy lays it out
// anew: the ranges of data, of space allocated but never written, of pages
// cached over holes, and the extents they take on the disk, worked out
// from FIEMAP, SEEK_DATA and SEEK_HOLE. The never-worse judgment of a copy
// (swap/extent_count.h) counts what this finds of the original.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <vector>

#include "swap/extent_count.h"

/// What the copy does with a range of the source.
enum class RangeKind : unsigned char {
    data,         ///< read, written and hashed
    unwritten,    ///< allocated, reads as zeros: allocated, never written
    cached,       ///< unwritten in the map, pages in the cache: allocated,
                  ///< read, and written and hashed where it is not all zeros
    cached_hole,  ///< a hole in the map, pages in the cache: the same, but
                  ///< allocated only where it is written
};

/// One range [start, end) of the source and what is done with it.
struct Range {
    off_t start;
    off_t end;
    RangeKind kind;
};

/// The source as the copy lays it out: the ranges inside the size, in order
/// (the gaps between them are holes), and the unwritten space beyond it.
struct Layout {
    std::vector<Range> inside;
    std::vector<Range> beyond;
    ExtentTally tally;  ///< the extents, as the map gave them
    /// The data is kept with the metadata (ext4's inline data, btrfs's
    /// inline extents): no extents to count.
    bool with_metadata = false;
};

/// The layout of the file open as `fd`, described by `st`, under its lease
/// (nobody writes it meanwhile): see source_layout.cpp for what each file
/// system shows and how it is read.
void find_layout(int fd, const struct stat &st, Layout &out);
