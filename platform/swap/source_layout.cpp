#include "swap/source_layout.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "test_hooks.h"

// What the file systems tell about a file's layout, and how it is used:
//
// - ext4, XFS, btrfs, f2fs answer FIEMAP. With FIEMAP_FLAG_SYNC they write
//   the dirty pages back and make the delayed allocations first (a page's
//   writeback ends only once the unwritten extent under it is converted;
//   btrfs waits for its ordered extents), and the lease keeps new writes
//   out, so the map is settled. An extent flagged UNWRITTEN was allocated
//   by fallocate and never written: it reads as zeros, and the copy gets it
//   allocated and unwritten, inside the size (mode 0) or beyond it
//   (FALLOC_FL_KEEP_SIZE). DELALLOC or UNKNOWN after the sync is taken for
//   data inside the size; beyond it, like written extents there, it is the
//   file system's own (the rest of the block that holds the end) and not
//   carried. XFS shows its speculative preallocation beyond the end of a
//   growing file as unwritten too; it trims that later, unless fallocate
//   was ever used on the file (FS_XFLAG_PREALLOC), and so does the copy
//   leave it out where the flag is not set: the copy, preallocated, would
//   keep it for good. Since fallocate sets that flag and nothing clears
//   it, a copy of a file without it is given no space ahead at all (the
//   caller's choice), at some cost to its layout: on fragmented XFS
//   images such copies came out in about a fifth more extents than
//   preallocated ones (and a third to three fifths of the originals').
//   DATA_INLINE, NOT_ALIGNED and DATA_TAIL mark a small file stored with
//   metadata: it is copied whole. SHARED does not matter: the copy is
//   written afresh anyway.
// - tmpfs has no FIEMAP. SEEK_DATA and SEEK_HOLE show the pages written;
//   pages that fallocate reserved, inside the size or beyond, read as zeros
//   and show as holes, so the copy leaves them out: the same bytes in fewer
//   pages. Any other file system without FIEMAP is taken the same way.
//
// The extent map shows what is on disk; bytes can be elsewhere only in the
// page cache. So where the map shows no data inside the size (a hole or an
// unwritten extent), SEEK_DATA, which ext4 and XFS answer from the cache
// over unwritten extents, says whether pages are cached there. A page read
// from an unwritten extent is cached as zeros and shows as data too, so
// such pages are read and compared: a piece is written only when it is not
// all zeros. A map that FIEMAP cannot give or that does not add up is asked
// of SEEK_DATA instead, and what that answers that does not add up makes
// the file one data range again: writing a hole as zeros wastes space,
// dropping data would lose it.

namespace {

using Kind = RangeKind;

constexpr off_t OFF_MAX = std::numeric_limits<off_t>::max();

// Appends [start, end), merged with the range before when the two meet and
// are of one kind (ext4 cuts a long run into extents of 128 MiB).
void add_range(std::vector<Range> &out, off_t start, off_t end, Kind kind) {
    if (start >= end) return;
    if (!out.empty() && out.back().end == start && out.back().kind == kind)
        out.back().end = end;
    else
        out.push_back({start, end, kind});
}

void whole_file(off_t size, Layout &out) {
    out.inside.clear();
    out.beyond.clear();
    add_range(out.inside, 0, size, Kind::data);
}

// Enough for a file without holes up to 16 GiB in one call on ext4.
constexpr std::uint32_t EXTENTS_PER_CALL = 128;

struct fiemap *fiemap_buffer() {
    static auto *const map = static_cast<struct fiemap *>(
        std::calloc(1, sizeof(struct fiemap) +
                           EXTENTS_PER_CALL * sizeof(struct fiemap_extent)));
    return map;
}

enum class Mapped { yes, unsupported, failed };

constexpr std::uint32_t STORED_WITH_METADATA = FIEMAP_EXTENT_DATA_INLINE |
                                               FIEMAP_EXTENT_NOT_ALIGNED |
                                               FIEMAP_EXTENT_DATA_TAIL;
constexpr std::uint32_t UNSETTLED =
    FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN;

// The layout as FIEMAP shows it, before the cache is asked.
Mapped map_extents(int fd, off_t size, Layout &out) {
    struct fiemap *map = fiemap_buffer();
    if (map == nullptr) return Mapped::failed;
    std::uint64_t from = 0;
    std::uint32_t flags = FIEMAP_FLAG_SYNC;
    for (;;) {
        if (ask_map(fd, map, from, flags, EXTENTS_PER_CALL) != 0)
            return errno == EOPNOTSUPP || errno == ENOTTY ? Mapped::unsupported
                                                          : Mapped::failed;
        flags = 0;  // synced once is enough: nobody writes
        out.tally.known = true;
        const std::uint32_t n = map->fm_mapped_extents;
        if (n == 0) return Mapped::yes;
        if (n > EXTENTS_PER_CALL) return Mapped::failed;
        for (std::uint32_t i = 0; i < n; ++i) {
            const struct fiemap_extent &e = map->fm_extents[i];
            // In order, without overlap, and within what off_t holds.
            const auto max = static_cast<std::uint64_t>(OFF_MAX);
            if (e.fe_logical < from || e.fe_length == 0 || e.fe_logical > max ||
                e.fe_length > max - e.fe_logical)
                return Mapped::failed;
            if ((e.fe_flags & STORED_WITH_METADATA) != 0) {
                // Kept with the metadata: nothing a copy could lay out
                // better, and no count to judge it by.
                whole_file(size, out);
                out.tally = ExtentTally{};
                out.with_metadata = true;
                return Mapped::yes;
            }
            out.tally.known = true;
            tally_extent(out.tally, e, size);
            const auto begin = static_cast<off_t>(e.fe_logical);
            const off_t end = begin + static_cast<off_t>(e.fe_length);
            const bool unwritten =
                (e.fe_flags & FIEMAP_EXTENT_UNWRITTEN) != 0 &&
                (e.fe_flags & UNSETTLED) == 0;
            if (begin < size)
                add_range(out.inside, begin, std::min(end, size),
                          unwritten ? Kind::unwritten : Kind::data);
            if (end > size && unwritten)
                add_range(out.beyond, std::max(begin, size), end,
                          Kind::unwritten);
            if ((e.fe_flags & FIEMAP_EXTENT_LAST) != 0) return Mapped::yes;
            from = e.fe_logical + e.fe_length;
        }
    }
}

// True when what lies beyond the end can only be XFS's own; see above.
bool speculative_beyond(int fd) {
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0 || fs.f_type != XFS_SUPER_MAGIC) return false;
    struct fsxattr attr {};
    return ioctl(fd, FS_IOC_FSGETXATTR, &attr) == 0 &&
           (attr.fsx_xflags & FS_XFLAG_PREALLOC) == 0;
}

