#include "swap/inode_swap.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "swap/ext4_move.h"
#include "swap/extent_count.h"
#include "swap/xfs_geometry.h"
#include "test_hooks.h"
#include "unique_fd.h"

bool inode_swap_off = false;
bool reflink_forks_unswapped = false;
bool times_miss_changes = false;

namespace {

// The kernel's own records, as its headers define them (ext4's is not in
// the uapi headers, and is in swap/ext4_move.h; XFS's come with
// xfslibs-dev, which the build need not have for a few ioctls; its geometry
// is in swap/xfs_geometry.h).
struct xfs_bstime {
    long tv_sec;
    std::int32_t tv_nsec;
};
struct xfs_bstat {
    std::uint64_t bs_ino;
    std::uint16_t bs_mode, bs_nlink;
    std::uint32_t bs_uid, bs_gid, bs_rdev;
    std::int32_t bs_blksize;
    std::int64_t bs_size;
    xfs_bstime bs_atime, bs_mtime, bs_ctime;
    std::int64_t bs_blocks;
    std::uint32_t bs_xflags;
    std::int32_t bs_extsize, bs_extents;
    std::uint32_t bs_gen;
    std::uint16_t bs_projid_lo, bs_forkoff, bs_projid_hi, bs_sick, bs_checked;
    unsigned char bs_pad[2];
    std::uint32_t bs_cowextsize, bs_dmevmask;
    std::uint16_t bs_dmstate, bs_aextents;
};
struct xfs_swapext {
    std::int64_t sx_version;
    std::int64_t sx_fdtarget;
    std::int64_t sx_fdtmp;
    std::int64_t sx_offset;
    std::int64_t sx_length;
    char sx_pad[16];
    struct xfs_bstat sx_stat;
};
#define XFS_IOC_SWAPEXT _IOWR('X', 109, struct xfs_swapext)
struct xfs_fsop_bulkreq {
    std::uint64_t *lastip;
    std::int32_t icount;
    void *ubuffer;
    std::int32_t *ocount;
};
#define XFS_IOC_FSBULKSTAT_SINGLE _IOWR('X', 102, struct xfs_fsop_bulkreq)
constexpr std::uint32_t XFS_FSOP_GEOM_FLAGS_V5SB = 1u << 15;
constexpr std::uint32_t XFS_FSOP_GEOM_FLAGS_REFLINK = 1u << 20;

// ext4's inode flags as FS_IOC_GETFLAGS shows them.
constexpr unsigned EXT4_EXTENTS_FL = 0x00080000;
constexpr unsigned EXT4_INLINE_DATA_FL = 0x10000000;
// A file mapped by extents, with its data neither inline nor journalled,
// nor encrypted, verity-protected or on DAX, whose extents can be moved.
constexpr unsigned EXT4_NOT_MOVABLE = EXT4_INLINE_DATA_FL | FS_JOURNAL_DATA_FL |
                                      FS_ENCRYPT_FL | FS_VERITY_FL | FS_DAX_FL;

enum class Kind : unsigned char { other, ext4, btrfs, xfs, xfs_reflink };

// What this module learnt of the file systems it met, each asked once for
// the device met last (forget_swap_ways_asked in test_hooks.h resets it).
struct KindAsked {
    bool known = false;
    dev_t device = 0;
    Kind kind = Kind::other;
};
KindAsked kind_asked;

// What changes_show_in_times found for the device it asked last.
struct TimesAsked {
    bool known = false;
    dev_t device = 0;
    bool fine = false;
};
TimesAsked times_asked;

// What release_freed_space counted on the device it was told of last: the
// bytes freed since the transaction that it last committed there, and how
// many may be freed before it commits one.
struct FreedSince {
    bool known = false;
    dev_t device = 0;
    std::uint64_t bytes = 0;
    std::uint64_t limit = 0;
};
FreedSince freed;

// What extents_movable found for the device it asked last.
struct MovesAsked {
    bool known = false;
    dev_t device = 0;
    bool movable = false;
};
MovesAsked moves;

Kind kind_of(int fd, dev_t device) {
    if (kind_asked.known && device == kind_asked.device) return kind_asked.kind;
    Kind kind = Kind::other;
    struct statfs fs {};
    if (fstatfs(fd, &fs) == 0) {
        switch (static_cast<unsigned long>(fs.f_type)) {
            case EXT4_SUPER_MAGIC:
                kind = Kind::ext4;
                break;
            case BTRFS_SUPER_MAGIC:
                kind = Kind::btrfs;
                break;
            case XFS_SUPER_MAGIC: {
                struct xfs_fsop_geom_v1 geometry {};
                if (ioctl(fd, XFS_IOC_FSGEOMETRY_V1, &geometry) == 0)
                    kind = (geometry.flags & XFS_FSOP_GEOM_FLAGS_REFLINK) != 0
                               ? Kind::xfs_reflink
                               : Kind::xfs;
                break;
            }
            default:
                break;
        }
    }
    kind_asked = {true, device, kind};
    return kind;
}

bool movable_on_ext4(unsigned flags) {
    return (flags & EXT4_EXTENTS_FL) != 0 && (flags & EXT4_NOT_MOVABLE) == 0;
}

bool busy(int err) { return err == EBUSY || err == EAGAIN || err == EINTR; }

// A range that reaches past the original's end is refused as invalid
// (EINVAL); `reach` is no further than the file reached when it was
// copied, so one shorter now was cut short since.
Status refused_range(const char *call, int err, int orig, std::uint64_t reach) {
    struct stat now {};
    if (err == EINVAL && fstat(orig, &now) == 0 &&
        static_cast<std::uint64_t>(now.st_size) < reach)
        return found(Cause::changed);
    return system_failure(call, err);
}

// Bytes [start, end) of a file.
struct Span {
    std::uint64_t start = 0, end = 0;
};

class MappedSpans {
  public:
    explicit MappedSpans(int fd) : fd_(fd) {}

