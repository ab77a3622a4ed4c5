// What a search reports about one directory entry, looked at without
// following a symbolic link.
#pragma once

#include <sys/types.h>

#include "platform.h"

/// Fills `entry` (name, sizes, attribute word) for `name` in the directory
/// open as `dirfd`, whose device is `directory_device`, and tells which
/// file it is in `*device` and `*inode`. Returns false when the entry can
/// no longer be looked at (it vanished, for one).
bool read_entry(int dirfd, dev_t directory_device, const char *name,
                FILEFINDBUF3 *entry, dev_t *device, ino_t *inode);
