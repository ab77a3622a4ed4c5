#include "swap/copy_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "errors.h"
#include "swap/source_layout.h"
#include "test_hooks.h"

bool punch_refused = false;

namespace {

using Kind = RangeKind;

// The longest hole that space given ahead runs on over (see
// CopyAsk::bridge_holes), given for the moment of the copy only: the
// longest over which a read reads on.
constexpr off_t BRIDGED_HOLE = static_cast<off_t>(READ_ON_STEP);

// Asks for every allocated range at once, so that the file system can lay
// each out as one run (a file without holes is one call) and a full disk
// shows before a byte is written. A run within the size is allocated with
// mode 0, which also sets the size to where it ends (`reached`); a run
// that goes beyond the size keeps the size, which the data written or the
// final ftruncate set. The rest of the block that holds the end joins the
// two. A file system without fallocate simply allocates as it writes.
// Holes of no more than BRIDGED_HOLE are given space with the pieces around
// them where `bridge` asks it, and punched out again; no more of them in a
// run than it has data, so that the copy never holds more than twice its
// data's space for the moment. A file system that punches no holes, or a
// disk too full for the holes' space for the moment, sets `unbridged`,
// the space given so far staying.
Status allocate_ahead(int dst, const Layout &layout, bool beyond, bool data,
                      bool bridge, off_t size, off_t block, off_t &reached,
                      bool &unbridged) {
    off_t run_start = 0;
    off_t run_end = 0;  // empty
    bool supported = true;
    struct Hole {
        off_t start, end;
    };
    std::vector<Hole> bridged;  // holes inside the run, punched once it is
    off_t bridged_bytes = 0;
    auto allocate = [&]() -> Status {
        if (run_end == run_start || !supported) return {};
        const int mode = run_end > size ? FALLOC_FL_KEEP_SIZE : 0;
        const bool ok =
            fallocate(dst, mode, run_start, run_end - run_start) == 0;
        if (!ok && errno == ENOSPC && !bridged.empty()) {
            unbridged = true;
            return {};
        }
        if (ok) {
            if (mode == 0) reached = std::max(reached, run_end);
            for (const Hole &h : bridged) {
                if (punch_refused) {
                    errno = EOPNOTSUPP;
                } else if (fallocate(dst,
                                     FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                     h.start, h.end - h.start) == 0) {
                    continue;
                }
                unbridged = errno == EOPNOTSUPP || errno == ENOSYS;
                return unbridged ? Status{}
                                 : system_failure("fallocate", errno);
            }
            bridged.clear();
            bridged_bytes = 0;
            return {};
        }
        supported = errno != EOPNOTSUPP && errno != ENOSYS;
        return supported ? system_failure("fallocate", errno) : Status{};
    };
    const std::vector<Range> none;
    for (const std::vector<Range> *ranges :
         {&layout.inside, beyond ? &layout.beyond : &none}) {
        bool passed = false;  // a range left out since the last one taken
        for (const Range &r : *ranges) {
            if (r.kind == Kind::cached_hole ||
                (!data && r.kind == Kind::data)) {
                passed = true;
                continue;
            }
            const bool joins = run_end > run_start &&
                               (r.start == run_end ||
                                (run_end == size && r.start - size < block));
            // Only a hole, and only within the size: a range left out
            // between is not one.
            const off_t hole = r.start - run_end;
            const bool bridges =
                bridge && data && !passed && ranges == &layout.inside &&
                run_end > run_start && hole > 0 && hole <= BRIDGED_HOLE &&
                bridged_bytes + hole <= run_end - run_start - bridged_bytes;
            passed = false;
            if (joins) {
                run_end = r.end;
                continue;
            }
            if (bridges) {
                bridged.push_back({run_end, r.start});
                bridged_bytes += hole;
                run_end = r.end;
                continue;
            }
            const Status s = allocate();
            if (!s.ok() || unbridged) return s;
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

// Whether the kernel's move of extents (ext4) takes a folio of the cache
// whole, asked once of the running kernel.
struct FolioMovesAsked {
    bool known = false;
    bool whole = false;
};
FolioMovesAsked folio_moves;

// ext4's move of extents was reworked for large folios: 6.18 lacks it,
// 7.3 has it, and 6.19 is taken as the first to have it.
bool moves_whole_folios() {
    if (!folio_moves.known) {
        struct utsname u {};
        unsigned major = 0, minor = 0;
        folio_moves.known = true;
        folio_moves.whole =
            uname(&u) == 0 &&
            std::sscanf(u.release, "%u.%u", &major, &minor) == 2 &&
            (major > 6 || (major == 6 && minor >= 19));
    }
    return folio_moves.whole;
}

// A kernel that moves the data (ext4) takes it from the cache. One that
// moves a page at a time (before 6.19) costs the buffers of the whole folio
// for each page that lies in a larger folio, as read-ahead caches a file
// read in order: 256 MiB read so took ext4 2 to 16 s to move on 6.18, read
// into single pages a tenth of that. Reads without read-ahead cache single
// pages, so what is cached of the source goes first (clean pages only; the
// move writes the file's pages anyway) and it is read so. One that moves a
// folio whole does one exchange of extents per folio instead of per page,
// but a folio over several of the original's extents is written again for
// each: on 7.3, 1 GiB in 4 files of one extent each moved in 0.5 to 2.1 s
// read with read-ahead, 2.1 to 5.9 s read into single pages, while 714 MiB
// in 64 KiB pieces on an image on the disk took 6.3 s and 835 MiB written
// with read-ahead, 2.6 s and 718 MiB in single pages. So folios only where
// the original's extents are, on the whole, no shorter than the largest
// folio that read-ahead makes.
constexpr off_t LARGEST_FOLIO = off_t{2} << 20;

// True when the source is to be read into single pages.
bool cache_for_the_move(int fd, const CopyPlan &plan) {
    const ExtentTally &o = plan.original;
    if (moves_whole_folios() && o.known && o.extents > 0 &&
        plan.size / static_cast<off_t>(o.extents) >= LARGEST_FOLIO)
        return false;
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    return true;
}

// How much is written before it is sent to the device, where it can be.
constexpr off_t WRITE_OUT_EVERY = off_t{4} << 20;

// Without read-ahead each read waits for the device alone. Asked ahead
// (which caches single pages too), the next pieces are on their way while
// one is hashed.
constexpr off_t SINGLE_PAGES_AHEAD = off_t{2} << 20;

bool all_zeros(const unsigned char *p, std::size_t n) {
    return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

}  // namespace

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
    plan.unwritten_inside = std::any_of(
        layout.inside.begin(), layout.inside.end(), [](const Range &r) {
            return r.kind == Kind::unwritten || r.kind == Kind::cached;
        });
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
    // Data kept with the metadata stays there in a copy written without
    // space ahead (ext4 keeps a small file's data in its inode only while
    // it has no blocks); given space, it would lie in a block of its own.
    const bool data_ahead = !layout.tally.encoded;
    const bool ahead = ask.preallocate && !layout.with_metadata &&
                       (ask.preallocate_fragmented ||
                        !(layout.tally.known && layout.tally.extents > 1));
    bool unbridged = false;
    Status rc = ahead ? allocate_ahead(dst, layout, ask.write, data_ahead,
                                       ask.bridge_holes, plan.size, block,
                                       reached, unbridged)
                      : Status{};
    // Nothing is written yet: what was given goes, and the space is given
    // again without the holes.
    if (rc.ok() && unbridged) {
        if (ftruncate(dst, 0) != 0) return system_failure("ftruncate", errno);
        reached = 0;
        unbridged = false;
        rc = allocate_ahead(dst, layout, ask.write, data_ahead, false,
                            plan.size, block, reached, unbridged);
    }
    if (!rc.ok()) return rc;
    // Where the free space lies in small pieces, a copy may be no better
    // than a hole-riddled one before a byte of it is written; the blocks
    // given ahead tell. (Pages cached over a hole are allocated only as
    // they are written, and could join runs that are apart now.)
    const bool all_ahead =
        ahead && data_ahead &&
        std::none_of(
            layout.inside.begin(), layout.inside.end(),
            [](const Range &r) { return r.kind == Kind::cached_hole; });
    if (ask.write && ask.judge_ahead && all_ahead && plan.original.known) {
        rc = count_extents(dst, plan.size, false, plan.allocated);
        if (!rc.ok()) return rc;
        plan.allocated_worse =
            kept_out(plan.allocated, plan.original, ask.better_only);
        if (plan.allocated_worse) return {};
    }

    // Where the space was given ahead, what was written goes out to it while
    // the next pieces are read, rather than all at the flush: the device
    // writes while it reads. (Where the file system allocates at the flush,
    // writing out early would allocate in pieces.)
    const bool write_out_early = ahead && data_ahead;
    off_t flushed = 0;
    const bool keep_read =
        ask.source_compared && plan.size <= SOURCE_KEPT_FOR_COMPARISON;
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
                    if (write_out_early && end - flushed >= WRITE_OUT_EVERY) {
                        sync_file_range(dst, flushed, end - flushed,
                                        SYNC_FILE_RANGE_WRITE);
                        flushed = end;
                    }
                    if (!kept) plan.segments.push_back({pos, end});
                    reached = std::max(reached, end);
                    kept = true;
                }
                if (ask.hash && kept)
                    chain_piece(plan.digest, static_cast<std::uint64_t>(pos), n,
                                hash_bytes(buf, n));
                // What the copy read is not the user's working set.
                if (!keep_read && (!ask.source_goes || end < read_end))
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
    const bool single = plan.size > static_cast<off_t>(2 * COPY_CHUNK) &&
                        cache_for_the_move(src.fd.get(), plan);
    plan.digest = Digest{};
    off_t asked = 0;
    return for_each_piece(plan, [&](off_t pos, std::size_t n) {
        const off_t want = std::min(
            plan.size, pos + static_cast<off_t>(n) + SINGLE_PAGES_AHEAD);
        if (single && want > asked) {
            asked = std::max(asked, pos);
            posix_fadvise(src.fd.get(), asked, want - asked,
                          POSIX_FADV_WILLNEED);
            asked = want;
        }
        const Status p = read_exactly(src.fd.get(), buf, n, pos);
        if (p.ok())
            chain_piece(plan.digest, static_cast<std::uint64_t>(pos), n,
                        hash_bytes(buf, n));
        return p;
    });
}
