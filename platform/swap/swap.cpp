// DosDelete, DosMove and DosSetVerify: the two steps that swap a finished
// copy in, and the switch that makes the layer check its writes.
#include "swap/swap.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include "errors.h"
#include "fatal_signals.h"
#include "mount_points.h"
#include "platform.h"

bool swap_without_exchange = false;

namespace {

bool verify_on = false;

SwapState state;

// The file system cannot swap two names in one step (or has no
// RENAME_NOREPLACE): the caller takes the way of two steps instead.
bool not_offered(int err) {
    return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

// Whether `name` in `dirfd` is the file `id`, never following a symlink,
// and never waiting on the server of a mount that a user put there.
bool names(int dirfd, const std::string &name, const FileId &id) {
    struct statx st {};
    return look_here(dirfd, name.c_str(), STATX_INO, st) == 0 &&
           id_of(st) == id;
}

bool names_original(int dirfd, const std::string &name) {
    return names(dirfd, name, id_of(state.original.snap));
}

bool names_copy(int dirfd, const std::string &name) {
    return names(dirfd, name, state.copy_id);
}

// A writer that opened the original since the lease was taken waits for
// the lease to be given up, and a lock may have been taken through a
// descriptor opened for reading: the table of locks shows both. Unlike
// guard_check, this looks at nothing that a rename changes (the ctime).
Status original_in_use() { return locks_on(state.original.snap); }

int exchange(int from_dir, const std::string &from, int to_dir,
             const std::string &to) {
    if (swap_without_exchange) {
        errno = EINVAL;
        return -1;
    }
    return renameat2(from_dir, from.c_str(), to_dir, to.c_str(),
                     RENAME_EXCHANGE);
}

// A rename that never replaces: where the file system has no
// RENAME_NOREPLACE, a new link fails on an existing name just the same.
Status rename_noreplace(int from_dir, const char *from, int to_dir,
                        const char *to) {
    if (renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return {};
    if (!not_offered(errno)) return system_failure("renameat2", errno);
    if (linkat(from_dir, from, to_dir, to, 0) != 0)
        return system_failure("linkat", errno);
    if (unlinkat(from_dir, from, 0) != 0) {
        const int err = errno;
        unlinkat(to_dir, to, 0);
        return system_failure("unlinkat", err);
    }
    return {};
}

Status sync_directories(int a, int b) {
    if (fsync(a) != 0) return system_failure("fsync", errno);
    if (b != a && fsync(b) != 0) return system_failure("fsync", errno);
    return {};
}

// The way of two steps, where no exchange is offered: the data of the
// original lives on after its last name only for those who have it open,
// and a writer would lose what it writes from then on, so its name goes
// only under the lease, checked right before.
//
// What is left, in the few instructions between the last check and the
// unlink: a rename by another process could put another file under the
// name, which would then be removed; and an open for writing that had
// already looked the name up, and asks to break the lease just then, waits
// for it and gets the unlinked file, so what that writer writes is lost.
// No call unlinks a given inode, or refuses while a lease break is pending.
Status unlink_original(int dir, int copy_dir) {
    // The name must hold the file that was copied, and the copy must be
    // there to take its place: the original goes for good.
    Status rc;
    if (!names_original(dir, state.source_name))
        rc = found(Cause::not_copied);
    else if (!names_copy(copy_dir, state.copy_name))
        rc = found(Cause::copy_gone);
    if (rc.ok()) rc = guard_unchanged(state.original);
    if (rc.ok()) rc = original_in_use();
    if (rc.ok() && unlinkat(dir, state.source_name.c_str(), 0) != 0)
        rc = system_failure("unlinkat", errno);
    if (!rc.ok()) return rc;
    state.phase = SwapState::DELETED;
    fatal_signals_clear_partial();  // the copy holds the only data now
    return {};
}

// The descriptors of the directories of the original and of the copy.
// Pinned, they are open; should one be parked all the same, a directory
// that cannot be found again just now is not one that has gone.
Status swap_directories(int &dir, int &copy_dir) {
    dir = tree_fd(state.source_dir.get());
    if (dir < 0) return directory_failure("openat", errno);
    copy_dir = tree_fd(state.copy_dir.get());
    if (copy_dir < 0) return directory_failure("openat", errno);
    return {};
}

// The copy takes the name in one step; the original, now under the
// temporary name, is removed unless a writer or a lock came for it
// meanwhile, in which case the two go back, the copy is disposable again
// and the delete fails: the writer then finds the original where it was.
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
    const Status unchanged = guard_unchanged(state.original);
    if (!unchanged.ok()) {
        // A rename of the original shows there too: say which it was.
        return names_original(dir, state.source_name)
                   ? unchanged
                   : found(Cause::not_copied);
    }
    if (exchange(copy_dir, state.copy_name, dir, state.source_name) != 0) {
        if (not_offered(errno)) return unlink_original(dir, copy_dir);
        return system_failure("renameat2", errno);
    }
    // The copy bears the name from here on: no signal may remove it.
    fatal_signals_clear_partial();
    Status rc = original_in_use();
    if (rc.ok() && !names_copy(dir, state.source_name)) {
        rc = found(Cause::copy_gone);
    } else if (rc.ok() && !names_original(copy_dir, state.copy_name)) {
        rc = found(Cause::not_copied);
    } else if (rc.ok() && unlinkat(copy_dir, state.copy_name.c_str(), 0) != 0) {
        rc = system_failure("unlinkat", errno);
    }
    if (rc.ok()) {
        state.phase = SwapState::EXCHANGED;
        return {};
    }
    // Back as they were, so that the failed delete leaves the original
    // under its name and the copy disposable.
    if (exchange(copy_dir, state.copy_name, dir, state.source_name) == 0)
        fatal_signals_set_partial(copy_dir, state.copy_name.c_str(),
                                  state.copy_fd);
    return rc;
}

// The cleanup after a failed delete: the copy goes, and nothing else.
Status delete_copy() {
    const int dir = tree_fd(state.copy_dir.get());
    Status rc;
    if (dir < 0) {
        rc = directory_failure("openat", errno);
    } else if (!names_copy(dir, state.copy_name)) {
        rc = found(Cause::copy_gone);
    } else if (unlinkat(dir, state.copy_name.c_str(), 0) != 0) {
        rc = system_failure("unlinkat", errno);
    }
    swap_end();
    return rc;
}

bool is(const DirectoryRef &dir, const std::string &name, const Directory *d,
        const std::string &n) {
    return dir.get() == d && name == n;
}

Status delete_file(const char *path) {
    DirectoryRef dir;
    std::string name;
    const Status s = tree_locate(path, dir, name);
    if (!s.ok()) return s;
    if (state.phase == SwapState::COPIED) {
        if (is(state.source_dir, state.source_name, dir.get(), name))
            return delete_original();
        if (is(state.copy_dir, state.copy_name, dir.get(), name))
            return delete_copy();
    }
    // Only the file that DosCopy copied, or its copy, is ever removed.
    return found(Cause::not_swap);
}

Status move_copy(const char *old_path, const char *new_path) {
    DirectoryRef from_dir, to_dir;
    std::string from, to;
    Status rc = tree_locate(old_path, from_dir, from);
    if (rc.ok()) rc = tree_locate(new_path, to_dir, to);
    if (!rc.ok()) return rc;
    const bool ours =
        (state.phase == SwapState::EXCHANGED ||
         state.phase == SwapState::DELETED) &&
        is(state.copy_dir, state.copy_name, from_dir.get(), from) &&
        is(state.source_dir, state.source_name, to_dir.get(), to);
    // Only the copy that DosCopy made is ever moved, and only to the name
    // of the file it is a copy of.
    if (!ours) return found(Cause::not_swap);

    int dir = -1, copy_dir = -1;
    rc = swap_directories(dir, copy_dir);
    if (rc.ok() && state.phase == SwapState::DELETED) {
        rc = names_copy(copy_dir, state.copy_name)
                 ? rename_noreplace(copy_dir, state.copy_name.c_str(), dir,
                                    state.source_name.c_str())
                 : found(Cause::copy_gone);
    }
    // Where the copy took the name in the exchange, DosDelete has seen it
    // there already.
    if (rc.ok() && verify_on) rc = sync_directories(dir, copy_dir);
    // The original goes for good now: its last close frees its blocks,
    // which for a large file takes a while, and the name was never
    // missing meanwhile.
    swap_end();
    return rc;
}

}  // namespace

void swap_begin(const DirectoryRef &source_dir, const std::string &source_name,
                const DirectoryRef &copy_dir, const std::string &copy_name,
                int copy_fd, const struct stat &copy, SourceGuard &original) {
    state.source_dir = source_dir;
    state.source_name = source_name;
    state.copy_dir = copy_dir;
    state.copy_name = copy_name;
    state.copy_fd = copy_fd;
    state.copy_id = id_of(copy);
    state.original = original;
    original.fd = -1;
    tree_pin(state.source_dir.get());
    tree_pin(state.copy_dir.get());
    state.phase = SwapState::COPIED;
}

void swap_end() {
    // A copy left by an earlier call is complete and no longer disposable.
    fatal_signals_clear_partial();
    // Once the original is gone, a writer that still waits for its lease
    // waits for an unnamed file either way; otherwise it is let go.
    if (state.phase == SwapState::EXCHANGED ||
        state.phase == SwapState::DELETED)
        guard_close(state.original);
    else
        guard_release(state.original);
    if (state.copy_fd >= 0) close(state.copy_fd);
    state.copy_fd = -1;
    if (state.phase != SwapState::IDLE) {
        tree_unpin(state.source_dir.get());
        tree_unpin(state.copy_dir.get());
    }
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
    Status s;
    try {
        s = move_copy(oldPath, newPath);
    } catch (const std::bad_alloc &) {
        s = found(Cause::no_memory);
    }
    return finish(s, "rename", oldPath, newPath);
}