    /// The first span from byte `at` on, within [at, end), taking in holes
    /// of no more than `bridge` bytes between its extents: empty at `end`
    /// where none is; [at, end) where the map cannot be had, for the call
    /// to try.
    Span next(std::uint64_t at, std::uint64_t end, std::uint64_t bridge) {
        std::uint32_t i = first_reaching(at);
        if (i == held_ && !last_) {
            if (!ask(at)) return {at, end};
            i = first_reaching(at);
        }
        if (i == held_) return {end, end};
        const struct fiemap_extent *e = map()->fm_extents;
        const std::uint64_t first =
            std::max<std::uint64_t>(at, e[i].fe_logical);
        std::uint64_t reach = e[i].fe_logical + e[i].fe_length;
        for (++i; i < held_ && e[i].fe_logical <= reach + bridge; ++i)
            reach = std::max<std::uint64_t>(reach,
                                            e[i].fe_logical + e[i].fe_length);
        return {std::min(end, first), std::min(end, std::max(first, reach))};
    }

    /// The map held is let go: the next span is asked of the file again.
    void forget() {
        held_ = 0;
        last_ = false;
    }

  private:
    struct fiemap *map() {
        return space_.map();
    }
    // The first extent held that ends after `at`; held_ where none does.
    std::uint32_t first_reaching(std::uint64_t at) {
        const struct fiemap_extent *e = map()->fm_extents;
        std::uint32_t i = 0;
        while (i < held_ && e[i].fe_logical + e[i].fe_length <= at) ++i;
        return i;
    }
    bool ask(std::uint64_t at) {
        held_ = 0;
        last_ = false;
        if (ask_map(fd_, map(), at, 0, MAP_EXTENTS_PER_CALL) != 0) return false;
        held_ = std::min(map()->fm_mapped_extents, MAP_EXTENTS_PER_CALL);
        last_ =
            held_ < MAP_EXTENTS_PER_CALL ||
            (map()->fm_extents[held_ - 1].fe_flags & FIEMAP_EXTENT_LAST) != 0;
        return true;
    }

    int fd_;
    MapSpace space_;
    std::uint32_t held_ = 0;  ///< extents held in map()
    bool last_ = false;       ///< the file's last extent is among them
};

}  // namespace

void forget_swap_ways_asked() {
    kind_asked = KindAsked{};
    moves = MovesAsked{};
    times_asked = TimesAsked{};
    freed = FreedSince{};
}

