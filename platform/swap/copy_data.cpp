#include "swap/copy_data.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "errors.h"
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

// What the copy does with a range of the source.
enum class Kind : unsigned char {
    data,         // read, written and hashed
    unwritten,    // allocated, reads as zeros: allocated, never written
    cached,       // unwritten in the map, pages in the cache: allocated,
                  // read, and written and hashed where it is not all zeros
    cached_hole,  // a hole in the map, pages in the cache: the same, but
                  // allocated only where it is written
};

struct Range {
    off_t start;
    off_t end;
    Kind kind;
};

// The source as the copy lays it out: the ranges inside the size, in order
// (the gaps between them are holes), and the unwritten space beyond it.
struct Layout {
    std::vector<Range> inside;
    std::vector<Range> beyond;
    ExtentTally tally;  ///< the extents, as the map gave them
};

constexpr off_t OFF_MAX = std::numeric_limits<off_t>::max();

// Appends [start, end), merged with the range before when the two meet and
// are of one kind (ext4 cuts a long run into extents of 128 MiB).
void add(std::vector<Range> &out, off_t start, off_t end, Kind kind) {
    if (start >= end) return;
    if (!out.empty() && out.back().end == start && out.back().kind == kind)
        out.back().end = end;
    else
        out.push_back({start, end, kind});
}

void whole_file(off_t size, Layout &out) {
    out.inside.clear();
    out.beyond.clear();
    add(out.inside, 0, size, Kind::data);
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
                add(out.inside, begin, std::min(end, size),
                    unwritten ? Kind::unwritten : Kind::data);
            if (end > size && unwritten)
                add(out.beyond, std::max(begin, size), end, Kind::unwritten);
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
    auto gap = [&](off_t start, off_t end, bool unwritten) {
        for (off_t pos = start; pos < end;) {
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
                    const off_t to = hole > pos && hole < end ? hole : end;
                    add(out, pos, to,
                        unwritten ? Kind::cached : Kind::cached_hole);
                    pos = to;
                    continue;
                }
            }
            const off_t to = std::min(quiet_until, end);
            if (unwritten) add(out, pos, to, Kind::unwritten);
            pos = to;
        }
    };
    off_t pos = 0;
    for (const Range &r : inside) {
        gap(pos, r.start, false);
        if (r.kind == Kind::unwritten)
            gap(r.start, r.end, true);
        else
            add(out, r.start, r.end, r.kind);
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
        add(out.inside, data, std::min(hole, size), Kind::data);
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

void find_layout(int fd, const struct stat &st, Layout &out) {
    out.inside.clear();
    out.beyond.clear();
    out.tally = ExtentTally{};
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

// Asks for every allocated range at once, so that the file system can lay
// each out as one run (a file without holes is one call) and a full disk
// shows before a byte is written. A run within the size is allocated with
// mode 0, which also sets the size to where it ends (`reached`); a run
// that goes beyond the size keeps the size, which the data written or the
// final ftruncate set. The rest of the block that holds the end joins the
// two. A file system without fallocate simply allocates as it writes.
Status allocate_ahead(int dst, const Layout &layout, bool beyond, bool data,
                      off_t size, off_t block, off_t &reached) {
    off_t run_start = 0;
    off_t run_end = 0;  // empty
    bool supported = true;
    auto allocate = [&]() -> Status {
        if (run_end == run_start || !supported) return {};
        const int mode = run_end > size ? FALLOC_FL_KEEP_SIZE : 0;
        if (fallocate(dst, mode, run_start, run_end - run_start) == 0) {
            if (mode == 0) reached = std::max(reached, run_end);
            return {};
        }
        supported = errno != EOPNOTSUPP && errno != ENOSYS;
        return supported ? system_failure("fallocate", errno) : Status{};
    };
    const std::vector<Range> none;
    for (const std::vector<Range> *ranges :
         {&layout.inside, beyond ? &layout.beyond : &none}) {
        for (const Range &r : *ranges) {
            if (r.kind == Kind::cached_hole || (!data && r.kind == Kind::data))
                continue;
            const bool joins = run_end > run_start &&
                               (r.start == run_end ||
                                (run_end == size && r.start - size < block));
            if (joins) {
                run_end = r.end;
                continue;
            }
            const Status s = allocate();
            if (!s.ok()) return s;
            run_start = r.start;
            run_end = r.end;
        }
    }
    return allocate();
}

Status read_exactly(int fd, unsigned char *buf, std::size_t n, off_t pos) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got =
            pread(fd, buf + done, n - done, pos + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return system_failure("pread", errno);
        // Shorter than it was when the lease was taken: it changed.
        if (got == 0) return found(Cause::changed);
        done += static_cast<std::size_t>(got);
    }
    return {};
}

Status write_exactly(int fd, const unsigned char *buf, std::size_t n,
                     off_t pos) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t put =
            pwrite(fd, buf + done, n - done, pos + static_cast<off_t>(done));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return system_failure("pwrite", errno);
        if (put == 0) return found(Cause::stalled);
        done += static_cast<std::size_t>(put);
    }
    return {};
}

// A kernel that moves the data (ext4) takes it from the cache a page at a
// time, and a page that lies in a larger folio, as read-ahead caches a
// file read in order, costs it the buffers of the whole folio each time:
// 256 MiB read so took ext4 2 to 16 s to move, read into single pages a
// tenth of that. Reads without read-ahead cache single pages, so what is
// cached of the source goes first (clean pages only; the move writes the
// file's pages anyway) and it is read so.
void cache_single_pages(int fd) {
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
}

