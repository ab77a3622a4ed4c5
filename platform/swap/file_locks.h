// Internal to platform/: whether another process holds a lock on a file.
// A lock is a promise between programs that the file's name leads to the
// file they locked; a rewrite would leave the holder on the old inode and
// let a second holder in on the new one, so a locked file is not swapped.
#pragma once

#include <sys/types.h>

/// 0 when no process holds or waits for a lock on the file with this
/// device and inode (flock, POSIX or OFD, shared or exclusive, or an NFS
/// delegation; read leases are not locks: the layer holds one itself), 1
/// when one does, or an errno value when this cannot be told.
int file_locked(dev_t device, ino_t inode);
