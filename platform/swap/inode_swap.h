// Internal to platform/: the ways in which a finished copy takes the place
// of its original, and the two that keep the original's inode.
//
// Where the file system can give a file other blocks while it stays the
// same inode, the copy is only the donor of its layout: the original keeps
// its name, inode number, owner, mode, times, attributes, hard links,
// locks, leases and open descriptors, and a writer that comes at any moment
// writes into the file that keeps the name. The kernel guards each way
// against a change made meanwhile:
//
// - ext4: EXT4_IOC_MOVE_EXT moves the original's data, as the page cache
//   holds it, into the donor's blocks and gives the donor the old ones,
//   with both inodes locked, one range at a time; the change of mapping is
//   journalled with the data ordered before it, so after a crash each
//   range lies in its old blocks or, complete, in its new ones. The donor
//   needs no data of its own: it is only allocated. (On this kernel the
//   donor's old blocks come back unwritten, so the old data cannot be read
//   from the donor afterwards; the read-back compares with what was read
//   from the original before the move.)
// - XFS without reflink: XFS_IOC_SWAPEXT gives the original the data fork
//   of a verified full copy, in one journalled transaction, only if the
//   original's change and modification times are still those it had when
//   it was copied (under its lease, so that no write was under way then):
//   the kernel compares them with both files locked and flushed, so a
//   write since makes the swap fail, never swap over it. Only where a
//   write always changes the times (changes_show_in_times); elsewhere the
//   copy takes the original's name.
// - btrfs, and XFS with reflink: FIDEDUPERANGE gives the original's ranges
//   the donor's extents only where the bytes are the same, compared with
//   both files locked; each range is one transaction, and the bytes are
//   the same either way, so after a crash the file is whole. The donor is
//   a full copy, flushed and out of the cache before: the comparison reads
//   it from the device, and is its read-back.
//
// XFS with reflink takes the swap where the file's lease can be had and
// holds until the swap (the swap takes about half the time of the dedupe's
// comparison), and the dedupe, which needs no lease, for a file open for
// writing or whose lease breaks before: so such a file is rewritten too.
// Only for a file without hints of the allocator of its own, whose donor
// suits both ways, and where a change made right after the times were
// asked always shows in them.
//
// Elsewhere (tmpfs, overlayfs, FUSE, NFS, an ext4 file that is not mapped
// by extents or keeps its data inline or journalled, an ext4 that refuses
// moves) the copy takes the original's name instead (swap/swap.h).
#pragma once

#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "errors.h"

enum class SwapWay : unsigned char {
    names,         ///< the copy takes the original's name
    move_extents,  ///< ext4: the kernel moves the data into the donor's blocks
    swap_extents,  ///< XFS: the data forks are swapped (see above)
    dedupe,  ///< btrfs, XFS with reflink: ranges share the donor's extents
};

/// The way for the plain file open as `fd`, described by `st`, whose
/// inode flags (FS_IOC_GETFLAGS) are `flags` where `flags_known`.
SwapWay swap_way(int fd, const struct stat &st, unsigned flags,
                 bool flags_known);

/// Whether the file system of the file open as `fd`, on `device`, finds a
/// fragmented file's copy better runs when it allocates them as the data
/// is flushed than when they are asked for ahead (btrfs).
bool allocates_better_at_flush(int fd, dev_t device);

/// Tells that a rewrite on the file system of the directory `dirfd`, on
/// `device`, gave up about `bytes` of blocks (the original's old ones, or
/// a copy's that was not taken). On btrfs, which lets no new allocation
/// have blocks freed since its last commit, commits the transaction each
/// time an eighth of the space that was free at the last one has been
/// given up, so that the next copies may have them.
void release_freed_space(int dirfd, dev_t device, off_t bytes);

/// Whether a dedupe on the file system of the file open as `fd`, on
/// `device`, leaves space given but never written (unwritten extents) in
/// the original's own blocks, where it moves the data (XFS with reflink).
bool dedupe_leaves_unwritten(int fd, dev_t device);

/// Whether the file open as `fd`, on `device`, with the FS_IOC_FSGETXATTR
/// fields `fsx` (where `fsx_known`), may swap data forks with a donor that
/// a dedupe can take as well: on XFS with reflink, a file without a flag
/// or hint of the allocator, which the donor of a swap does not take.
bool forks_swappable_on_reflink(int fd, dev_t device, const struct fsxattr &fsx,
                                bool fsx_known);

/// Whether a change of a file right after its times were asked always
/// shows in them on the file system of `dirfd`, on `device` (Linux keeps
/// times finer once they were asked, on XFS since 6.13; before, two writes
/// within a tick of its clock left the same times): the swap of data forks
/// compares the times, and where a change could leave them, a write just
/// after the lease was given up could be swapped over. Asked once for each
/// device, of a scratch file made without a name in `dirfd`.
bool changes_show_in_times(int dirfd, dev_t device);

/// Whether the file open as `fd`, on `device`, is on ext4 (see
/// CopyAsk::bridge_holes).
bool on_ext4(int fd, dev_t device);

/// A new descriptor for reading and writing of the very file open as `fd`
/// (through /proc/self/fd, so no name is looked up), or -1 with errno:
/// ETXTBSY for a program being run, EAGAIN (or EWOULDBLOCK) where another
/// process holds a lease that the open would break. `status` gets the
/// flags that F_GETFL would show of those that F_SETFL changes.
int reopen_writable(int fd, int &status);

/// Whether this file system lets extents be moved at all (a kernel or a
/// mount may refuse it: data journalling, bigalloc, a policy), asked once
/// for each device by a move of nothing from `orig` (open for reading and
/// writing) to a scratch donor made without a name in `dirfd`.
bool extents_movable(int orig, int dirfd, dev_t device);

/// True when extents_movable has found already that `device` refuses
/// moves: no file there needs to be opened for writing to be told so.
bool moves_refused(dev_t device);

/// Gives the file open as `orig` (for reading and writing), whose file
/// system has blocks of `block` bytes, the layout of the allocated `donor`
/// over [0, size): see above.
Status move_extents(int orig, int donor, off_t size, off_t block);

/// Gives `donor`, a new file on XFS, an attribute fork that begins where
/// that of the file open as `orig` does, before a byte of it is allocated:
/// XFS swaps data forks only where each fits the other inode's room in the
/// same format, and the room is what the attribute fork leaves (a file
/// with attributes, in more extents than
/// its own room holds but no more than a bare donor's, was refused:
/// EINVAL). Does nothing where `orig` has no attribute fork, where that of
/// `donor` begins there or before already, or where the start cannot be
/// asked (it takes CAP_SYS_ADMIN); the attributes it sets are taken away
/// again where they did not give that start.
void give_donor_attribute_room_of(int orig, int donor);

/// Gives the file open as `orig` (for reading and writing) the data fork of
/// `donor`, a flushed full copy of its `size` bytes, only if its change and
/// modification times are still those of `copied`: Cause::changed when
/// they are not.
Status swap_extents(int orig, int donor, const struct stat &copied);

/// Gives the file open as `orig` the extents of `donor`, a copy of it, over
/// [0, size), where the bytes are the same: see above. Cause::changed when
/// a range differs (the original changed since it was copied); the ranges
/// before it already share the donor's extents, which holds the same bytes.
Status dedupe_into(int donor, int orig, off_t size);
