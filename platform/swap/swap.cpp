// DosDelete, DosMove and DosSetVerify: the two steps that swap a finished
// copy in, and the switch that makes the layer check its writes.
#include "swap/swap.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "errors.h"
#include "fatal_signals.h"
#include "platform.h"
#include "swap/file_locks.h"

bool swap_without_exchange = false;

namespace {

bool verify_on = false;

SwapState state;

// The file system cannot swap two names in one step (or has no
// RENAME_NOREPLACE): the caller takes the way of two steps instead.
bool not_offered(int err) {
    return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

// Whether `name` in `dirfd` is the file with this device and inode, never
// following a symlink.
bool names(int dirfd, const std::string &name, dev_t device, ino_t inode) {
    struct stat st {};
    return fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           st.st_dev == device && st.st_ino == inode;
}

bool names_original(int dirfd, const std::string &name) {
    return names(dirfd, name, state.original.snap.st_dev,
                 state.original.snap.st_ino);
}

bool names_copy(int dirfd, const std::string &name) {
    return names(dirfd, name, state.copy_device, state.copy_inode);
}

// A writer that opened the original since the lease was taken waits for
// the lease to be given up (F_GETLEASE then no longer reports a plain read
// lease), and a lock may have been taken through a descriptor opened for
// reading. Unlike guard_check, this looks at nothing that a rename changes
// (the ctime).
APIRET original_in_use() {
    if (fcntl(state.original.fd, F_GETLEASE) != F_RDLCK)
        return ERROR_SHARING_VIOLATION;
    if (file_locked(state.original.snap.st_dev, state.original.snap.st_ino) !=
        0)
        return ERROR_LOCK_VIOLATION;
    return NO_ERROR;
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

// A rename that never replaces: where the file system has no
// RENAME_NOREPLACE, a new link fails on an existing name just the same.
int rename_noreplace(int from_dir, const char *from, int to_dir,
                     const char *to) {
    if (renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
    if (!not_offered(errno)) return -1;
    if (linkat(from_dir, from, to_dir, to, 0) != 0) return -1;
    if (unlinkat(from_dir, from, 0) != 0) {
        const int err = errno;
        unlinkat(to_dir, to, 0);
        errno = err;
        return -1;
    }
    return 0;
}

APIRET sync_directories(int a, int b) {
    if (fsync(a) != 0) return api_error_from_errno(errno);
    if (b != a && fsync(b) != 0) return api_error_from_errno(errno);
    return NO_ERROR;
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
APIRET unlink_original(int dir) {
    APIRET rc = guard_check(state.original);
    if (rc == NO_ERROR) rc = original_in_use();
    if (rc == NO_ERROR && !names_original(dir, state.source_name))
        rc = ERROR_FILE_NOT_FOUND;
    if (rc == NO_ERROR && unlinkat(dir, state.source_name.c_str(), 0) != 0)
        rc = api_error_from_errno(errno);
    if (rc != NO_ERROR) return rc;
    state.phase = SwapState::DELETED;
    fatal_signals_clear_partial();  // the copy holds the only data now
    return NO_ERROR;
}

// The copy takes the name in one step; the original, now under the
// temporary name, is removed unless a writer came for it meanwhile, in
// which case the two go back, the copy is disposable again and the delete
// fails: the writer then finds the original where it was.
APIRET delete_original() {
    const int dir = tree_fd(state.source_dir.get());
    const int copy_dir = tree_fd(state.copy_dir.get());
    if (dir < 0 || copy_dir < 0) return ERROR_PATH_NOT_FOUND;
    // The name must still hold the file that was copied, the temporary
    // name the copy, and the original must be as it was copied.
    if (!names_original(dir, state.source_name)) return ERROR_FILE_NOT_FOUND;
    if (!names_copy(copy_dir, state.copy_name)) return ERROR_FILE_NOT_FOUND;
    APIRET rc = guard_check(state.original);
    if (rc != NO_ERROR) return rc;

    if (exchange(copy_dir, state.copy_name, dir, state.source_name) != 0) {
        if (not_offered(errno)) return unlink_original(dir);
        return api_error_from_errno(errno);
    }
    // The copy bears the name from here on: no signal may remove it.
    fatal_signals_clear_partial();
    rc = original_in_use();
    if (rc == NO_ERROR && !names_original(copy_dir, state.copy_name)) {
        rc = ERROR_FILE_NOT_FOUND;  // someone moved it: leave it be
    } else if (rc == NO_ERROR &&
               unlinkat(copy_dir, state.copy_name.c_str(), 0) != 0) {
        rc = api_error_from_errno(errno);
    }
    if (rc == NO_ERROR) {
        state.phase = SwapState::EXCHANGED;
        return NO_ERROR;
    }
    // Back as they were, so that the failed delete leaves the original
    // under its name and the copy disposable.
    if (names_copy(dir, state.source_name) &&
        names_original(copy_dir, state.copy_name) &&
        exchange(copy_dir, state.copy_name, dir, state.source_name) == 0) {
        fatal_signals_set_partial(copy_dir, state.copy_name.c_str());
    }
    return rc;
}

// The cleanup after a failed delete: the copy goes, and nothing else.
APIRET delete_copy() {
    const int dir = tree_fd(state.copy_dir.get());
    APIRET rc = NO_ERROR;
    if (dir < 0 || !names_copy(dir, state.copy_name)) {
        rc = ERROR_FILE_NOT_FOUND;
    } else if (unlinkat(dir, state.copy_name.c_str(), 0) != 0) {
        rc = api_error_from_errno(errno);
    }
    swap_end();
    return rc;
}

bool is(const DirectoryRef &dir, const std::string &name, const Directory *d,
        const std::string &n) {
    return dir.get() == d && name == n;
}

}  // namespace

SwapState &swap_state() { return state; }

void swap_begin(const DirectoryRef &source_dir, const std::string &source_name,
                const DirectoryRef &copy_dir, const std::string &copy_name,
                int copy_fd, const struct stat &copy, SourceGuard &original) {
    state.source_dir = source_dir;
    state.source_name = source_name;
    state.copy_dir = copy_dir;
    state.copy_name = copy_name;
    state.copy_fd = copy_fd;
    state.copy_device = copy.st_dev;
    state.copy_inode = copy.st_ino;
    state.original = original;
    original.fd = -1;
    tree_pin(state.source_dir.get());
    tree_pin(state.copy_dir.get());
    state.phase = SwapState::COPIED;
}

void swap_end() {
    // A copy left by an earlier call is complete and no longer disposable.
    fatal_signals_clear_partial();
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
    DirectoryRef dir;
    std::string name;
    const APIRET rc = tree_locate(path, dir, name);
    if (rc != NO_ERROR) return rc;
    if (state.phase == SwapState::COPIED) {
        if (is(state.source_dir, state.source_name, dir.get(), name))
            return delete_original();
        if (is(state.copy_dir, state.copy_name, dir.get(), name))
            return delete_copy();
    }
    // Only the file that DosCopy copied, or its copy, is ever removed.
    return ERROR_ACCESS_DENIED;
}

APIRET DosMove(const char *oldPath, const char *newPath) {
    DirectoryRef from_dir, to_dir;
    std::string from, to;
    APIRET rc = tree_locate(oldPath, from_dir, from);
    if (rc == NO_ERROR) rc = tree_locate(newPath, to_dir, to);
    if (rc != NO_ERROR) return rc;
    const bool ours =
        (state.phase == SwapState::EXCHANGED ||
         state.phase == SwapState::DELETED) &&
        is(state.copy_dir, state.copy_name, from_dir.get(), from) &&
        is(state.source_dir, state.source_name, to_dir.get(), to);
    // Only the copy that DosCopy made is ever moved, and only to the name
    // of the file it is a copy of.
    if (!ours) return ERROR_ACCESS_DENIED;

    const int copy_dir = tree_fd(state.copy_dir.get());
    const int dir = tree_fd(state.source_dir.get());
    if (copy_dir < 0 || dir < 0) {
        rc = ERROR_PATH_NOT_FOUND;
    } else if (state.phase == SwapState::DELETED) {
        if (!names_copy(copy_dir, state.copy_name)) {
            rc = ERROR_FILE_NOT_FOUND;
        } else if (rename_noreplace(copy_dir, state.copy_name.c_str(), dir,
                                    state.source_name.c_str()) != 0) {
            rc = api_error_from_errno(errno);
        }
    } else if (!names_copy(dir, state.source_name)) {
        rc = ERROR_FILE_NOT_FOUND;  // the exchange was undone by someone
    }
    if (rc == NO_ERROR && verify_on) rc = sync_directories(dir, copy_dir);
    // The original goes for good now: its last close frees its blocks,
    // which for a large file takes a while, and the name was never
    // missing meanwhile.
    swap_end();
    return rc;
}
