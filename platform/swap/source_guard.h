// Internal to platform/: the proof that nobody writes a file while the layer
// copies or deletes it. A read lease can only be had while no other
// process has the file open for writing (shared writable mappings
// included), and any later open for writing must first break it, which the
// holder sees; the file's size, mtime and ctime, taken once the lease is
// held, catch whatever else changed it.
#pragma once

#include <sys/stat.h>

#include "errors.h"
#include "platform.h"
#include "unique_fd.h"

/// One owner at a time: a guard that goes gives up its lease and closes its
/// descriptor (guard_release), and one moved from holds nothing.
struct SourceGuard {
    UniqueFd fd;          ///< O_RDONLY descriptor that holds the lease
    bool leased = false;  ///< a lease was taken, and not given up since
    struct stat snap {};  ///< the file as it was once the lease was held

    SourceGuard() = default;
    SourceGuard(SourceGuard &&other) noexcept;
    SourceGuard &operator=(SourceGuard &&other) noexcept;
    SourceGuard(const SourceGuard &) = delete;
    SourceGuard &operator=(const SourceGuard &) = delete;
    ~SourceGuard();
};

/// Opens the plain file `name` in the directory open as `dirfd`
/// read-only, without following a symlink and without touching its atime
/// where the user may ask so, and records its state. Fails with no
/// descriptor left open when the file is not a plain file, or when it has
/// more than one link and `single_link` is set. `opened`, when it holds
/// one, is a descriptor of `name` opened the same way already (read
/// ahead); it is taken over, or closed on failure.
Status source_open(int dirfd, const char *name, bool single_link,
                   SourceGuard &g, UniqueFd opened = UniqueFd());

/// Takes an exclusive flock (see hold_flock) and, with `lease`, a read
/// lease on the file that source_open opened, and records its state anew.
/// Fails, the file closed, when another process holds a lock on it or a
/// lease cannot be had (someone writes it, or the file system offers
/// none); with `lease_optional`, a lease that cannot be had is only not
/// held (`g.leased` tells).
Status guard_take(SourceGuard &g, bool lease, bool lease_optional = false);

/// Success while the lease is unbroken and the file is as it was recorded. A
/// broken lease is given up at once, so the writer that broke it goes on
/// without waiting.
Status guard_check(SourceGuard &g);

/// Success while the file is as it was recorded (size, times, links); the
/// lease is not looked at.
Status guard_unchanged(const SourceGuard &g);

/// Success while the lease stands unbroken and no other process holds a
/// POSIX or OFD lock on the file (a flock it cannot have: the guard holds
/// one). Asks only: unlike guard_check, a broken lease is kept, so that the
/// caller can first put things back as the writer expects to find them, and
/// nothing that a rename changes (the ctime) is looked at.
Status guard_alone(const SourceGuard &g);

/// Gives up the lease, so that a writer that waits for it goes on at once;
/// the descriptor stays open.
void guard_give_up_lease(SourceGuard &g);

/// Gives up the lease, so that a writer that waits for it goes on at once,
/// and closes the descriptor.
void guard_release(SourceGuard &g);

/// Closes the descriptor, and with it the lease, where no writer can be
/// waiting for it that matters: the file is gone, and its last close, which
/// frees it, is left to another thread (swap/deferred_close.h).
void guard_close(SourceGuard &g);
