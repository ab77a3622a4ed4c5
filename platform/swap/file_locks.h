// Internal to platform/: whether another process holds a lock on a file, or
// waits to write it. A lock is a promise between programs that the file's
// name leads to the file they locked; a rewrite would leave the holder on
// the old inode and let a second holder in on the new one, so a locked file
// is not swapped. Every question is asked of the kernel about this one open
// file, so its cost does not grow with the locks held elsewhere on the
// machine, and no device number is matched (btrfs reports each subvolume's
// own, which no table of locks shows).
#pragma once

#include "errors.h"

/// Success when no other process holds a POSIX or OFD lock (shared or
/// exclusive, on any range) on the file open as `fd`: a write lock over the
/// whole file is asked for without being taken (F_OFD_GETLK), and any lock
/// of another owner stands in its way. Cause::locked otherwise.
Status no_record_locks(int fd);

/// Takes an exclusive flock on the file open as `fd` without waiting, and
/// keeps it until `fd` is closed: Cause::locked when another holds a flock
/// on it (shared or exclusive).
///
/// No call shows another's flock without taking one, so the probe is the
/// lock itself, held from the start of the copy until the swap is over;
/// from then on no flock can be taken on the original, so none needs to be
/// looked for again. What it costs another program: its `flock -n` on the
/// file fails while the file is copied, and a `flock` that waits goes on
/// once the swap is over (on whichever file its descriptor holds). A probe
/// released at once would cost a call more per look and leave the time
/// between two looks open to a new holder.
Status hold_flock(int fd);

/// Success while the read lease taken on `fd` stands and nobody is breaking
/// it: a writer that opens the file waits for the lease to be given up, and
/// a lease that the kernel revoked after lease-break-time has let one in.
/// Cause::writer otherwise. Asks only: the lease stays as it is.
Status lease_unbroken(int fd);
