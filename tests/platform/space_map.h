// Where a file has space (data, reserved but unwritten, holes), apart from
// where on the device it lies, and its pages out of the cache.
#pragma once

#include <cstdint>
#include <string>

struct SpaceMap {
    /// False where the file system has no FIEMAP (tmpfs): then `ranges` are
    /// the data ranges that SEEK_DATA shows, and nothing else is known.
    bool from_fiemap = false;
    /// "data 0+8192 unwritten 8192+65536 ...": offset+length of each run
    /// of extents of one kind, adjacent runs of one kind merged.
    std::string ranges;
    /// Where on the device the first extent lies (FIEMAP), 0 without one:
    /// what tells a file given new blocks in place from one left alone.
    std::uint64_t first_physical = 0;
};

/// The space map of `path`, after its dirty pages are written back.
SpaceMap space_map(const std::string &path);

/// Drops the cached pages of `path` (clean ones; tmpfs keeps its own).
void drop_cached_pages(const std::string &path);
