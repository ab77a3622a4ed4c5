// Internal to platform/: what DosCopy leaves for the DosDelete and DosMove
// that swap the copy in, kept in one place.
//
// DosCopy ends with a complete copy under the temporary name and the
// original still under its read lease and flock, so that nobody can write
// or lock it before it is gone. DosDelete then acts only on that original,
// and only while its name still holds it: where the file system can, the
// copy takes the name in one step (RENAME_EXCHANGE), the original, now
// under the temporary name, is checked once more and removed; elsewhere
// the copy is renamed over the original's name. Either way the name is
// never missing. DosMove then flushes the directory. The cleanup DosDelete
// of a failed swap and the DosMove act only on the copy that DosCopy made
// (device and inode).
//
// Where the file system can give the original the copy's blocks in place
// (swap/inode_swap.h), the copy is an unnamed donor instead: DosDelete
// gives the original its layout, and DosMove lets the donor, which then
// holds the old blocks, go. The temporary name is only checked to be free.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "directories.h"
#include "swap/copy_data.h"
#include "swap/inode_swap.h"
#include "swap/source_guard.h"
#include "unique_fd.h"

struct SwapState {
    enum Phase {
        IDLE,        ///< no copy made, or its swap is over
        COPIED,      ///< the copy is complete; the original is untouched
        NOT_BETTER,  ///< the copy is complete but lies worse: it only goes
        EXCHANGED,   ///< the copy bears the name; the original is gone
        LAID_OUT,    ///< the original has the donor's layout
    };
    Phase phase = IDLE;
    SwapWay way = SwapWay::names;
    /// A swap of data forks may give way to the dedupe (XFS with reflink):
    /// its donor suits both.
    bool may_dedupe = false;
    DirectoryRef source_dir;  ///< where the original is
    std::string source_name;
    DirectoryRef copy_dir;  ///< where the copy is
    std::string copy_name;
    /// The two directories, kept open while the swap is under way (after
    /// the references: a pin holds none of its own).
    DirectoryPin source_pin, copy_pin;
    UniqueFd copy_fd;  ///< held, so that the copy's inode stays its own
    FileId copy_id;
    SourceGuard original;        ///< leased until the swap is over, and held
    UniqueFd original_writable;  ///< the original, for a move of extents
    int original_status = 0;     ///< its flags that F_SETFL changes
    CopyPlan plan;  ///< what the original held, to read it back after a move
};

/// What DosCopy hands to the swap.
struct FinishedCopy {
    SwapWay way = SwapWay::names;
    bool may_dedupe = false;  ///< see SwapState::may_dedupe
    /// Kept out: it lies worse, or, asked for a better copy, no better.
    bool lies_worse = false;
    UniqueFd fd;  ///< the copy, or donor
    struct stat st {
    };  ///< the copy as it is in the end; a donor's is not asked
    UniqueFd original_writable;
    int original_status = 0;  ///< as reopen_writable gave it
    CopyPlan plan;
};

/// Records a finished copy: the swap may begin (or, for a copy that lies
/// worse, only its removal). `original` (its lease too) and the copy's
/// descriptors are kept: while a file is held open its inode number
/// cannot pass to another file, so device and inode tell it apart for sure.
/// The directories are pinned so that their descriptors stay open. Call
/// after swap_end: the copy stays registered with the fatal signals as
/// DosCopy left it.
void swap_begin(const DirectoryRef &source_dir, const std::string &source_name,
                const DirectoryRef &copy_dir, const std::string &copy_name,
                FinishedCopy &&copy, SourceGuard &&original);

/// Ends whatever swap there is: the original's lease is given up and its
/// descriptor closed, the partial copy is no longer removed by a signal.
void swap_end();

/// True while DosSetVerify(1) is in force.
bool verify_enabled();
