// DosCopy: a fresh file that differs from the source in nothing but where
// its bytes lie, or no file at all.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "directories.h"
#include "errors.h"
#include "fatal_signals.h"
#include "mount_points.h"
#include "platform.h"
#include "swap/copy_data.h"
#include "swap/copy_metadata.h"
#include "swap/copy_verify.h"
#include "swap/deferred_close.h"
#include "swap/extent_count.h"
#include "swap/inode_swap.h"
#include "swap/read_ahead.h"
#include "swap/source_facts.h"
#include "swap/source_guard.h"
#include "swap/swap.h"
#include "test_hooks.h"
#include "unique_fd.h"

namespace {

struct Target {
    int dir = -1;  ///< its directory's, which the directory's pin keeps open
    UniqueFd fd;
    std::string name;
    bool named = true;  ///< false for a donor made without a name
};

// Creates the copy under the temporary name, never over or through
// anything that exists, readable by its owner only until the real mode is
// set. The signals are held from before the file exists until it is
// registered, so that no signal can leave it. (A copy made without a name,
// O_TMPFILE, would need no hold, but ext4 lays out the blocks of a file
// that has no name worse where the free space is fragmented, and one
// linked at once is watched by inotify under a name of its own, "#" and
// its inode, that no program watching the directory can make sense of.)
Status create_target(Target &t) {
    hold_fatal_signals();
    t.fd.reset(openat(t.dir, t.name.c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600));
    const int err = errno;
    if (t.fd.valid())
        fatal_signals_set_partial(t.dir, t.name.c_str(), t.fd.get());
    release_fatal_signals();
    if (!t.fd.valid() && err == EEXIST) return found(Cause::leftover);
    return t.fd.valid() ? Status{} : system_failure("openat", err);
}

// A donor is never linked: the directory does not change (no entry, no
// mtime, no event for those who watch it) and no crash can leave it. The
// temporary name must be free all the same, as for any copy: a file under
// it is what an earlier run left, or someone else's.
// A signal that ends the run meanwhile has nothing to remove, yet the user
// is told, as for a named copy, that the file in hand was left as it was:
// the donor is registered under the name, which never holds it.
Status create_donor(Target &t) {
    t.named = false;
    struct statx st {};
    if (look_here(t.dir, t.name.c_str(), STATX_TYPE, st) == 0)
        return found(Cause::leftover);
    if (errno != ENOENT) return system_failure("statx", errno);
    t.fd.reset(openat(t.dir, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600));
    if (!t.fd.valid()) return system_failure("openat", errno);
    fatal_signals_set_partial(t.dir, t.name.c_str(), t.fd.get());
    return {};
}

// Removes the copy that this call made, and only if its name still holds
// it: someone may have renamed it away and put another there. A donor has
// no name: it goes with its descriptor.
void remove_target(const Target &t) {
    if (!t.named) {
        fatal_signals_clear_partial();
        return;
    }
    struct stat mine {};
    struct statx named {};
    hold_fatal_signals();
    if (fstat(t.fd.get(), &mine) == 0 &&
        look_here(t.dir, t.name.c_str(), STATX_INO, named) == 0 &&
        id_of(mine) == id_of(named))
        unlinkat(t.dir, t.name.c_str(), 0);
    fatal_signals_clear_partial();
    release_fatal_signals();
}

// The copy stays open until the swap is over, so that its inode cannot be
// freed and its number given to another file while the swap tells files
// apart by device and inode. A write error that a network or FUSE file
// system reports only when the file is closed has already shown in the
// flush when verification is on; without it, the copy is closed now and
// kept open through a second descriptor.
Status keep_target(Target &t) {
    if (verify_enabled()) return {};
    UniqueFd kept(fcntl(t.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!kept.valid()) return system_failure("fcntl", errno);
    fatal_signals_set_partial(t.dir, t.name.c_str(), kept.get());
    const int closed = close(t.fd.release());
    const int err = errno;
    t.fd = std::move(kept);
    return closed == 0 ? Status{} : system_failure("close", err);
}

// What the copy is of, for reading ahead what comes after it.
struct Source {
    Directory *dir;
    const std::string &current;
};

// The extents of the original and of the copy that the last whole copy
// was judged by, for last_copy_extents.
struct Judged {
    bool known = false;
    unsigned long original = 0, copy = 0;
};
Judged judged;

// What DosCopy was asked: a copy that lies no better than the original is
// kept out too (DCPY_BETTER_ONLY).
bool better_only = false;

// A piece of a file's map: bytes [logical, logical + length) at physical.
struct Piece {
    std::uint64_t logical = 0, physical = 0, length = 0;
};

// The tally of the original as a dedupe will leave it, where that leaves
// its unwritten extents in their own blocks (see dedupe_leaves_unwritten):
// the copy's extents, but for the original's unwritten ones, which stay.
// Judged by the copy alone, a file given space ahead and written in part,
// in one run, came out in a run for each piece.
Status tally_as_deduped(int original, int copy, off_t size, ExtentTally &out) {
    std::vector<Piece> kept, result;
    bool known = false;
    Status rc = for_each_extent(
        original, size, false, known, [&](const fiemap_extent &e) {
            if ((e.fe_flags & FIEMAP_EXTENT_UNWRITTEN) != 0)
                kept.push_back({e.fe_logical, e.fe_physical, e.fe_length});
        });
    if (!rc.ok() || kept.empty()) return rc;
    // Both maps come in the order of the file: one pass over each.
    std::size_t next = 0;  // the first kept piece that ends after `at`
    rc = for_each_extent(copy, size, false, known, [&](const fiemap_extent &e) {
        std::uint64_t at = e.fe_logical;
        const std::uint64_t end = e.fe_logical + e.fe_length;
        while (next < kept.size() &&
               kept[next].logical + kept[next].length <= at)
            ++next;
        for (std::size_t i = next; i < kept.size() && kept[i].logical < end;
             ++i) {
            const Piece &k = kept[i];
            if (k.logical > at)
                result.push_back(
                    {at, e.fe_physical + (at - e.fe_logical), k.logical - at});
            at = std::max(at, k.logical + k.length);
        }
        if (at < end)
            result.push_back(
                {at, e.fe_physical + (at - e.fe_logical), end - at});
    });
    if (!rc.ok()) return rc;
    result.insert(result.end(), kept.begin(), kept.end());
    std::sort(result.begin(), result.end(), [](const Piece &a, const Piece &b) {
        return a.logical < b.logical;
    });
    ExtentTally tally;
    tally.known = out.known;
    for (const Piece &p : result) {
        struct fiemap_extent e {};
        e.fe_logical = p.logical;
        e.fe_physical = p.physical;
        e.fe_length = p.length;
        tally_extent(tally, e, size);
    }
    tally.shared = out.shared;
    tally.encoded = out.encoded;
    out = tally;
    return {};
}

// Whether the copy, as it lies now, is to be kept out (kept_out): it lies
// worse than the original, or, asked for a better one only, no better.
// Without verification its data may not be allocated yet: the map is then
// asked after a flush. `original` is the original's descriptor where a
// dedupe will lay it out, -1 otherwise; with `either`, the file may get
// the copy's layout or the dedupe's, and neither may be worse.
Status judge_layout(int fd, FinishedCopy &out, int original = -1,
                    bool either = false) {
    if (!out.plan.original.known) return {};
    ExtentTally copy;
    Status rc = count_extents(fd, out.plan.size, !verify_enabled(), copy);
    const bool worse_as_copy =
        either && rc.ok() && kept_out(copy, out.plan.original, better_only);
    if (rc.ok() && copy.known && original >= 0)
        rc = tally_as_deduped(original, fd, out.plan.size, copy);
    if (rc.ok())
        out.lies_worse =
            worse_as_copy || kept_out(copy, out.plan.original, better_only);
    if (rc.ok() && copy.known)
        judged = {true, out.plan.original.extents, copy.extents};
    return rc;
}

// A copy whose space, given ahead, lay worse than the original already:
// it goes without its data.
Status allocated_worse(int fd, FinishedCopy &out) {
    out.lies_worse = true;
    judged = {true, out.plan.original.extents, out.plan.allocated.extents};
    // Still told from other files by its inode, until it goes.
    return fstat(fd, &out.st) == 0 ? Status{} : system_failure("fstat", errno);
}

// The way of names: a copy that differs from the original in nothing but
// its layout, data, attributes and all, read back before it may replace
// the original.
Status fill_copy(SourceGuard &src, const SourceFacts &facts, Target &t,
                 const NewFile &made, const DirectoryFlags &dir,
                 const Source &ahead, FinishedCopy &out) {
    const bool verify = verify_enabled();
    CopyPlan &plan = out.plan;
    Status rc = carry_inode_flags(facts, t.fd.get(), dir);
    CopyAsk ask{true, verify, true, may_preallocate(facts, dir), true, true};
    ask.better_only = better_only;
    ask.bridge_holes = on_ext4(src.fd.get(), src.snap.st_dev);
    if (rc.ok()) rc = copy_data(src, t.fd.get(), ask, plan);
    if (rc.ok() && plan.allocated_worse)
        return allocated_worse(t.fd.get(), out);
    if (rc.ok()) rc = check_fsx(facts, t.fd.get(), dir);
    // While this copy is flushed, the next one's data is on its way.
    if (rc.ok() && verify) read_ahead_start(ahead.dir, ahead.current);
    // Made with none of the flags that F_SETFL changes.
    if (rc.ok() && verify) rc = verify_copy(t.fd.get(), 0, plan, &src);
    if (rc.ok()) rc = judge_layout(t.fd.get(), out);
    // A copy that lies worse only goes, and only while its name holds it,
    // which is told by its inode.
    if (rc.ok() && out.lies_worse && fstat(t.fd.get(), &out.st) != 0)
        rc = system_failure("fstat", errno);
    if (!rc.ok() || out.lies_worse) return rc;
    rc = carry_attributes(src.fd.get(), t.fd.get(), src.snap, made, out.st);
    if (rc.ok() && out.st.st_size != plan.size) rc = found(Cause::differs);
    // Last: nothing may have changed the source until the copy is whole.
    if (rc.ok()) rc = guard_unchanged(src);
    if (rc.ok()) rc = keep_target(t);
    return rc;
}

// ext4: the donor is only allocated where the original has data; the
// kernel moves the data itself. With verification the original is read
// now, so that what it holds after the move can be compared with it; a
// donor that lies worse is known before.
Status fill_donor_to_move(SourceGuard &src, Target &t, const Source &ahead,
                          FinishedCopy &out) {
    CopyAsk ask{false, false, false, true};
    ask.better_only = better_only;
    ask.bridge_holes = true;  // the move is ext4's
    Status rc = copy_data(src, t.fd.get(), ask, out.plan);
    if (rc.ok()) rc = judge_layout(t.fd.get(), out);
    if (!rc.ok() || out.lies_worse) return rc;
    if (verify_enabled()) rc = hash_source(src, out.plan);
    if (!rc.ok()) return rc;
    read_ahead_start(ahead.dir, ahead.current);
    // What was hashed is what the file held throughout: a copy of a file
    // that changed while it was read fails, here as by name.
    return guard_unchanged(src);
}

// btrfs, XFS: the donor is a full copy of the data, read back from the
// device where the swap of data forks takes it as it is; a dedupe compares
// it with the original before it shares a byte of it, so it is only
// flushed out of the cache for the kernel to read it from the device then
// (read back now only where some of its pages stayed cached; the
// original's pages stay, for a file that is not large, to be compared as
// they were read). The original keeps its own inode, flags and marks (the
// donor's mark of fallocate is the donor's alone, so it is given its space
// ahead wherever that lays it out best: on btrfs, only for a file in one
// extent, for which it tells before a byte is written whether a copy could
// be as good); the flags that decide how data is kept (no copy on write,
// compression, the hints of XFS's allocator) are given to the donor, which
// must match the original in them to share its extents. A swap of data
// forks compares only the times, so there the source is copied under its
// lease, which is checked between pieces; and its donor takes none of the
// original's flags, since the kernel will not swap with a donor that has
// an extent size hint (EINVAL), while the original keeps its own; it is
// given attributes of its own instead, which it keeps, so that its data
// fork has the same room in the inode as the original's.
Status fill_donor_to_dedupe(SourceGuard &src, const SourceFacts &facts,
                            Target &t, const DirectoryFlags &dir,
                            const Source &ahead, FinishedCopy &out) {
    const bool verify = verify_enabled();
    // A swap of data forks gives the original the donor's hints of the
    // allocator too, on XFS with reflink those of copy on write as well: a
    // donor that its directory gave hints takes the dedupe instead.
    struct fsxattr donor {};
    const bool donor_known =
        out.may_dedupe && ioctl(t.fd.get(), FS_IOC_FSGETXATTR, &donor) == 0;
    if (out.may_dedupe &&
        !forks_swappable_on_reflink(t.fd.get(), src.snap.st_dev, donor,
                                    donor_known)) {
        guard_give_up_lease(src);
        out.way = SwapWay::dedupe;
        out.may_dedupe = false;
    }
    const bool leased = out.way == SwapWay::swap_extents;
    Status rc = leased ? Status{} : carry_inode_flags(facts, t.fd.get(), dir);
    CopyAsk ask{true, verify, leased, true};
    ask.better_only = better_only;
    ask.source_compared = !leased && verify;
    ask.preallocate_fragmented =
        !allocates_better_at_flush(src.fd.get(), src.snap.st_dev);
    if (rc.ok() && leased)
        give_donor_attribute_room_of(src.fd.get(), t.fd.get());
    if (rc.ok()) rc = copy_data(src, t.fd.get(), ask, out.plan);
    if (rc.ok() && out.plan.allocated_worse)
        return allocated_worse(t.fd.get(), out);
    if (rc.ok() && verify) read_ahead_start(ahead.dir, ahead.current);
    bool uncached = false;
    if (rc.ok() && verify && !leased)
        rc = flush_out_of_cache(t.fd.get(), uncached);
    if (rc.ok() && verify && !uncached)
        rc = verify_copy(t.fd.get(), 0, out.plan, leased ? &src : nullptr,
                         !leased);
    // A swap that may give way to the dedupe is judged both ways.
    if (rc.ok())
        rc = judge_layout(
            t.fd.get(), out,
            (out.way == SwapWay::dedupe || out.may_dedupe) &&
                    out.plan.unwritten_inside &&
                    dedupe_leaves_unwritten(src.fd.get(), src.snap.st_dev)
                ? src.fd.get()
                : -1,
            out.may_dedupe);
    // No comparison to keep the original's pages for.
    if (ask.source_compared && (!rc.ok() || out.lies_worse))
        posix_fadvise(src.fd.get(), 0, 0, POSIX_FADV_DONTNEED);
    return rc;
}

// Memory that runs out here fails the copy like anything else, so that the
// copy is removed.
Status fill_target(SourceGuard &src, const SourceFacts &facts, Target &t,
                   const NewFile &made, const DirectoryFlags &dir,
                   const Source &ahead, FinishedCopy &out) noexcept {
    try {
        switch (out.way) {
            case SwapWay::names:
                return fill_copy(src, facts, t, made, dir, ahead, out);
            case SwapWay::move_extents:
                return fill_donor_to_move(src, t, ahead, out);
            case SwapWay::swap_extents:
            case SwapWay::dedupe:
                return fill_donor_to_dedupe(src, facts, t, dir, ahead, out);
        }
        return found(Cause::not_swap);
    } catch (const std::bad_alloc &) {
        return found(Cause::no_memory);
    }
}

// What room_for found when it last asked the file system of `device`
// (forget_room_asked in test_hooks.h resets it).
using Clock = std::chrono::steady_clock;
struct RoomAsked {
    dev_t device = 0;
    unsigned long long spare = 0;  ///< half the space, less the copies
    Clock::time_point asked{};
};
RoomAsked room;

// The copy takes as many blocks as the source has allocated, until the
// original goes. Root could take the blocks that the file system keeps for
// it, but those are there so that root's own daemons can go on when the
// disk is full for everyone else; a copy that needs them is not begun.
// (Where none are kept, as on tmpfs and btrfs, the two counts agree, and
// the copy simply does not fit.)
// The space is asked of the file system again when the copies since the
// last look have used half of what it had, and at least once a second;
// and where it did not suffice, once more after the files that earlier
// swaps let go of are freed.
Status room_for(int dir, const struct stat &source, bool freed = false) {
    const auto needed = static_cast<unsigned long long>(source.st_blocks) * 512;
    const Clock::time_point now = Clock::now();
    if (source.st_dev != room.device || needed > room.spare ||
        now - room.asked > std::chrono::seconds(1)) {
        struct statvfs fs {};
        if (fstatvfs(dir, &fs) != 0) return system_failure("fstatvfs", errno);
        const auto available =
            static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
        const auto free_for_root =
            static_cast<unsigned long long>(fs.f_bfree) * fs.f_frsize;
        if (needed > available && !freed) {
            wait_for_closes();
            return room_for(dir, source, true);
        }
        if (needed > free_for_root) return found(Cause::full);
        if (needed > available) return found(Cause::no_room);
        room = {source.st_dev, available / 2, now};
    }
    room.spare -= needed < room.spare ? needed : room.spare;
    return {};
}

// The source as the listing mark of its directory allows it.
bool is_what_was_listed(const Directory *dir, const std::string &name,
                        const struct stat &st) {
    return directory_mark(dir).holds(name, id_of(st));
}

// Opens the source as the way for it needs: a file that keeps its inode
// needs no lease (the kernel guards the swap against writers), but, for a
// move, a descriptor that may write; one that cannot have that (a program
// being run, someone's lease that an open for writing would break, a file
// system that refuses moves) takes the way of names, which needs the
// lease. A file another process holds a lock on is not rewritten either
// way: its holder counts on nobody else touching it.
Status open_for_way(SourceGuard &src, const SourceFacts &facts, int dirfd,
                    FinishedCopy &out) {
    const int fd = src.fd.get();
    out.way = swap_way(fd, src.snap, facts.flags, facts.flags_known);
    if (out.way == SwapWay::move_extents && moves_refused(src.snap.st_dev))
        out.way = SwapWay::names;
    if (out.way == SwapWay::move_extents) {
        out.original_writable.reset(reopen_writable(fd, out.original_status));
        if (out.original_writable.valid() &&
            !extents_movable(out.original_writable.get(), dirfd,
                             src.snap.st_dev))
            out.original_writable.reset();
        if (!out.original_writable.valid()) out.way = SwapWay::names;
    }
    // A swap of data forks needs the original open for writing too, but
    // only once its lease is given up; whether it can be is asked now. Its
    // guard is the file's times, which must show a write made the moment
    // the lease is given up.
    int status = 0;
    if (out.way == SwapWay::swap_extents &&
        (!changes_show_in_times(dirfd, src.snap.st_dev) ||
         !UniqueFd(reopen_writable(fd, status)).valid()))
        out.way = SwapWay::names;
    // XFS with reflink: a file that nobody has open for writing swaps data
    // forks, as without reflink, in about half the time of the dedupe's
    // comparison; one that somebody has, or whose lease breaks before the
    // swap, takes the dedupe, whose donor the swap's is too.
    if (out.way == SwapWay::dedupe &&
        forks_swappable_on_reflink(fd, src.snap.st_dev, facts.fsx,
                                   facts.fsx_known) &&
        changes_show_in_times(dirfd, src.snap.st_dev) &&
        UniqueFd(reopen_writable(fd, status)).valid()) {
        const Status rc = guard_take(src, true, true);
        if (rc.ok() && src.leased) {
            out.way = SwapWay::swap_extents;
            out.may_dedupe = true;
        }
        return rc;
    }
    return guard_take(
        src, out.way == SwapWay::names || out.way == SwapWay::swap_extents);
}

Status copy(const char *source, const char *target) {
    DirectoryRef source_dir, target_dir;
    std::string source_name;
    Target t;
    Status rc = directory_locate(source, source_dir, source_name);
    if (rc.ok()) rc = directory_locate(target, target_dir, t.name);
    if (!rc.ok()) return rc;
    int sfd = -1;
    rc = directory_fd(source_dir.get(), sfd);
    if (!rc.ok()) return rc;
    SourceGuard src;
    UniqueFd ahead = read_ahead_take(source_dir.get(), source_name);
    const bool read_ahead = ahead.valid();
    rc = source_open(sfd, source_name.c_str(), true, src, std::move(ahead));
    if (rc.ok() && read_ahead &&
        !is_what_was_listed(source_dir.get(), source_name, src.snap)) {
        // Read ahead before the name came to hold what was listed.
        guard_release(src);
        rc = source_open(sfd, source_name.c_str(), true, src);
    }
    if (!rc.ok()) return rc;
    if (!is_what_was_listed(source_dir.get(), source_name, src.snap))
        return found(Cause::not_listed);
    // The copy's directory stays open, with the number the fatal-signal
    // cleanup was given, from now until the swap is over (the swap pins it
    // too). Whatever fails from here on closes what was opened as it goes.
    const DirectoryPin pinned(target_dir.get());
    // Whatever refuses the source does so before anything is made.
    FinishedCopy out;
    SourceFacts facts;
    rc = directory_fd(target_dir.get(), t.dir);
    if (rc.ok()) rc = read_source(src.fd.get(), t.dir, facts);
    if (rc.ok()) rc = judge_source(facts, directory_flags(source_dir.get()));
    if (rc.ok()) rc = open_for_way(src, facts, t.dir, out);
    if (rc.ok()) rc = room_for(t.dir, src.snap);
    if (rc.ok())
        rc = out.way == SwapWay::names ? create_target(t) : create_donor(t);
    const auto fill = [&] {
        Status r = fill_target(src, facts, t, new_file_owner(target_dir.get()),
                               directory_flags(target_dir.get()),
                               Source{source_dir.get(), source_name}, out);
        if (!r.ok()) remove_target(t);
        return r;
    };
    if (rc.ok()) rc = fill();
    // Someone opened the file for writing while it was copied for a swap
    // of data forks: it is let write at once, and copied again for the
    // dedupe, which compares what it shares.
    if (!rc.ok() && rc.cause == Cause::writer && out.may_dedupe) {
        guard_give_up_lease(src);
        out.way = SwapWay::dedupe;
        out.may_dedupe = false;
        out.lies_worse = false;
        rc = create_donor(t);
        if (rc.ok()) rc = fill();
    }
    if (!rc.ok()) return rc;
    // Nobody may write the original until it is gone, where it goes.
    out.fd = std::move(t.fd);
    const bool worse = out.lies_worse;
    swap_begin(source_dir, source_name, target_dir, t.name, std::move(out),
               std::move(src));
    swap_step_done(SwapStep::copied);
    return worse ? found(Cause::lies_worse) : Status{};
}

}  // namespace

void forget_room_asked() { room = RoomAsked{}; }

APIRET DosCopy(const char *source, const char *target, ULONG options) {
    if ((options & ~DCPY_BETTER_ONLY) != 0) return ERROR_INVALID_PARAMETER;
    swap_end();
    better_only = (options & DCPY_BETTER_ONLY) != 0;
    judged = Judged{};
    Status s;
    try {
        s = copy(source, target);
    } catch (const std::bad_alloc &) {
        s = found(Cause::no_memory);
    }
    if (!s.ok() && s.cause != Cause::lies_worse) judged = Judged{};
    return finish(s, "copy", source, nullptr, target);
}

bool last_copy_extents(unsigned long long *original, unsigned long long *copy) {
    if (!judged.known) return false;
    *original = judged.original;
    *copy = judged.copy;
    return true;
}
