// What a search reports about one directory entry, looked at without
// following a symbolic link.
#pragma once

#include <sys/types.h>

#include "directories.h"
#include "errors.h"
#include "platform.h"

/// Whether `name` is hidden, as set_dot_names_hidden has it: a name that
/// begins with "." (not "." or ".."), unless dot names are shown.
bool is_hidden_name(const char *name);

/// Fills `entry` (name, sizes, attribute word) for `name` in the directory
/// open as `dirfd`, whose device is `directory_device`, and tells which
/// file it is in `*id`. `writes_all`: the running user may write there
/// whatever the mode bits and inode flags let be written (see
/// directory_writes_all). `nodefrag`: how FILE_NODEFRAG is found for a plain
/// file. The root of another mount is FILE_SYSTEM, found without asking
/// the file system mounted there anything (a user's FUSE server may refuse
/// root or never answer). Returns success, or the call that failed to look
/// at the entry with its errno: ENOENT when the entry has vanished.
Status read_entry(int dirfd, dev_t directory_device, bool writes_all,
                  NodefragMarks nodefrag, const char *name, FILEFINDBUF3 *entry,
                  FileId *id);