SwapWay swap_way(int fd, const struct stat &st, unsigned flags,
                 bool flags_known) {
    if (inode_swap_off) return SwapWay::names;
    switch (kind_of(fd, st.st_dev)) {
        case Kind::ext4:
            return flags_known && movable_on_ext4(flags) ? SwapWay::move_extents
                                                         : SwapWay::names;
        case Kind::xfs:
            return SwapWay::swap_extents;
        case Kind::btrfs:
        case Kind::xfs_reflink:
            return SwapWay::dedupe;
        case Kind::other:
            break;
    }
    return SwapWay::names;
}

// Measured on an image whose free space lay in 64 KiB holes: 64 files of
// 64 KiB to 64 MiB, 11,454 extents, came to 5,207 with space given ahead
// and 5,150 allocated at the flush (as cp's copies), where XFS's came to 64
// either way.
bool allocates_better_at_flush(int fd, dev_t device) {
    return kind_of(fd, device) == Kind::btrfs;
}

namespace {

// An eighth of what is free on the file system of `fd` now: as long as no
// more is kept from the allocator, a copy finds nearly all of the runs it
// could. Nothing is committed where the file system cannot tell.
std::uint64_t freed_limit(int fd) {
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0) return UINT64_MAX;
    return static_cast<std::uint64_t>(fs.f_bavail) *
           static_cast<std::uint64_t>(fs.f_bsize) / 8;
}

}  // namespace

// btrfs gives no extent freed in a transaction to a new allocation until
// that transaction is committed, which it does every 30 s of its own: a run
// that rewrites more in that time than the large runs of free space hold
// leaves the copies after it only the smaller ones, while the runs that the
// files before them gave up wait for the commit. On an image of 1,000 files
// (2 GB, 1 GB free), 950 of them in one extent, a plain run kept 226 copies
// out as worse and left the fragmented files in 1,905 extents; committing
// each time an eighth of the free space had been given up (12 commits),
// every copy was taken and the files came to 1,000 extents. A commit
// writes the file system's own metadata, and other files' dirty data only
// under flushoncommit (BTRFS_IOC_SYNC would write it always): the commit
// that the kernel makes of its own, only sooner. Its failure costs only
// layout.
void release_freed_space(int dirfd, dev_t device, off_t bytes) {
    if (bytes <= 0 || kind_of(dirfd, device) != Kind::btrfs) return;
    if (!freed.known || freed.device != device)
        freed = FreedSince{true, device, 0, freed_limit(dirfd)};
    freed.bytes += static_cast<std::uint64_t>(bytes);
    if (freed.bytes < freed.limit) return;
    std::uint64_t transid = 0;
    if (ioctl(dirfd, BTRFS_IOC_START_SYNC, &transid) == 0)
        ioctl(dirfd, BTRFS_IOC_WAIT_SYNC, &transid);
    freed.bytes = 0;
    freed.limit = freed_limit(dirfd);
}

bool dedupe_leaves_unwritten(int fd, dev_t device) {
    return kind_of(fd, device) == Kind::xfs_reflink;
}

bool forks_swappable_on_reflink(int fd, dev_t device, const struct fsxattr &fsx,
                                bool fsx_known) {
    return !inode_swap_off && !reflink_forks_unswapped && fsx_known &&
           (fsx.fsx_xflags & ~FS_XFLAG_HASATTR) == 0 && fsx.fsx_extsize == 0 &&
           fsx.fsx_cowextsize == 0 && kind_of(fd, device) == Kind::xfs_reflink;
}

bool changes_show_in_times(int dirfd, dev_t device) {
    if (times_miss_changes) return false;
    if (times_asked.known && device == times_asked.device)
        return times_asked.fine;
    const UniqueFd probe(
        openat(dirfd, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600));
    if (!probe.valid()) return false;  // asked again with the next file
    // Two writes within a tick of a clock that keeps times coarse leave the
    // same times; three pairs in a row that all cross a tick do not happen.
    bool fine = true;
    for (int i = 0; i < 3 && fine; ++i) {
        struct stat first {};
        struct stat second {};
        fine = pwrite(probe.get(), "a", 1, 0) == 1 &&
               fstat(probe.get(), &first) == 0 &&
               pwrite(probe.get(), "b", 1, 0) == 1 &&
               fstat(probe.get(), &second) == 0 &&
               (first.st_ctim.tv_sec != second.st_ctim.tv_sec ||
                first.st_ctim.tv_nsec != second.st_ctim.tv_nsec);
    }
    times_asked = {true, device, fine};
    return fine;
}

