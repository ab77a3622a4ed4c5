// Internal to platform/: moving a file's data into a fresh file, laid out
// anew by the file system: read and written through a buffer (never shared
// or cloned extents), every allocated range of the source (written or not,
// inside its size or beyond) allocated first, holes kept as holes. Where
// the ranges lie is worked out by swap/source_layout.h.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

#include "errors.h"
#include "platform.h"
#include "swap/chunk_hash.h"
#include "swap/extent_count.h"
#include "swap/source_guard.h"

/// Bytes moved per read and write, and hashed as one piece. The buffer is
/// most of what the process keeps in memory (its peak within 4 MiB); the
/// device is kept busy by the kernel's read-ahead and writeback, not by
/// larger pieces.
constexpr std::size_t COPY_CHUNK = 512u << 10;
/// The alignment that reads straight from the device need at most.
constexpr std::size_t DIRECT_ALIGN = 4096;

/// One range [start, end) of a file.
struct Segment {
    off_t start;
    off_t end;
};

/// What a copy wrote, kept so that it can be read back and compared.
struct CopyPlan {
    off_t size = 0;
    /// Every range written, in order; ranges allocated but not written
    /// read as zeros in the source and the copy alike and are not here.
    std::vector<Segment> segments;
    Digest digest;         ///< over every piece written, when hashing was asked
    ExtentTally original;  ///< how the source lay on the disk
    /// The source has space given but never written within its size.
    bool unwritten_inside = false;
    /// The space given ahead lay in more extents than the source already
    /// (where CopyAsk::better_only, in no fewer), in `allocated`: nothing
    /// was written (see CopyAsk::judge_ahead).
    bool allocated_worse = false;
    ExtentTally allocated;

    /// True when a piece that ends at `end` is the last one.
    bool ends_data(off_t end) const {
        return segments.empty() || end >= segments.back().end;
    }
};

/// The one buffer that copies and read-backs share: COPY_CHUNK +
/// 2 * DIRECT_ALIGN bytes aligned to DIRECT_ALIGN, on the heap, allocated
/// once. nullptr when it cannot be had.
unsigned char *copy_buffer();

/// What copy_data is to do.
struct CopyAsk {
    /// The data is written into `dst`. Otherwise `dst` is only allocated
    /// where the source is (within its size) and given its size, for a
    /// kernel that moves the data itself, and nothing is read.
    bool write = true;
    /// The plan's digest covers every piece, as read from the source.
    bool hash = false;
    /// The source's lease is checked between pieces.
    bool guarded = true;
    /// Space is given with fallocate before the data. Without it the file
    /// system allocates as the data is written, and what was allocated but
    /// never written becomes a hole.
    bool preallocate = true;
    /// Where false, a source in more than one extent gets no space ahead:
    /// its copy is allocated as the data is flushed.
    bool preallocate_fragmented = true;
    /// Where all the space the data needs was given ahead, the data is not
    /// written when that space lies in more extents than the source: the
    /// copy could only be worse.
    bool judge_ahead = true;
    /// A copy is kept out where it would lie no better than the source
    /// (kept_out), not only where it would lie worse; judged so ahead too.
    bool better_only = false;
    /// Space given ahead runs on over holes of no more than BRIDGED_HOLE
    /// bytes, which are then punched out again: the copy's pieces lie as
    /// the file system lays those of a file written at once, one after
    /// the other with the holes' room between, where space given piece
    /// by piece left small pieces wherever small runs were free. For ext4,
    /// which punches a hole in no time (XFS took a millisecond a hole,
    /// and longer as the file had more).
    bool bridge_holes = false;
    /// The source goes once the copy takes its name, and its pages with
    /// it: the last piece read of it is left in the cache until then.
    bool source_goes = false;
    /// The kernel compares the source with the copy afterwards (a dedupe):
    /// the pages read of a source of no more than SOURCE_KEPT_FOR_COMPARISON
    /// bytes stay in the cache until then, so that the comparison reads
    /// only the copy from the device.
    bool source_compared = false;
};

/// The largest source whose pages a copy to be compared keeps in the cache:
/// clean pages, which the kernel may take back if it needs them, but each
/// taken from someone else's working set meanwhile.
constexpr off_t SOURCE_KEPT_FOR_COMPARISON = off_t{64} << 20;

/// Copies the data of the source into the empty file `dst`, as `ask`
/// says: the copy gets the same size, the same bytes, the same holes and,
/// where the file system shows it, the same space allocated but never
/// written (by fallocate, inside the size or beyond it). The plan also
/// tells how the source lay on the disk.
Status copy_data(SourceGuard &src, int dst, const CopyAsk &ask, CopyPlan &plan);

/// Reads every piece of the plan from the source, as a kernel that moves
/// the data will find it there, into the plan's digest.
Status hash_source(SourceGuard &src, CopyPlan &plan);

/// Calls `piece(offset, len)` for `s` cut into pieces of COPY_CHUNK from
/// its start, in order; stops at the first failure.
template <typename F>
Status for_each_chunk(const Segment &s, const F &piece) {
    for (off_t pos = s.start; pos < s.end;) {
        const off_t left = s.end - pos;
        const std::size_t n = left < static_cast<off_t>(COPY_CHUNK)
                                  ? static_cast<std::size_t>(left)
                                  : COPY_CHUNK;
        const Status rc = piece(pos, n);
        if (!rc.ok()) return rc;
        pos += static_cast<off_t>(n);
    }
    return {};
}

/// Calls `pieces(offset, len)` for every piece of the plan, in order, the
/// same pieces that copy_data wrote; stops at the first failure.
template <typename F>
Status for_each_piece(const CopyPlan &plan, F pieces) {
    for (const Segment &s : plan.segments) {
        const Status rc = for_each_chunk(s, pieces);
        if (!rc.ok()) return rc;
    }
    return {};
}
