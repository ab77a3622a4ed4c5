// Internal to platform/: everything of a file besides its data that a copy
// carries, so that the copy differs from the original in its layout only.
// Whatever cannot be carried is a failure, never a silent loss.
#pragma once

#include <sys/stat.h>

#include "directories.h"
#include "errors.h"
#include "platform.h"
#include "swap/source_facts.h"

/// Who owns a file when it is made.
struct NewFile {
    uid_t uid;
    gid_t gid;
};

/// Who owns a file that this process makes in `d`: this process, with its
/// group or, where `d` has the setgid bit, with the group of `d`.
NewFile new_file_owner(const Directory *d);

/// Carries onto the empty `dst` what the source `s` has of the inode flags
/// that describe how the file is to be kept (nodump, noatime, nocow, sync,
/// compression, ...) and of the fields of FS_IOC_FSGETXATTR (the extended
/// flags such as realtime and filestream, the extent size and copy-on-write
/// extent size hints, the project ID); nocow, the hints and realtime only
/// take on an empty file, so this comes before any data. Flags that belong
/// to the file system's own bookkeeping (extents, inline data, extended
/// attributes present, space given by fallocate) are not carried. `dir`,
/// the flags of the copy's directory, tells what the copy inherited, so
/// that it need not be asked where it inherited nothing.
Status carry_inode_flags(const SourceFacts &s, int dst,
                         const DirectoryFlags &dir);

/// Once the data is written: checks that the copy has every carried field
/// of FS_IOC_FSGETXATTR as the source has it, and the mark of fallocate
/// (FS_XFLAG_PREALLOC) where the source has it too; gives it that mark
/// where its data gave it none.
Status check_fsx(const SourceFacts &s, int dst, const DirectoryFlags &dir);

/// Carries owner and group, every extended attribute (ACLs and security
/// labels included), every permission bit, then atime and mtime to the
/// nanosecond, in the order that keeps each from undoing another, and
/// checks that they took. `made` is who owns the empty copy as it was
/// made; `now` receives the copy as it is in the end.
Status carry_attributes(int src, int dst, const struct stat &st,
                        const NewFile &made, struct stat &now);