bool on_ext4(int fd, dev_t device) { return kind_of(fd, device) == Kind::ext4; }

bool extents_movable(int orig, int dirfd, dev_t device) {
    if (moves.known && device == moves.device) return moves.movable;
    const UniqueFd donor(
        openat(dirfd, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600));
    if (!donor.valid()) return false;  // asked again with the next file
    // A move of nothing is refused as such (EINVAL), or done (0), where
    // moves are let be; a refusal of moves says so first (EOPNOTSUPP for
    // data journalling or bigalloc, EPERM where a policy forbids them).
    struct move_extent nothing {};
    nothing.donor_fd = static_cast<std::uint32_t>(donor.get());
    const bool movable = ioctl(orig, EXT4_IOC_MOVE_EXT, &nothing) == 0 ||
                         errno == EINVAL || errno == ENODATA;
    moves = MovesAsked{true, device, movable};
    return movable;
}

bool moves_refused(dev_t device) {
    return moves.known && device == moves.device && !moves.movable;
}

int reopen_writable(int fd, int &status) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    // The read-back goes through it: no more than the copy may it touch
    // the access time.
    const int flags = O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    status = O_NONBLOCK | O_NOATIME;
    const int opened = open(path, flags | O_NOATIME);
    if (opened >= 0 || errno != EPERM) return opened;
    status = O_NONBLOCK;
    return open(path, flags);
}

Status move_extents(int orig, int donor, off_t size, off_t block_size) {
    if (size <= 0) return {};
    if (block_size <= 0) return found(Cause::not_swap);
    const auto block = static_cast<std::uint64_t>(block_size);
    const std::uint64_t blocks =
        (static_cast<std::uint64_t>(size) + block - 1) / block;
    std::uint64_t at = 0;
    int retries = 0;
    MappedSpans spans(orig);
    while (at < blocks) {
        // A span without holes at a time, holes stepped over: a move across
        // a hole tells fewer blocks moved than it moved (the next call would
        // move those back), one begun after the last extent moves nothing
        // and succeeds, and one begun in a hole moves only as many blocks
        // as the next extent has (Linux 7.3).
        const Span span = spans.next(at * block, blocks * block, 0);
        if (span.start >= blocks * block) break;
        at = span.start / block;
        struct move_extent me {};
        me.donor_fd = static_cast<std::uint32_t>(donor);
        me.orig_start = at;
        me.donor_start = at;
        me.len = (span.end + block - 1) / block - at;
        const int rc = ioctl(orig, EXT4_IOC_MOVE_EXT, &me);
        at += me.moved_len;
        if (rc == 0 && me.moved_len > 0) {
            swap_step_done(SwapStep::extents_moved);
            continue;
        }
        // Nothing is mapped from here to the end: nothing more to move.
        if (rc != 0 && errno == ENODATA) return {};
        if (rc != 0 && !busy(errno))
            return refused_range("EXT4_IOC_MOVE_EXT", errno, orig,
                                 static_cast<std::uint64_t>(size));
        // The copy was given blocks wherever the file had data or space
        // when it was copied; data where the copy has none was written
        // since, into a hole, and no move takes it.
        if (rc == 0 &&
            MappedSpans(donor).next(at * block, blocks * block, 0).start !=
                at * block)
            return found(Cause::changed);
        // A page written since and not yet on the disk (a range the cache
        // holds for blocks not yet given, which no move takes), or in
        // writeback, or a call that moved nothing: written back, and a few
        // more tries, then the file is left as far as it got, whole either
        // way.
        if (rc == 0 || errno == EBUSY) fdatasync(orig);
        // A hole punched since the map was asked is a span no more.
        spans.forget();
        if (++retries > 3)
            return rc != 0 ? found(Cause::changed) : found(Cause::stalled);
    }
    return {};
}

