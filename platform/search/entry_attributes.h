// What a search reports about one directory entry, looked at without
// following a symbolic link.
#pragma once

#include <sys/types.h>

#include "directories.h"
#include "platform.h"

/// Fills `entry` (name, sizes, attribute word) for `name` in the directory
/// open as `dirfd`, whose device is `directory_device`, and tells which
/// file it is in `*id`. `writes_all`: the running user may write there
/// whatever the mode bits and inode flags let be written (see
/// tree_writes_all). `nodefrag`: how FILE_NODEFRAG is found for a plain
/// file. Returns 0, or the errno value of the look: ENOENT when the entry
/// has vanished.
int read_entry(int dirfd, dev_t directory_device, bool writes_all,
               NodefragMarks nodefrag, const char *name, FILEFINDBUF3 *entry,
               FileId *id);
