#include "swap/file_locks.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

Status no_record_locks(int fd) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file
    if (fcntl(fd, F_OFD_GETLK, &probe) != 0)
        return system_failure("F_OFD_GETLK", errno);
    return probe.l_type == F_UNLCK ? Status{} : found(Cause::locked);
}

Status hold_flock(int fd) {
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
        if (errno == EWOULDBLOCK) return found(Cause::locked);
        if (errno != EINTR) return system_failure("flock", errno);
    }
}

Status lease_unbroken(int fd) {
    // While a break is under way the lease reports the type it is being
    // broken to, and once revoked there is none: anything but F_RDLCK.
    return fcntl(fd, F_GETLEASE) == F_RDLCK ? Status{} : found(Cause::writer);
}
