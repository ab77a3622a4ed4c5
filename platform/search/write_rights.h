// Internal to platform/: whether the mode bits and inode flags of the
// entries of a directory say all that there is to say of who may write
// them, for the search's FILE_READONLY.
#pragma once

#include "directories.h"

/// Whether this process may write whatever the mode bits and inode flags
/// of an entry of `d` let be written: it overrides permissions
/// (CAP_DAC_OVERRIDE), the file system is mounted for writing and decides
/// rights itself (not a network or FUSE file system, whose server may
/// refuse). Asked of the file system once per directory.
bool directory_writes_all(Directory *d);
