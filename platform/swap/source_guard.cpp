#include "swap/source_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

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
    if (g.leased) fcntl(g.fd.get(), F_SETLEASE, F_UNLCK);
    g.leased = false;
}

}  // namespace

SourceGuard::SourceGuard(SourceGuard &&other) noexcept
    : fd(std::move(other.fd)),
      leased(std::exchange(other.leased, false)),
      snap(other.snap) {}

SourceGuard &SourceGuard::operator=(SourceGuard &&other) noexcept {
    if (this != &other) {
        guard_release(*this);
        fd = std::move(other.fd);
        leased = std::exchange(other.leased, false);
        snap = other.snap;
    }
    return *this;
}

SourceGuard::~SourceGuard() { guard_release(*this); }

Status guard_alone(const SourceGuard &g) {
    const Status lease = lease_unbroken(g.fd.get());
    return lease.ok() ? no_record_locks(g.fd.get()) : lease;
}

Status source_open(int dirfd, const char *name, bool single_link,
                   SourceGuard &g, UniqueFd opened) {
    UniqueFd fd = opened.valid() ? std::move(opened)
                                 : UniqueFd(open_without_atime(dirfd, name));
    if (!fd.valid() && errno == ELOOP) return found(Cause::not_plain);
    // Another file system mounted where the listing showed a file.
    if (!fd.valid() && errno == EXDEV) return found(Cause::not_listed);
    if (!fd.valid()) return system_failure("openat", errno);
    // No lease is held yet where a source that is not to be copied is met:
    // it is only closed.
    if (fstat(fd.get(), &g.snap) != 0) return system_failure("fstat", errno);
    if (S_ISDIR(g.snap.st_mode)) return found(Cause::directory);
    // Only plain files; and a copy swapped in under one name would split a
    // hard-linked file.
    if (!S_ISREG(g.snap.st_mode)) return found(Cause::not_plain);
    if (single_link && g.snap.st_nlink != 1) return found(Cause::linked);
    g.fd = std::move(fd);
    g.leased = false;
    return {};
}

Status guard_take(SourceGuard &g, bool lease, bool lease_optional) {
    Status rc;
    if (lease) {
        keep_lease_signal_harmless();
        const bool leased = fcntl(g.fd.get(), F_SETLEASE, F_RDLCK) == 0;
        const int lease_err = errno;
        g.leased = leased;
        // Whatever was written before the lease is part of what is copied,
        // whatever comes after it shows; so the file is recorded only now.
        if (!leased && !lease_optional)
            // EAGAIN: someone has it open for writing. Anything else: no
            // lease on this file system, or none for this user; either way
            // nobody can be shown not to write it.
            rc = lease_err == EAGAIN ? found(Cause::writer)
                                     : Status{Cause::no_lease, lease_err};
        else if (leased && fstat(g.fd.get(), &g.snap) != 0)
            rc = system_failure("fstat", errno);
    }
    if (rc.ok()) rc = hold_flock(g.fd.get());
    if (rc.ok()) rc = no_record_locks(g.fd.get());
    if (!rc.ok()) guard_release(g);
    return rc;
}

Status guard_check(SourceGuard &g) {
    const Status lease = lease_unbroken(g.fd.get());
    if (!lease.ok()) {
        give_up_lease(g);
        return lease;
    }
    return guard_unchanged(g);
}

Status guard_unchanged(const SourceGuard &g) {
    struct stat now {};
    if (fstat(g.fd.get(), &now) != 0) return system_failure("fstat", errno);
    if (now.st_size != g.snap.st_size ||
        !same_times(now.st_mtim, g.snap.st_mtim) ||
        !same_times(now.st_ctim, g.snap.st_ctim) ||
        now.st_nlink != g.snap.st_nlink) {
        return found(Cause::changed);
    }
    return {};
}

void guard_give_up_lease(SourceGuard &g) {
    if (g.fd.valid()) give_up_lease(g);
}

void guard_release(SourceGuard &g) {
    if (!g.fd.valid()) return;
    // Given up first: the close alone leaves a lease that is being broken
    // in place until the break times out (45 s by default), and the writer
    // that broke it waiting that long.
    give_up_lease(g);
    g.fd.reset();
}

void guard_close(SourceGuard &g) {
    if (!g.fd.valid()) return;
    close_later(g.fd.release());  // and with it the lease
    g.leased = false;
}