// Splits the gaps of the map inside the size (holes and unwritten ranges)
// where SEEK_DATA shows cached pages; see above.
void ask_cache(int fd, off_t size, std::vector<Range> &inside) {
    std::vector<Range> out;
    out.reserve(inside.size());
    off_t quiet_until = 0;  // nothing cached from the last question to here
    // Data, or pages cached, from the last question to here: SEEK_HOLE walks
    // on through every extent up to the hole it finds, so what it found
    // holds for the gaps after it too (asked again for each, a file of
    // 5,000 small pieces with its unwritten space between them cached took
    // 5 s, and the time grew with the square of the pieces).
    off_t cached_until = 0;
    auto gap = [&](off_t start, off_t end, bool unwritten) {
        for (off_t pos = start; pos < end;) {
            if (pos < cached_until) {
                const off_t to = std::min(cached_until, end);
                add_range(out, pos, to,
                          unwritten ? Kind::cached : Kind::cached_hole);
                pos = to;
                continue;
            }
            if (pos >= quiet_until) {
                const off_t data = lseek(fd, pos, SEEK_DATA);
                if (data < 0 && errno == ENXIO) {
                    quiet_until = OFF_MAX;
                } else if (data > pos) {
                    quiet_until = data;
                } else {
                    // Cached pages, or an answer that does not add up:
                    // read them.
                    const off_t hole =
                        data == pos ? lseek(fd, pos, SEEK_HOLE) : -1;
                    if (hole > pos) cached_until = hole;
                    const off_t to = hole > pos && hole < end ? hole : end;
                    add_range(out, pos, to,
                              unwritten ? Kind::cached : Kind::cached_hole);
                    pos = to;
                    continue;
                }
            }
            const off_t to = std::min(quiet_until, end);
            if (unwritten) add_range(out, pos, to, Kind::unwritten);
            pos = to;
        }
    };
    off_t pos = 0;
    for (const Range &r : inside) {
        gap(pos, r.start, false);
        if (r.kind == Kind::unwritten)
            gap(r.start, r.end, true);
        else
            add_range(out, r.start, r.end, r.kind);
        pos = r.end;
    }
    gap(pos, size, false);
    inside.swap(out);
}

// The data ranges as SEEK_DATA and SEEK_HOLE show them. While pages of a
// preallocated range are being written back, the two can disagree, so a
// file that shows a hole is scanned only once its dirty pages are on disk.
void seek_data(int fd, off_t size, Layout &out) {
    const off_t first_hole = lseek(fd, 0, SEEK_HOLE);
    if (first_hole < 0 || first_hole >= size || fdatasync(fd) != 0) {
        whole_file(size, out);
        return;
    }
    for (off_t pos = 0; pos < size;) {
        const off_t data = lseek(fd, pos, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;
        const off_t hole = data < 0 ? -1 : lseek(fd, data, SEEK_HOLE);
        if (data >= size) break;
        if (data < pos || hole <= data) {
            whole_file(size, out);
            return;
        }
        add_range(out.inside, data, std::min(hole, size), Kind::data);
        pos = hole;
    }
}

// The file system met last that has no FIEMAP, so that it is asked once
// (forget_no_fiemap in test_hooks.h resets it).
struct NoFiemap {
    bool seen = false;
    dev_t device = 0;
};
NoFiemap no_fiemap;

}  // namespace

void forget_no_fiemap() { no_fiemap = NoFiemap{}; }

void find_layout(int fd, const struct stat &st, Layout &out) {
    out.inside.clear();
    out.beyond.clear();
    out.tally = ExtentTally{};
    out.with_metadata = false;
    const off_t size = st.st_size;
    if (size == 0 && st.st_blocks == 0) return;
    Mapped mapped = Mapped::unsupported;
    if (!no_fiemap.seen || st.st_dev != no_fiemap.device) {
        mapped = map_extents(fd, size, out);
        if (mapped == Mapped::unsupported) no_fiemap = {true, st.st_dev};
    }
    if (mapped == Mapped::yes) {
        if (!out.beyond.empty() && speculative_beyond(fd)) out.beyond.clear();
        ask_cache(fd, size, out.inside);
        return;
    }
    out.inside.clear();
    out.beyond.clear();
    out.tally = ExtentTally{};
    if (size > 0) seek_data(fd, size, out);
}
