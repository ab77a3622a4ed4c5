// A temporary directory for a test of the way of names that runs the built
// tool, which no test hook reaches: the copy takes the file's name and the
// original goes, so a rewritten file has a new inode. Where the file system
// of $TMPDIR (or /tmp) can give a file new blocks in place (btrfs, XFS, an
// ext4 that lets extents be moved), the file would keep its inode there;
// the directory is then made on an ext4 made afresh and mounted with its
// data journalled, which refuses every move of extents as some hosts'
// /tmp does.
#pragma once

#include <string>

#include "scoped_mounts.h"
#include "scoped_temp_dir.h"

/// Where the directory goes: "" for $TMPDIR or /tmp, or a mount of its own;
/// made before the directory, and gone after it.
struct NamesPlace {
    NamesPlace();
    ScopedMounts mounts;
    std::string base;
    std::string why_not;  ///< why the way of names cannot be had, or ""
};

class NamesTempDir : private NamesPlace, public ScopedTempDir {
  public:
    NamesTempDir() : ScopedTempDir(base) {}
    /// Why no directory with the way of names can be had here (not root,
    /// no loop devices), for the test's skip; "" when it is there.
    const std::string &why_not() const { return NamesPlace::why_not; }
};

/// Whether the tool's files in `dir` would keep their inodes, given new
/// blocks in place.
bool gives_blocks_in_place(const std::string &dir);
