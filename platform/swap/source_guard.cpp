#include "swap/source_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "errors.h"
#include "swap/file_locks.h"

namespace {

// A lease break is announced by SIGIO, whose default action ends the
// process. The layer learns of a break by asking (F_GETLEASE), so the
// signal is only ignored; a handler that someone else installed stays.
void keep_lease_signal_harmless() {
    static bool done = false;
    if (done) return;
    done = true;
    struct sigaction old {};
    if (sigaction(SIGIO, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        sigemptyset(&ign.sa_mask);
        sigaction(SIGIO, &ign, nullptr);
    }
}

int open_without_atime(int dirfd, const char *name) {
    // O_NONBLOCK: a FIFO does not hang the open, and a write lease that
    // someone else holds makes the open fail instead of waiting for it.
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    int fd = openat(dirfd, name, flags | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = openat(dirfd, name, flags);
    return fd;
}

bool same_times(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Closing the descriptor gives up its lease too.
APIRET fail_closing(int fd, APIRET rc) {
    close(fd);
    return rc;
}

}  // namespace

APIRET guard_open(int dirfd, const char *name, bool single_link,
                  SourceGuard &g) {
    keep_lease_signal_harmless();
    const int fd = open_without_atime(dirfd, name);
    if (fd < 0) return api_error_from_errno(errno);
    // Whatever was written before the lease is part of what is copied,
    // whatever comes after it shows; so the file is recorded only now.
    const bool leased = fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    const int lease_err = errno;
    if (fstat(fd, &g.snap) != 0)
        return fail_closing(fd, api_error_from_errno(errno));
    APIRET rc = NO_ERROR;
    if (S_ISDIR(g.snap.st_mode)) {
        rc = ERROR_DIRECTORY;
    } else if (!S_ISREG(g.snap.st_mode) ||
               (single_link && g.snap.st_nlink != 1)) {
        // Only plain files; and a copy swapped in under one name would
        // split a hard-linked file.
        rc = ERROR_ACCESS_DENIED;
    } else if (!leased) {
        // EAGAIN: someone has it open for writing. Anything else: no lease
        // on this file system, or none for this user; either way nobody
        // can be shown not to write it.
        rc = api_error_from_errno(lease_err == EAGAIN ? EAGAIN : EACCES);
    } else if (file_locked(g.snap.st_dev, g.snap.st_ino) != 0) {
        // Locked, or no way to tell: either way not to be swapped.
        rc = ERROR_LOCK_VIOLATION;
    }
    if (rc != NO_ERROR) return fail_closing(fd, rc);
    g.fd = fd;
    return NO_ERROR;
}

APIRET guard_check(SourceGuard &g) {
    // While a break is under way the lease reports the type it is being
    // broken to, so anything but F_RDLCK means a writer is waiting.
    if (fcntl(g.fd, F_GETLEASE) != F_RDLCK) {
        fcntl(g.fd, F_SETLEASE, F_UNLCK);
        return ERROR_SHARING_VIOLATION;
    }
    struct stat now {};
    if (fstat(g.fd, &now) != 0) return api_error_from_errno(errno);
    if (now.st_size != g.snap.st_size ||
        !same_times(now.st_mtim, g.snap.st_mtim) ||
        !same_times(now.st_ctim, g.snap.st_ctim) ||
        now.st_nlink != g.snap.st_nlink) {
        return ERROR_CRC;
    }
    return NO_ERROR;
}

void guard_release(SourceGuard &g) {
    if (g.fd < 0) return;
    close(g.fd);  // and with it the lease
    g.fd = -1;
}