bool all_zeros(const unsigned char *p, std::size_t n) {
    return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

}  // namespace

void forget_no_fiemap() { no_fiemap = NoFiemap{}; }

unsigned char *copy_buffer() {
    static unsigned char *buffer = static_cast<unsigned char *>(
        std::aligned_alloc(DIRECT_ALIGN, COPY_CHUNK + 2 * DIRECT_ALIGN));
    return buffer;
}

Status copy_data(SourceGuard &src, int dst, const CopyAsk &ask,
                 CopyPlan &plan) {
    unsigned char *buf = copy_buffer();
    if (buf == nullptr) return found(Cause::no_memory);
    plan.size = src.snap.st_size;
    plan.segments.clear();
    plan.digest = Digest{};
    plan.allocated_worse = false;
    plan.allocated = ExtentTally{};
    Layout layout;
    find_layout(src.fd.get(), src.snap, layout);
    plan.original = layout.tally;
    off_t reached = 0;
    const off_t block = src.snap.st_blksize > 0 ? src.snap.st_blksize : 1;
    // Small files too: where the free space is fragmented, ext4 finds
    // them better runs when asked for their size at once than by delayed
    // allocation at the flush. Space kept past the end is not moved by a
    // kernel that moves the data: it stays the source's own.
    // Data that the file system keeps compressed is written without space
    // ahead: btrfs writes into space given ahead as it is, uncompressed,
    // and the copy would take as much more of the disk. What was reserved
    // but never written is still reserved for it.
    const bool data_ahead = !layout.tally.encoded;
    Status rc = ask.preallocate
                    ? allocate_ahead(dst, layout, ask.write, data_ahead,
                                     plan.size, block, reached)
                    : Status{};
    if (!rc.ok()) return rc;
    // Where the free space lies in small pieces, a copy may be no better
    // than a hole-riddled one before a byte of it is written; the blocks
    // given ahead tell. (Pages cached over a hole are allocated only as
    // they are written, and could join runs that are apart now.)
    const bool all_ahead =
        ask.preallocate && data_ahead &&
        std::none_of(
            layout.inside.begin(), layout.inside.end(),
            [](const Range &r) { return r.kind == Kind::cached_hole; });
    if (ask.write && ask.judge_ahead && all_ahead && plan.original.known) {
        rc = count_extents(dst, plan.size, false, plan.allocated);
        if (!rc.ok()) return rc;
        plan.allocated_worse = lies_worse(plan.allocated, plan.original);
        if (plan.allocated_worse) return {};
    }

    // After the last piece read the copy checks anyway, once it is whole.
    off_t read_end = 0;
    for (const Range &r : layout.inside)
        if (r.kind != Kind::unwritten) read_end = r.end;
    for (const Range &r : layout.inside) {
        if (r.kind == Kind::unwritten) continue;
        if (r.kind == Kind::data) plan.segments.push_back({r.start, r.end});
        // Nothing to read when nothing is written (hash_source reads what
        // a kernel that moves the data moves); pages cached over unwritten
        // extents are clean zeros by now (the map was asked with a flush),
        // and stay unwritten in a move.
        if (!ask.write) continue;
        rc = for_each_chunk(
            Segment{r.start, r.end}, [&](off_t pos, std::size_t n) {
                Status p = read_exactly(src.fd.get(), buf, n, pos);
                if (!p.ok()) return p;
                const off_t end = pos + static_cast<off_t>(n);
                // What is hashed is what the read-back will find: the pieces
                // written.
                bool kept = r.kind == Kind::data;
                if (kept || !all_zeros(buf, n)) {
                    p = write_exactly(dst, buf, n, pos);
                    if (!p.ok()) return p;
                    if (!kept) plan.segments.push_back({pos, end});
                    reached = std::max(reached, end);
                    kept = true;
                }
                if (ask.hash && kept)
                    chain_piece(plan.digest, static_cast<std::uint64_t>(pos), n,
                                hash_bytes(buf, n));
                // What the copy read is not the user's working set.
                if (!ask.source_goes || end < read_end)
                    posix_fadvise(src.fd.get(), pos, static_cast<off_t>(n),
                                  POSIX_FADV_DONTNEED);
                return end >= read_end || !ask.guarded ? Status{}
                                                       : guard_check(src);
            });
        if (!rc.ok()) return rc;
    }
    // A trailing hole or unwritten range has nothing written to set it.
    if (reached < plan.size && ftruncate(dst, plan.size) != 0)
        return system_failure("ftruncate", errno);
    return {};
}

Status hash_source(SourceGuard &src, CopyPlan &plan) {
    unsigned char *buf = copy_buffer();
    if (buf == nullptr) return found(Cause::no_memory);
    if (plan.size > static_cast<off_t>(2 * COPY_CHUNK))
        cache_single_pages(src.fd.get());
    plan.digest = Digest{};
    return for_each_piece(plan, [&](off_t pos, std::size_t n) {
        const Status p = read_exactly(src.fd.get(), buf, n, pos);
        if (p.ok())
            chain_piece(plan.digest, static_cast<std::uint64_t>(pos), n,
                        hash_bytes(buf, n));
        return p;
    });
}