namespace {

// Where the attribute fork of the XFS inode open as `fd` begins, in bytes
// into the room that the inode's core leaves: 0 where it has none, -1
// where it cannot be asked.
int attribute_fork_start(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return -1;
    std::uint64_t inode = st.st_ino;
    struct xfs_bstat bs {};
    struct xfs_fsop_bulkreq req {};
    req.lastip = &inode;
    req.icount = 1;
    req.ubuffer = &bs;
    if (ioctl(fd, XFS_IOC_FSBULKSTAT_SINGLE, &req) != 0) return -1;
    return bs.bs_forkoff;
}

}  // namespace

// Attributes few and small enough are kept in the inode, after a header of
// 4 bytes, each in 3 bytes and its name and value; the fork that holds
// them begins where the room left by the core, less their bytes, rounded
// down to 8, begins, and moves only to make more room for them. A donor
// that has some already (an ACL its directory passes on) has its fork
// begin where they put it; as many bytes more as lie between that and the
// original's start move it there. (Older file systems, before version 5,
// which this kernel no longer mounts, are left as they are.)
void give_donor_attribute_room_of(int orig, int donor) {
    const int start = attribute_fork_start(orig);
    const int donor_start = attribute_fork_start(donor);
    if (start <= 0 || donor_start < 0 ||
        (donor_start != 0 && donor_start <= start))
        return;
    struct xfs_fsop_geom_v1 g {};
    if (ioctl(donor, XFS_IOC_FSGEOMETRY_V1, &g) != 0 ||
        (g.flags & XFS_FSOP_GEOM_FLAGS_V5SB) == 0)
        return;
    constexpr int CORE = 176, HEADER = 4, ENTRY = 3, NAME = 10;
    constexpr int LARGEST_VALUE = 254;
    char name[] = "user.packwalk.0";
    static const char zeros[LARGEST_VALUE] = {};
    int left = (donor_start == 0 ? static_cast<int>(g.inodesize) - CORE - HEADER
                                 : donor_start) -
               start;
    int set = 0;
    while (left > 0 && set < 10) {
        const int rest = left - ENTRY - NAME;
        if (rest < 0) break;
        // A value too long for one goes in two, the second no shorter
        // than a name.
        const int value =
            rest <= LARGEST_VALUE ? rest : std::min(200, rest - ENTRY - NAME);
        name[sizeof name - 2] = static_cast<char>('0' + set);
        if (fsetxattr(donor, name, zeros, static_cast<std::size_t>(value),
                      XATTR_CREATE) != 0)
            break;
        ++set;
        left -= ENTRY + NAME + value;
    }
    if (left == 0 && attribute_fork_start(donor) == start) return;
    for (int i = 0; i < set; ++i) {
        name[sizeof name - 2] = static_cast<char>('0' + i);
        fremovexattr(donor, name);
    }
}

Status swap_extents(int orig, int donor, const struct stat &copied) {
    struct xfs_swapext sx {};
    sx.sx_fdtarget = orig;
    sx.sx_fdtmp = donor;
    sx.sx_length = copied.st_size;
    sx.sx_stat.bs_mtime.tv_sec = copied.st_mtim.tv_sec;
    sx.sx_stat.bs_mtime.tv_nsec =
        static_cast<std::int32_t>(copied.st_mtim.tv_nsec);
    sx.sx_stat.bs_ctime.tv_sec = copied.st_ctim.tv_sec;
    sx.sx_stat.bs_ctime.tv_nsec =
        static_cast<std::int32_t>(copied.st_ctim.tv_nsec);
    if (ioctl(orig, XFS_IOC_SWAPEXT, &sx) == 0) {
        swap_step_done(SwapStep::forks_swapped);
        return {};
    }
    // The times differ: someone wrote to it, or changed it, since.
    if (errno == EBUSY) return found(Cause::changed);
    return system_failure("XFS_IOC_SWAPEXT", errno);
}

