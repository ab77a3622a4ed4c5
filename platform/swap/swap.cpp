// DosDelete, DosMove and DosSetVerify: the steps that swap a finished
// copy in, and the switch that makes the layer check its writes.
#include "swap/swap.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <utility>

#include "errors.h"
#include "fatal_signals.h"
#include "mount_points.h"
#include "platform.h"
#include "swap/copy_verify.h"
#include "swap/file_locks.h"
#include "test_hooks.h"

bool swap_without_exchange = false;
void (*swap_step_hook)(SwapStep) = nullptr;

namespace {

// Owned here: set by DosSetVerify, and what DosCopy left for the swap.
// Never destroyed: a child that the process forks and that exits must not
// give up the lease that the parent's swap holds on the original.
bool verify_on = false;
SwapState &state = *new SwapState;

// The file system cannot swap two names in one step: the copy replaces
// the original by a plain rename instead.
bool not_offered(int err) {
    return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

// Whether `name` in `dirfd` is the file `id`, never following a symlink,
// and never waiting on the server of a mount that a user put there.
bool name_holds(int dirfd, const std::string &name, const FileId &id) {
    struct statx st {};
    return look_here(dirfd, name.c_str(), STATX_INO, st) == 0 &&
           id_of(st) == id;
}

bool names_original(int dirfd, const std::string &name) {
    return name_holds(dirfd, name, id_of(state.original.snap));
}

// Whether `name` holds the original with no more links than it had when
// it was copied: a link made to it in the instant between the last check
// and the exchange would keep the original under the other name once the
// temporary one goes, and the copy would have split the file in two.
Cause how_original_is_held(int dirfd, const std::string &name) {
    struct statx st {};
    if (look_here(dirfd, name.c_str(), STATX_INO | STATX_NLINK, st) != 0 ||
        id_of(st) != id_of(state.original.snap))
        return Cause::not_copied;
    return st.stx_nlink == state.original.snap.st_nlink ? Cause::none
                                                        : Cause::linked;
}

bool names_copy(int dirfd, const std::string &name) {
    return name_holds(dirfd, name, state.copy_id);
}

int exchange(int from_dir, const std::string &from, int to_dir,
             const std::string &to) {
    if (swap_without_exchange) {
        errno = EINVAL;
        return -1;
    }
    return renameat2(from_dir, from.c_str(), to_dir, to.c_str(),
                     RENAME_EXCHANGE);
}

Status sync_directories(int a, int b) {
    if (fsync(a) != 0) return system_failure("fsync", errno);
    if (b != a && fsync(b) != 0) return system_failure("fsync", errno);
    return {};
}

// Where no exchange is offered, the copy is renamed over the original's
// name, which replaces it in one step: the name is never missing, and a
// rename that fails leaves the original where it was. The data of the
// original then lives on only for those who have it open, and a writer
// would lose what it writes from then on, so the name goes only under the
// lease, checked right before.
//
// What is left, in the few instructions between the last check and the
// rename: a rename by another process could put another file under the
// name, which would then be replaced; and an open for writing that had
// already looked the name up, and asks to break the lease just then, waits
// for it and gets the replaced file, so what that writer writes is lost.
// No call replaces a given inode only, or refuses while a lease break is
// pending.
Status replace_original(int dir, int copy_dir) {
    // The name must hold the file that was copied, and the copy must be
    // there to take its place: the original goes for good.
    Status rc;
    if (!names_original(dir, state.source_name))
        rc = found(Cause::not_copied);
    else if (!names_copy(copy_dir, state.copy_name))
        rc = found(Cause::copy_gone);
    if (rc.ok()) rc = guard_unchanged(state.original);
    if (rc.ok()) rc = guard_alone(state.original);
    if (rc.ok() && renameat(copy_dir, state.copy_name.c_str(), dir,
                            state.source_name.c_str()) != 0)
        rc = system_failure("renameat", errno);
    if (!rc.ok()) return rc;
    swap_step_done(SwapStep::replaced);
    state.phase = SwapState::EXCHANGED;
    fatal_signals_clear_partial();  // the copy holds the only data now
    return {};
}

// The descriptors of the directories of the original and of the copy.
// Pinned, they are open; should one be parked all the same, a directory
// that cannot be found again just now is not one that has gone.
Status swap_directories(int &dir, int &copy_dir) {
    const Status s = directory_fd(state.source_dir.get(), dir);
    return s.ok() ? directory_fd(state.copy_dir.get(), copy_dir) : s;
}

// The copy takes the name in one step; the original, now under the
// temporary name, is removed unless a writer or a lock came for it
// meanwhile, in which case the two go back, the copy is disposable again
// and the delete fails: the writer then finds the original where it was.
// The lease is asked right before the exchange too, so that a writer that
// the kernel let in when the lease timed out (a run held still longer than
// lease-break-time) is seen while nothing has moved yet.
// Whether the two names held the original and the copy is seen after the
// exchange, and when they did not (someone put another file under one of
// them) the exchange, its own inverse, is undone likewise: looked at
// before, the names could change in between.
Status delete_original() {
    int dir = -1, copy_dir = -1;
    const Status open = swap_directories(dir, copy_dir);
    if (!open.ok()) return open;
    // What the copy was given of the original's owner, mode, times and
    // attributes must still be so: a change since shows in the ctime,
    // which the exchange itself changes.
    Status rc = guard_unchanged(state.original);
    if (!rc.ok()) {
        // A rename of the original shows there too: say which it was.
        return names_original(dir, state.source_name)
                   ? rc
                   : found(Cause::not_copied);
    }
    rc = guard_alone(state.original);
    if (!rc.ok()) return rc;
    if (exchange(copy_dir, state.copy_name, dir, state.source_name) != 0) {
        if (not_offered(errno)) return replace_original(dir, copy_dir);
        return system_failure("renameat2", errno);
    }
    // The copy bears the name from here on: no signal may remove it.
    fatal_signals_clear_partial();
    swap_step_done(SwapStep::exchanged);
    rc = guard_alone(state.original);
    if (rc.ok() && !names_copy(dir, state.source_name)) {
        rc = found(Cause::copy_gone);
    } else if (rc.ok()) {
        const Cause held = how_original_is_held(copy_dir, state.copy_name);
        if (held != Cause::none) rc = found(held);
    }
    if (rc.ok() && unlinkat(copy_dir, state.copy_name.c_str(), 0) != 0) {
        rc = system_failure("unlinkat", errno);
    }
    if (rc.ok()) {
        swap_step_done(SwapStep::original_removed);
        state.phase = SwapState::EXCHANGED;
        return {};
    }
    // Back as they were, so that the failed delete leaves the original
    // under its name and the copy disposable; only then may a writer that
    // waits for the lease go on (swap_end gives it up).
    if (exchange(copy_dir, state.copy_name, dir, state.source_name) == 0)
        fatal_signals_set_partial(copy_dir, state.copy_name.c_str(),
                                  state.copy_fd.get());
    return rc;
}

// The cleanup after a failed delete, or of a copy that lies worse: the
// copy goes, and nothing else. A donor has no name: it goes with its
// descriptor.
Status delete_copy() {
    Status rc;
    if (state.way == SwapWay::names) {
        int dir = -1;
        rc = directory_fd(state.copy_dir.get(), dir);
        if (rc.ok() && !names_copy(dir, state.copy_name))
            rc = found(Cause::copy_gone);
        else if (rc.ok() && unlinkat(dir, state.copy_name.c_str(), 0) != 0)
            rc = system_failure("unlinkat", errno);
    }
    swap_end();
    return rc;
}

// The original is given the donor's layout, and stays the file under its
// name throughout. It must still be the file that was copied under that
// name. What it holds need not be unchanged: a move moves what it holds
// now, a dedupe shares only what is the same, and a swap of data forks is
// refused by the kernel when the times differ.
Status lay_out_original() {
    int dir = -1;
    Status rc = directory_fd(state.source_dir.get(), dir);
    if (!rc.ok()) return rc;
    if (!names_original(dir, state.source_name))
        return found(Cause::not_copied);
    // A record lock taken since the copy began; a flock cannot be, the
    // layer holds one.
    rc = no_record_locks(state.original.fd.get());
    if (!rc.ok()) return rc;
    // From here the original's blocks may change: it is no longer left as
    // it was, whatever ends the run.
    fatal_signals_clear_partial();
    if (state.way == SwapWay::move_extents) {
        // ext4 tells its block size as the size of a file's blocks.
        rc = move_extents(state.original_writable.get(), state.copy_fd.get(),
                          state.plan.size, state.original.snap.st_blksize);
        // The donor holds the old blocks alone now. They go before the
        // flush, and the flush commits the move with their release: ext4
        // gives no block freed in a transaction still open, so the next
        // copy may have them only then. (An fsync, as the move changed the
        // original's metadata; on a fragmented ext4 image the next copies
        // came out in some 7 % fewer extents for it.)
        if (rc.ok() && verify_on) {
            state.copy_fd.reset();
            if (fsync(state.original_writable.get()) != 0)
                rc = system_failure("fsync", errno);
        }
        // The original's data now lies in the donor's blocks, written from
        // the page cache: read back from the device, it must be what was
        // read before the move (what lies beyond, appended since, stays in
        // blocks of its own), unless a writer changed it meanwhile, whose
        // change the kernel kept (the two files were locked in each
        // range) but which nothing can be compared with.
        if (rc.ok() && verify_on)
            rc = verify_copy(state.original_writable.get(),
                             state.original_status, state.plan, nullptr, true);
        if (!rc.ok() && rc.cause == Cause::differs &&
            !guard_unchanged(state.original).ok())
            rc = found(Cause::changed);
    } else if (state.way == SwapWay::swap_extents) {
        // The lease kept writers out while the copy was made and read
        // back, so no write was under way when the times were taken. It
        // is given up now, for the original to be opened for writing,
        // which would break it; a write from then on changes the times
        // that the kernel compares.
        rc = guard_unchanged(state.original);
        if (rc.ok()) rc = lease_unbroken(state.original.fd.get());
        // Someone opened it for writing since: on XFS with reflink it is
        // let write, and shares only what is still the copy's.
        if (!rc.ok() && rc.cause == Cause::writer && state.may_dedupe) {
            guard_give_up_lease(state.original);
            state.way = SwapWay::dedupe;
        }
        if (rc.ok()) {
            guard_give_up_lease(state.original);
            swap_step_done(SwapStep::lease_given_up);
            state.original_writable.reset(reopen_writable(
                state.original.fd.get(), state.original_status));
            if (!state.original_writable.valid()) {
                rc = system_failure("open", errno);
            } else {
                rc = swap_extents(state.original_writable.get(),
                                  state.copy_fd.get(), state.original.snap);
                // The kernel checks the size and the form of the extents
                // before the times (a size that differs from the donor's is
                // refused as a swap of part of the file, EFAULT; a hole
                // punched since, as forks that do not fit, EINVAL): a
                // refusal of a file changed since is that change.
                if (!rc.ok() && rc.cause == Cause::system &&
                    !guard_unchanged(state.original).ok())
                    rc = found(Cause::changed);
                // A refusal of anything else: the dedupe asks no more of
                // the two files than that they be the same.
                if (!rc.ok() && rc.cause == Cause::system && state.may_dedupe)
                    state.way = SwapWay::dedupe;
            }
        }
    }
    if (state.way == SwapWay::dedupe) {
        rc = dedupe_into(state.copy_fd.get(), state.original.fd.get(),
                         state.plan.size);
        // The comparison read the donor from the device. Where a range
        // differed, the donor is read back again to tell which of the two
        // is not what was copied.
        if (!rc.ok() && rc.cause == Cause::changed && verify_on) {
            const Status back =
                verify_copy(state.copy_fd.get(), 0, state.plan, nullptr);
            if (!back.ok()) rc = back;
        }
    }
    if (rc.ok()) state.phase = SwapState::LAID_OUT;
    return rc;
}

bool is_entry(const DirectoryRef &dir, const std::string &name,
              const Directory *d, const std::string &n) {
    return dir.get() == d && name == n;
}

Status delete_file(const char *path) {
    DirectoryRef dir;
    std::string name;
    const Status s = directory_locate(path, dir, name);
    if (!s.ok()) return s;
    const bool copied = state.phase == SwapState::COPIED;
    if (copied &&
        is_entry(state.source_dir, state.source_name, dir.get(), name))
        return state.way == SwapWay::names ? delete_original()
                                           : lay_out_original();
    if ((copied || state.phase == SwapState::NOT_BETTER) &&
        is_entry(state.copy_dir, state.copy_name, dir.get(), name))
        return delete_copy();
    // Only the file that DosCopy copied, or its copy, is ever removed.
    return found(Cause::not_swap);
}

Status move_copy(const char *old_path, const char *new_path) {
    DirectoryRef from_dir, to_dir;
    std::string from, to;
    Status rc = directory_locate(old_path, from_dir, from);
    if (rc.ok()) rc = directory_locate(new_path, to_dir, to);
    if (!rc.ok()) return rc;
    const bool ours =
        (state.phase == SwapState::EXCHANGED ||
         state.phase == SwapState::LAID_OUT) &&
        is_entry(state.copy_dir, state.copy_name, from_dir.get(), from) &&
        is_entry(state.source_dir, state.source_name, to_dir.get(), to);
    // Only the copy that DosCopy made is ever moved, and only to the name
    // of the file it is a copy of; DosDelete has given it that name
    // already, and seen it there. A donor only goes: the directory did not
    // change.
    if (!ours) return found(Cause::not_swap);
    if (state.phase == SwapState::LAID_OUT) {
        swap_end();
        swap_step_done(SwapStep::finished);
        return {};
    }

    int dir = -1, copy_dir = -1;
    rc = swap_directories(dir, copy_dir);
    if (rc.ok() && verify_on) rc = sync_directories(dir, copy_dir);
    // The original goes for good now: its last close frees its blocks,
    // which for a large file takes a while, and the name was never
    // missing meanwhile.
    swap_end();
    if (rc.ok()) swap_step_done(SwapStep::finished);
    return rc;
}

}  // namespace

void swap_begin(const DirectoryRef &source_dir, const std::string &source_name,
                const DirectoryRef &copy_dir, const std::string &copy_name,
                FinishedCopy &&copy, SourceGuard &&original) {
    state.source_dir = source_dir;
    state.source_name = source_name;
    state.copy_dir = copy_dir;
    state.copy_name = copy_name;
    state.source_pin = DirectoryPin(state.source_dir.get());
    state.copy_pin = DirectoryPin(state.copy_dir.get());
    state.way = copy.way;
    state.may_dedupe = copy.may_dedupe;
    state.copy_fd = std::move(copy.fd);
    state.copy_id = id_of(copy.st);
    state.original_writable = std::move(copy.original_writable);
    state.original_status = copy.original_status;
    state.plan = std::move(copy.plan);
    state.original = std::move(original);
    state.phase = copy.lies_worse ? SwapState::NOT_BETTER : SwapState::COPIED;
}

void swap_end() {
    // A copy left by an earlier call is complete and no longer disposable.
    fatal_signals_clear_partial();
    // Once the original is gone, a writer that still waits for its lease
    // waits for an unnamed file either way; otherwise it is let go.
    if (state.phase == SwapState::EXCHANGED)
        guard_close(state.original);
    else
        guard_release(state.original);
    // (A donor given the original's layout holds its old blocks, which its
    // last close frees too; but closed on the other thread it took more
    // processor time, the hand-over included, and no less time in all.)
    state.copy_fd.reset();
    state.original_writable.reset();
    // The blocks that one of the two files held are given up now, or on
    // the last close of the original.
    int dir = -1;
    if (state.phase != SwapState::IDLE &&
        directory_fd(state.source_dir.get(), dir).ok())
        release_freed_space(dir, state.original.snap.st_dev, state.plan.size);
    state.source_pin = DirectoryPin();
    state.copy_pin = DirectoryPin();
    state.source_dir.reset();
    state.copy_dir.reset();
    state.phase = SwapState::IDLE;
}

bool verify_enabled() { return verify_on; }

APIRET DosSetVerify(ULONG flag) {
    verify_on = flag != 0;
    return NO_ERROR;
}

APIRET DosDelete(const char *path) {
    Status s;
    try {
        s = delete_file(path);
    } catch (const std::bad_alloc &) {
        s = found(Cause::no_memory);
    }
    return finish(s, "delete", path);
}

APIRET DosMove(const char *oldPath, const char *newPath) {
    // Once the copy bears the name, all that can fail is the flush of the
    // directory: that is not a rename that failed, and the data is not
    // under the temporary name.
    const bool named = state.phase == SwapState::EXCHANGED;
    Status s;
    try {
        s = move_copy(oldPath, newPath);
    } catch (const std::bad_alloc &) {
        s = found(Cause::no_memory);
    }
    const bool flush = named && s.cause != Cause::not_swap;
    const APIRET rc =
        finish(s, flush ? "flush of the directory after the rename" : "rename",
               oldPath, newPath);
    return rc != NO_ERROR && flush ? ERROR_NOT_FLUSHED : rc;
}
