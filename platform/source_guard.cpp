#include "source_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "errors.h"

namespace {

SourceGuard kept;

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

int open_without_atime(const char *path) {
    // O_NONBLOCK: a FIFO does not hang the open, and a write lease that
    // someone else holds makes the open fail instead of waiting for it.
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = open(path, flags | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = open(path, flags);
    return fd;
}

bool same_times(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

APIRET fail_closing(int fd, int err) {
    close(fd);
    return api_error_from_errno(err);
}

}  // namespace

APIRET guard_open(const char *path, bool single_link, SourceGuard &g) {
    keep_lease_signal_harmless();
    const int fd = open_without_atime(path);
    if (fd < 0) return api_error_from_errno(errno);
    struct stat st {};
    if (fstat(fd, &st) != 0) return fail_closing(fd, errno);
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return S_ISDIR(st.st_mode) ? ERROR_DIRECTORY : ERROR_ACCESS_DENIED;
    }
    // A copy swapped in under one name would split a hard-linked file.
    if (single_link && st.st_nlink != 1) {
        close(fd);
        return ERROR_ACCESS_DENIED;
    }
    if (fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
        // EAGAIN: someone has it open for writing. Anything else: no lease
        // on this file system, or none for this user; either way nobody can
        // be shown not to write it.
        return fail_closing(fd, errno == EAGAIN ? EAGAIN : EACCES);
    }
    // Recorded only now: whatever was written before the lease is part of
    // what is copied, whatever comes after shows.
    if (fstat(fd, &g.snap) != 0) {
        const int err = errno;
        fcntl(fd, F_SETLEASE, F_UNLCK);
        return fail_closing(fd, err);
    }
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
    fcntl(g.fd, F_SETLEASE, F_UNLCK);
    close(g.fd);
    g.fd = -1;
}

void guard_keep(SourceGuard &g) {
    guard_drop_kept();
    kept = g;
    g.fd = -1;
}

bool guard_take_kept(dev_t dev, ino_t ino, SourceGuard &g) {
    if (kept.fd < 0) return false;
    if (kept.snap.st_dev != dev || kept.snap.st_ino != ino) {
        guard_drop_kept();
        return false;
    }
    g = kept;
    kept.fd = -1;
    return true;
}

void guard_drop_kept() { guard_release(kept); }