namespace {

// The kernel compares the two files a page at a time, each read from the
// device on its own where it is not cached, which ran at some 40 MB/s on a
// virtio disk. Asked ahead, the reads go out together and in large pieces.
// The kernel reads ahead at most a window per request, hence the windows.
void read_both_ahead(int donor, int orig, std::uint64_t at, std::uint64_t end) {
    constexpr std::uint64_t WINDOW = std::uint64_t{512} << 10;
    for (; at < end; at += WINDOW) {
        const auto n =
            static_cast<off_t>(end - at < WINDOW ? end - at : WINDOW);
        posix_fadvise(donor, static_cast<off_t>(at), n, POSIX_FADV_WILLNEED);
        posix_fadvise(orig, static_cast<off_t>(at), n, POSIX_FADV_WILLNEED);
    }
}

// Dedupes [at, end) of the donor into the original, where the donor has
// data or space throughout. The kernel may take less per call than asked;
// each call asks for the rest, up to a size that keeps the two files
// locked only briefly and the pages read for the comparison few. While one
// piece is compared, the next one is on its way from the device. Sets
// `ended` where the original grew since the copy, and nothing more is to
// be shared.
Status dedupe_span(int donor, int orig, std::uint64_t at, std::uint64_t end,
                   bool &ended) {
    constexpr std::uint64_t PER_CALL = std::uint64_t{8} << 20;
    alignas(struct file_dedupe_range) unsigned char
        space[sizeof(struct file_dedupe_range) +
              sizeof(struct file_dedupe_range_info)];
    auto *range = reinterpret_cast<struct file_dedupe_range *>(space);
    struct file_dedupe_range_info &info = range->info[0];
    std::uint64_t asked_ahead = end - at < PER_CALL ? end : at + PER_CALL;
    read_both_ahead(donor, orig, at, asked_ahead);
    while (at < end) {
        std::memset(space, 0, sizeof space);
        range->src_offset = at;
        range->src_length = end - at < PER_CALL ? end - at : PER_CALL;
        range->dest_count = 1;
        info.dest_fd = orig;
        info.dest_offset = at;
        const std::uint64_t next = at + range->src_length;
        if (asked_ahead < end && next >= asked_ahead) {
            const std::uint64_t to =
                end - next < PER_CALL ? end : next + PER_CALL;
            read_both_ahead(donor, orig, asked_ahead, to);
            asked_ahead = to;
        }
        if (ioctl(donor, FIDEDUPERANGE, range) != 0)
            return refused_range("FIDEDUPERANGE", errno, orig, next);
        if (info.status == FILE_DEDUPE_RANGE_DIFFERS)
            return found(Cause::changed);
        if (info.status < 0)
            return refused_range("FIDEDUPERANGE", -info.status, orig, next);
        // Less than a block left that is not the end of both files (the
        // original grew since the copy): it keeps its own block.
        if (info.bytes_deduped == 0) {
            ended = true;
            return {};
        }
        swap_step_done(SwapStep::range_deduped);
        // Neither file's pages are of further use: the original's, kept
        // from the copy for the comparison, are no one's working set.
        posix_fadvise(donor, static_cast<off_t>(at),
                      static_cast<off_t>(info.bytes_deduped),
                      POSIX_FADV_DONTNEED);
        posix_fadvise(orig, static_cast<off_t>(at),
                      static_cast<off_t>(info.bytes_deduped),
                      POSIX_FADV_DONTNEED);
        at += info.bytes_deduped;
    }
    return {};
}

}  // namespace

// Only where the donor has data or space: it was given them where the file
// had them when it was copied, and what the file has elsewhere now (a hole
// filled since) keeps its own blocks. A hole compared is read as zeros
// from both files and shared as nothing; a small one costs less so than a
// call of its own for each piece around it (a file of 4 KiB pieces 4 KiB
// apart took twice as long that way).
Status dedupe_into(int donor, int orig, off_t size) {
    constexpr std::uint64_t BRIDGED_HOLE = std::uint64_t{64} << 10;
    const auto end = static_cast<std::uint64_t>(size);
    bool ended = false;
    MappedSpans spans(donor);
    for (std::uint64_t at = 0; at < end && !ended;) {
        const Span span = spans.next(at, end, BRIDGED_HOLE);
        if (span.start >= end) break;
        const Status rc = dedupe_span(donor, orig, span.start, span.end, ended);
        if (!rc.ok()) return rc;
        at = span.end;
    }
    return {};
}
