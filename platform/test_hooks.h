// Internal to platform/: what tests set to make the layer meet, on demand,
// a failure or a file system that the system gives only now and then, and
// what they call to make the layer forget what it learnt of the file
// systems an earlier test made. Each hook is off (its zero value) in a run
// of the tool, and nothing in the layer calls a reset.
#pragma once

#include <cstddef>

#include "errors.h"

// ---------------------------------------- finding a parked directory again

/// While nonzero, every attempt to reopen a directory that was parked fails
/// with this errno before anything is opened, as when the process is out of
/// descriptors (EMFILE) or memory just then.
extern int reopen_directory_error;

// ------------------------------------------------------- the steps of a swap

/// The moments of a rewrite after which a crash leaves something else on
/// the disk.
enum class SwapStep : unsigned char {
    copied,     ///< DosCopy has made the copy, flushed and read back (or, for
                ///< a dedupe, which compares it, flushed out of the cache)
    exchanged,  ///< the copy took the name, the original the copy's
    replaced,   ///< the copy was renamed over the original's name
    original_removed,  ///< the original, under the temporary name, is gone
    extents_moved,     ///< one EXT4_IOC_MOVE_EXT call moved some extents
    range_deduped,     ///< one FIDEDUPERANGE call shared a range
    lease_given_up,    ///< the lease is given up for the swap of data forks
    forks_swapped,     ///< XFS_IOC_SWAPEXT swapped the data forks
    finished,          ///< DosMove has done its part: the swap is over
};

/// While set, called right after each of these steps succeeded, before the
/// layer does anything else: a test stops the file system there, as a
/// power cut would.
extern void (*swap_step_hook)(SwapStep step);

/// Calls swap_step_hook, where set.
inline void swap_step_done(SwapStep step) {
    if (swap_step_hook != nullptr) swap_step_hook(step);
}

/// When set, swaps take the way of a plain rename, as on a file system that
/// cannot exchange two names.
extern bool swap_without_exchange;

/// When set, every file takes the way of names, as on a file system that
/// cannot give a file other blocks in place.
extern bool inode_swap_off;

/// When set, XFS with reflink gives every file the dedupe, also one whose
/// lease can be had, as for a file that someone has open for writing.
extern bool reflink_forks_unswapped;

/// When set, every file system answers as one whose times may miss a
/// change made right after they were asked (a kernel before 6.13).
extern bool times_miss_changes;

/// When set, the copy's holes are not punched (EOPNOTSUPP), as on a file
/// system that gives space but punches no holes.
extern bool punch_refused;

// ------------------------------------------------------- reading a copy back

/// When set, sees (and may alter) each piece of a copy as read back.
extern void (*read_back_hook)(unsigned char *data, std::size_t len);

/// When set, called with the donor that a dedupe is to compare with the
/// original, once it is flushed and none of its pages is cached: a test
/// changes what the device holds of it (writing, flushing and dropping the
/// pages again).
extern void (*donor_flushed_hook)(int fd);

// ------------------------------------------- what the layer learnt, by device

// The layer asks some things once per file system and keys the answer by
// device number. A test that unmounts a loop image and makes another may
// get the same device number for a file system of another kind: these
// make the layer ask again. Each is owned by the module that asks.

/// The space that DosCopy last found free (swap/copy.cpp).
void forget_room_asked();
/// The kind of file system, and whether it moves extents
/// (swap/inode_swap.cpp).
void forget_swap_ways_asked();
/// A device that answered FIEMAP with "not supported"
/// (swap/source_layout.cpp).
void forget_no_fiemap();

/// All of the above.
inline void forget_file_systems() {
    forget_room_asked();
    forget_swap_ways_asked();
    forget_no_fiemap();
}

// ------------------------------------------------------ the last failure

/// What finish kept of the last failure, so that a test asserts why a call
/// failed rather than how the user is told it: its Status (Cause::none
/// before the first failure) and the temporary path that it names ("" where
/// it names none).
struct KeptFailure {
    Status status;
    const char *temp = "";
};
KeptFailure kept_failure();
