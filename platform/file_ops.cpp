// DosDelete, DosMove and DosSetVerify: the two steps that swap a finished
// copy in, and the switch that makes the layer check its writes.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "errors.h"
#include "fatal_signals.h"
#include "path_parts.h"
#include "platform.h"
#include "source_guard.h"
#include "verify_flag.h"

namespace {

bool verify_on = false;

APIRET sync_directory(const std::string &dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return api_error_from_errno(errno);
    const int rc = fsync(fd);
    const int err = errno;
    close(fd);
    return rc == 0 ? NO_ERROR : api_error_from_errno(err);
}

// A rename that never replaces: where the file system has no
// RENAME_NOREPLACE, a new link fails on an existing name just the same.
int rename_noreplace(const char *from, const char *to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (link(from, to) != 0) return -1;
    if (unlink(from) != 0) {
        const int err = errno;
        unlink(to);
        errno = err;
        return -1;
    }
    return 0;
}

// The data of a plain file lives on after its last name only for those who
// have it open; a writer would lose what it writes from then on. So the
// file must be under a read lease, which no writer can hold open, when its
// name goes. The lease kept since the file was copied is used when there is
// one, so that nothing written between copy and delete can be lost.
//
// What is left, in the few instructions between the last check and the
// unlink: a rename by another process could put another file under the
// name, which would then be removed; and an open for writing that had
// already looked the name up, and asks to break the lease just then, waits
// for it and gets the unlinked file, so what that writer writes is lost.
// Renaming the file aside first and unlinking it only after one more look
// at the lease would narrow that, but a process killed outright in between
// would leave the original under a third name. No call unlinks a given
// inode, or refuses while a lease break is pending.
APIRET delete_guarded(const char *path, const struct stat &st) {
    SourceGuard g;
    if (!guard_take_kept(st.st_dev, st.st_ino, g)) {
        const APIRET rc = guard_open(path, false, g);
        if (rc != NO_ERROR) return rc;
    }
    struct stat again {};
    APIRET rc = NO_ERROR;
    if (lstat(path, &again) != 0) rc = api_error_from_errno(errno);
    if (rc == NO_ERROR &&
        (again.st_dev != g.snap.st_dev || again.st_ino != g.snap.st_ino)) {
        rc = ERROR_SHARING_VIOLATION;  // the name now is another file
    }
    // The lease last, right before the name goes.
    if (rc == NO_ERROR) rc = guard_check(g);
    if (rc == NO_ERROR && unlink(path) != 0) rc = api_error_from_errno(errno);
    if (rc != NO_ERROR) {
        guard_release(g);
        return rc;
    }
    // Closed only once the copy has taken the name: the last close frees
    // the file's blocks, which for a large file takes a while, and all
    // that while the name would be missing.
    guard_keep(g);
    return NO_ERROR;
}

}  // namespace

bool verify_enabled() { return verify_on; }

APIRET DosSetVerify(ULONG flag) {
    verify_on = flag != 0;
    return NO_ERROR;
}

APIRET DosDelete(const char *path) {
    struct stat st {};
    if (lstat(path, &st) != 0) {
        guard_drop_kept();
        return api_error_from_errno(errno);
    }
    if (S_ISDIR(st.st_mode)) {
        guard_drop_kept();
        return ERROR_ACCESS_DENIED;
    }
    APIRET rc = NO_ERROR;
    if (S_ISREG(st.st_mode)) {
        rc = delete_guarded(path, st);
    } else {
        // A symlink, FIFO, socket or device node keeps no data of its own.
        guard_drop_kept();
        if (unlink(path) != 0) rc = api_error_from_errno(errno);
    }
    if (rc == NO_ERROR) fatal_signals_clear_partial();
    return rc;
}

APIRET DosMove(const char *oldPath, const char *newPath) {
    const int moved = rename_noreplace(oldPath, newPath);
    const int err = errno;
    guard_drop_kept();  // the file just deleted, if any, goes for good
    if (moved != 0) return api_error_from_errno(err);
    // The copy now bears the original's name: it holds the only data.
    fatal_signals_clear_partial();
    if (!verify_on) return NO_ERROR;
    const std::string to = split_path(newPath).directory;
    const std::string from = split_path(oldPath).directory;
    APIRET rc = sync_directory(to);
    if (rc == NO_ERROR && from != to) rc = sync_directory(from);
    return rc;
}
