// Everything about a file that a rewrite must keep, and where it lies,
// taken so that taking it changes nothing (the contents are read without
// touching the access time). The contents are kept as a digest, so that a
// snapshot of a 1 GiB file costs one read and no memory.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

struct FileSnapshot {
    bool exists = false;  ///< false: nothing under the name; all else 0
    // Where the file lies, which a rewrite changes.
    dev_t device = 0;  ///< with the inode: which file this is
    ino_t inode = 0;
    blkcnt_t blocks = 0;  ///< 512-byte blocks allocated
    // What a rewrite keeps.
    mode_t mode = 0;  ///< type and every permission bit
    uid_t uid = 0;
    gid_t gid = 0;
    nlink_t links = 0;
    off_t size = 0;
    std::int64_t atime_ns = 0;  ///< since the epoch
    std::int64_t mtime_ns = 0;
    // Of a plain file only:
    std::uint64_t digest = 0;  ///< of every byte, holes read as zeros
    long flags = 0;  ///< the inode flags users set (nodump, sync, ...)
    /// What FS_IOC_FSGETXATTR shows but for the extents and whether there
    /// are extended attributes: the extended flags (prealloc included), the
    /// extent size hints and the project ID.
    std::uint32_t xflags = 0;
    std::uint32_t extsize = 0;
    std::uint32_t cowextsize = 0;
    std::uint32_t projid = 0;
    std::map<std::string, std::string> xattrs;
};

/// Snapshot of the entry `name` in the directory `dirfd` (AT_FDCWD for a
/// path), which works below paths longer than PATH_MAX. Never follows a
/// symlink: a symlink, directory or other entry gets what lstat tells, a
/// missing one `exists` false. Throws when a plain file cannot be read.
FileSnapshot snapshot_file_at(int dirfd, const std::string &name);
inline FileSnapshot snapshot_file(const std::string &path) {
    return snapshot_file_at(AT_FDCWD, path);
}

/// What differs between two snapshots besides where the file lies (device,
/// inode, blocks), one point per line; empty when nothing does.
std::string difference_beyond_place(const FileSnapshot &before,
                                    const FileSnapshot &after);

/// Sets the file's access and modification times, to the nanosecond.
void set_times(const std::string &path, std::int64_t atime_ns,
               std::int64_t mtime_ns);

/// An access or default ACL in the kernel's xattr form (as
/// system.posix_acl_access or system.posix_acl_default hold it):
/// user::rw- user:65534:r-- group::r-- mask::r-- other::---.
std::string acl_with_named_user();

/// Sets a user xattr; returns false when the file system has none.
bool set_user_xattr(const std::string &path, const std::string &name,
                    const std::string &value);
