// Internal to platform/: everything of a file besides its data that a copy
// carries, so that the copy differs from the original in its layout only.
// Whatever cannot be carried is a failure, never a silent loss.
#pragma once

#include <sys/stat.h>

#include "directories.h"
#include "errors.h"
#include "platform.h"

/// Carries the inode flags that describe how the file is to be kept
/// (nodump, noatime, nocow, sync, compression, ...) and its project id
/// onto the empty `dst`; flags such as nocow only take on an empty file,
/// so this comes before any data. Flags that belong to the file system's
/// own bookkeeping (extents, inline data) are not carried; a source that is
/// immutable, append-only, encrypted or verity-protected cannot be copied.
/// `dir`, the flags of the copy's directory, tells what the copy inherited,
/// so that it need not be asked where it inherited nothing.
Status carry_inode_flags(int src, int dst, const DirectoryFlags &dir);

/// Carries owner and group, every extended attribute (ACLs and security
/// labels included), every permission bit, then atime and mtime to the
/// nanosecond, in the order that keeps each from undoing another, and
/// checks that they took. `made` is who owns the empty copy as it was
/// made; `now` receives the copy as it is in the end.
Status carry_attributes(int src, int dst, const struct stat &st,
                        const NewFile &made, struct stat &now);
