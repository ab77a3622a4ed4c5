// Internal to platform/: moving a file's data into a fresh file, laid out
// anew by the file system: read and written through a buffer (never shared
// or cloned extents), preallocated first, holes kept as holes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

#include "chunk_hash.h"
#include "platform.h"
#include "source_guard.h"

/// Bytes moved per read and write, and hashed as one piece.
constexpr std::size_t COPY_CHUNK = 1u << 20;
/// The alignment that reads straight from the device need at most.
constexpr std::size_t DIRECT_ALIGN = 4096;

/// One range of a file that holds data (the rest are holes).
struct Segment {
    off_t start;
    off_t end;
};

/// What a copy wrote, kept so that it can be read back and compared.
struct CopyPlan {
    off_t size = 0;
    std::vector<Segment> segments;
    Digest digest;  ///< over every piece written, when hashing was asked

    /// True when a piece that ends at `end` is the last one.
    bool ends_data(off_t end) const {
        return segments.empty() || end >= segments.back().end;
    }
};

/// The one buffer that copies and read-backs share: COPY_CHUNK +
/// 2 * DIRECT_ALIGN bytes aligned to DIRECT_ALIGN, on the heap, allocated
/// once. nullptr when it cannot be had.
unsigned char *copy_buffer();

/// Copies the data of the guarded source into the empty file `dst`,
/// checking the lease between pieces. With `hash`, the plan's digest
/// covers every piece as read from the source.
APIRET copy_data(SourceGuard &src, int dst, bool hash, CopyPlan &plan);

/// Calls `pieces(offset, len)` for every piece of the plan, in order, the
/// same pieces that copy_data moved; stops at the first nonzero result.
template <typename F>
APIRET for_each_piece(const CopyPlan &plan, F pieces) {
    for (const Segment &s : plan.segments) {
        for (off_t pos = s.start; pos < s.end;) {
            const off_t left = s.end - pos;
            const std::size_t n = left < static_cast<off_t>(COPY_CHUNK)
                                      ? static_cast<std::size_t>(left)
                                      : COPY_CHUNK;
            const APIRET rc = pieces(pos, n);
            if (rc != NO_ERROR) return rc;
            pos += static_cast<off_t>(n);
        }
    }
    return NO_ERROR;
}
