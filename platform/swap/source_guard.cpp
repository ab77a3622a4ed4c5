#include "swap/source_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "errors.h"
#include "mount_points.h"
#include "swap/deferred_close.h"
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

// Never into a mount that a user put on the name since it was listed: its
// server might never answer the open.
int open_without_atime(int dirfd, const char *name) {
    // O_NONBLOCK: a FIFO does not hang the open, and a write lease that
    // someone else holds makes the open fail instead of waiting for it.
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
    int fd = open_here(dirfd, name, flags | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = open_here(dirfd, name, flags);
    return fd;
}

bool same_times(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A lease taken is given up before the close, so that a writer that came
// for it meanwhile does not wait for the break to time out.
void give_up_lease(SourceGuard &g) {
    if (g.leased) fcntl(g.fd, F_SETLEASE, F_UNLCK);
    g.leased = false;
}

// No lease is held yet where a source that is not to be copied is met.
Status fail_closing(int fd, const Status &s) {
    close(fd);
    return s;
}

}  // namespace

Status guard_alone(const SourceGuard &g) {
    const Status lease = lease_unbroken(g.fd);
    return lease.ok() ? no_record_locks(g.fd) : lease;
}

Status source_open(int dirfd, const char *name, bool single_link,
                   SourceGuard &g, int opened) {
    const int fd = opened >= 0 ? opened : open_without_atime(dirfd, name);
    if (fd < 0 && errno == ELOOP) return found(Cause::not_plain);
    // Another file system mounted where the listing showed a file.
    if (fd < 0 && errno == EXDEV) return found(Cause::not_listed);
    if (fd < 0) return system_failure("openat", errno);
    if (fstat(fd, &g.snap) != 0)
        return fail_closing(fd, system_failure("fstat", errno));
    if (S_ISDIR(g.snap.st_mode))
        return fail_closing(fd, found(Cause::directory));
    // Only plain files; and a copy swapped in under one name would split a
    // hard-linked file.
    if (!S_ISREG(g.snap.st_mode))
        return fail_closing(fd, found(Cause::not_plain));
    if (single_link && g.snap.st_nlink != 1)
        return fail_closing(fd, found(Cause::linked));
    g.fd = fd;
    g.leased = false;
    return {};
}

Status guard_take(SourceGuard &g, bool lease) {
    Status rc;
    if (lease) {
        keep_lease_signal_harmless();
        const bool leased = fcntl(g.fd, F_SETLEASE, F_RDLCK) == 0;
        const int lease_err = errno;
        g.leased = leased;
        // Whatever was written before the lease is part of what is copied,
        // whatever comes after it shows; so the file is recorded only now.
        if (!leased)
            // EAGAIN: someone has it open for writing. Anything else: no
            // lease on this file system, or none for this user; either way
            // nobody can be shown not to write it.
            rc = lease_err == EAGAIN ? found(Cause::writer)
                                     : Status{Cause::no_lease, lease_err};
        else if (fstat(g.fd, &g.snap) != 0)
            rc = system_failure("fstat", errno);
    }
    if (rc.ok()) rc = hold_flock(g.fd);
    if (rc.ok()) rc = no_record_locks(g.fd);
    if (rc.ok()) return {};
    give_up_lease(g);
    close(g.fd);
    g.fd = -1;
    return rc;
}

Status guard_check(SourceGuard &g) {
    const Status lease = lease_unbroken(g.fd);
    if (!lease.ok()) {
        give_up_lease(g);
        return lease;
    }
    return guard_unchanged(g);
}

Status guard_unchanged(const SourceGuard &g) {
    struct stat now {};
    if (fstat(g.fd, &now) != 0) return system_failure("fstat", errno);
    if (now.st_size != g.snap.st_size ||
        !same_times(now.st_mtim, g.snap.st_mtim) ||
        !same_times(now.st_ctim, g.snap.st_ctim) ||
        now.st_nlink != g.snap.st_nlink) {
        return found(Cause::changed);
    }
    return {};
}

void guard_give_up_lease(SourceGuard &g) {
    if (g.fd >= 0) give_up_lease(g);
}

void guard_release(SourceGuard &g) {
    if (g.fd < 0) return;
    // Given up first: the close alone leaves a lease that is being broken
    // in place until the break times out (45 s by default), and the writer
    // that broke it waiting that long.
    give_up_lease(g);
    close(g.fd);
    g.fd = -1;
}

void guard_close(SourceGuard &g) {
    if (g.fd < 0) return;
    close_later(g.fd);  // and with it the lease
    g.fd = -1;
    g.leased = false;
}
