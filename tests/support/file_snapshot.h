// Everything about a file that a rewrite must keep, taken so that taking
// it changes nothing (the contents are read without touching the access
// time).
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

struct FileSnapshot {
    dev_t device = 0;  ///< with the inode: which file this is
    ino_t inode = 0;   ///< where the file lives; a rewrite changes it
    mode_t mode = 0;   ///< type and every permission bit
    uid_t uid = 0;
    gid_t gid = 0;
    nlink_t links = 0;
    std::int64_t atime_ns = 0;  ///< since the epoch
    std::int64_t mtime_ns = 0;
    std::string contents;
    std::map<std::string, std::string> xattrs;
};

/// Snapshot of the plain file `name` in the directory `dirfd` (AT_FDCWD
/// for a path). Never follows a symlink; throws when there is no plain
/// file.
FileSnapshot snapshot_file_at(int dirfd, const std::string &name);
inline FileSnapshot snapshot_file(const std::string &path) {
    return snapshot_file_at(AT_FDCWD, path);
}

/// What differs between two snapshots of one file besides its inode, one
/// point per line; empty when nothing does.
std::string difference_beyond_inode(const FileSnapshot &before,
                                    const FileSnapshot &after);

/// Sets the file's access and modification times, to the nanosecond.
void set_times(const std::string &path, std::int64_t atime_ns,
               std::int64_t mtime_ns);

/// Sets a user xattr; returns false when the file system has none.
bool set_user_xattr(const std::string &path, const std::string &name,
                    const std::string &value);
