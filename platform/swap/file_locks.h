// Internal to platform/: whether another process holds a lock on a file.
// A lock is a promise between programs that the file's name leads to the
// file they locked; a rewrite would leave the holder on the old inode and
// let a second holder in on the new one, so a locked file is not swapped.
#pragma once

#include <sys/types.h>

/// What the kernel's table of locks shows for one file.
enum class LockState {
    none,      ///< no lock; any lease on it is not being broken
    locked,    ///< a process holds or waits for a lock on it (flock, POSIX
               ///< or OFD, shared or exclusive, or an NFS delegation)
    breaking,  ///< a lease on it is being broken: a writer waits
    unknown,   ///< the table cannot be read
};

/// Looks the file with this device and inode up in the table of locks.
/// Read leases are no locks (the layer holds one itself), but the table
/// tells when one is being broken, which is when a process waits to open
/// the file for writing.
LockState file_locks(dev_t device, ino_t inode);
