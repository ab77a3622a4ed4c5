// Internal to platform/: what tests set to make the layer meet, on demand,
// a failure that the system gives only now and then. Each hook is off (its
// zero value) in a run of the tool.
#pragma once

// ---------------------------------------- finding a parked directory again

/// While nonzero, every attempt to reopen a directory that was parked fails
/// with this errno before anything is opened, as when the process is out of
/// descriptors (EMFILE) or memory just then.
extern int reopen_directory_error;

// ------------------------------------------------------- the steps of a swap

/// The moments of a rewrite after which a crash leaves something else on
/// the disk.
enum class SwapStep : unsigned char {
    copied,            ///< DosCopy has made the copy, flushed and read back
    exchanged,         ///< the copy took the name, the original the copy's
    replaced,          ///< the copy was renamed over the original's name
    original_removed,  ///< the original, under the temporary name, is gone
    extents_moved,     ///< one EXT4_IOC_MOVE_EXT call moved some extents
    range_deduped,     ///< one FIDEDUPERANGE call shared a range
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
