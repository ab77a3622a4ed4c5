// Internal to platform/: looking at and opening one name of a directory
// without entering another file system that is mounted on it.
//
// Any user may mount a FUSE file system on a file or directory of their own
// (fusermount3), at any moment, and its server answers as it likes: root
// gets EACCES unless the mount allows others, and a server that stops
// answering holds every call that waits for it for good, with the fatal
// signals held where the swap holds them. The run enters no mount below the
// named directory, so it never needs anything of such a server: these calls
// tell a mount point by what the kernel knows without asking the mounted
// file system, and never cross into it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

/// Opens `name` in the directory open as `dirfd` with `flags` (O_NOFOLLOW
/// and O_CLOEXEC are added), never through a symlink, never onto or across
/// another mount, and never above `dirfd` unless `name` is "..". A mount in
/// the way fails with EXDEV before its file system is asked anything, a
/// symlink with ELOOP. (Where the kernel has no openat2, this is a plain
/// openat with O_NOFOLLOW, which does cross mounts; the callers' identity
/// checks refuse what it opened there.)
int open_here(int dirfd, const char *name, int flags);

/// statx of `name` in `dirfd`, never following a symlink or triggering an
/// automount, answered from what the kernel holds (AT_STATX_DONT_SYNC): it
/// never waits on the server of a file system mounted at `name`, so the
/// times, mode and counts of a network or FUSE file may be stale, while
/// its device, inode and STATX_ATTR_MOUNT_ROOT are always current. Returns
/// 0, or -1 with errno.
int look_here(int dirfd, const char *name, unsigned mask, struct statx &st);

/// Whether the entry that `st` shows, in a directory on `device`, is the
/// root of another mount (STATX_ATTR_MOUNT_ROOT, which a bind mount of the
/// same file system shows too), or a directory on another device (a btrfs
/// subvolume is one).
bool is_mount_root(const struct statx &st, dev_t device);

/// Whether reaching `name` in `dirfd` crosses into another mount, asked of
/// the kernel's mount table alone: for a name whose own file system would
/// not even be looked at (a FUSE mount refuses root with EACCES).
bool leads_to_mount(int dirfd, const char *name);
